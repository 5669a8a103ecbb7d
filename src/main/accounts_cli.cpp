/*
 * Runs one account or token command from its words to its exit status. The words are parsed, the
 * store is loaded, the request is checked, and one change is made through the store. Checks come
 * before the change, so a command refused by them leaves the accounts as they were. The event line
 * and the success message follow only when the store reports no error.
 */
#include "main/accounts_cli.h"

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "auth/accounts.h"
#include "auth/secrets.h"
#include "auth/settings.h"
#include "config/config.h"
#include "funcs/clock.h"
#include "funcs/log_writers.h"
#include "funcs/text.h"
#include "platform/console.h"
#include "updata/event_log.h"

namespace torvane {

namespace {

// Written by length and not as a format, so a '%' in a name stays plain text.
void Say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Complain(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

constexpr const char* kUserUsage =
    "用法: torvane -user add 用户名 -role 角色 | -user passwd 用户名 | -user role 用户名 -role 角色 | "
    "-user del 用户名 | -user list\n角色: viewer（查看）、operator（操作员）、engineer（工程师）、admin（管理员）\n";
constexpr const char* kTokenUsage =
    "用法: torvane -token add 名称 -role 角色 | -token del 名称 | -token list\n"
    "角色: viewer（查看）、operator（操作员）、engineer（工程师）、admin（管理员）\n";

// The command's name and "-role X" (or "-role=X", "--role X") after it.
struct Args {
  std::string name;
  std::string role;
  bool ok = true;
};

Args ReadArgs(const std::vector<std::string>& rest) {
  Args a;
  for (size_t i = 0; i < rest.size(); ++i) {
    std::string arg = rest[i];
    // One dash is dropped, so "--role=admin" is tested as "-role=admin" and both spellings share
    // the branches below.
    if (arg.rfind("--", 0) == 0) arg = arg.substr(1);
    // "-role" as the last word has no value; it matches no branch and ends as ok = false.
    if (arg == "-role" && i + 1 < rest.size()) {
      a.role = rest[++i];
    } else if (arg.rfind("-role=", 0) == 0) {
      a.role = arg.substr(6);
    } else if (!arg.empty() && arg[0] != '-' && a.name.empty()) {
      // Only the first bare word is the name; a second one, or an empty word, makes the command
      // malformed.
      a.name = arg;
    } else {
      a.ok = false;
    }
  }
  return a;
}

// The event log of the data folder that the INI files name, when they can be
// read (a change is made and said even where they cannot).
void LogChange(const std::string& event, const std::string& name, const std::string& action,
               const std::string& value) {
  IniFile ini;
  if (LoadIniFiles(exePath, ".", ini, [](std::string_view) {}) != IniLoadStatus::kOk) return;
  // Only the data folder is used from this configuration, so an empty Redis target is enough.
  std::string addr, pass;
  int32_t db = 0;
  std::vector<ConfigProblem> problems;
  const Config cfg = ReadConfig(ini, RedisTarget{addr, db, pass}, &problems, [](std::string_view) {});
  std::error_code ec;
  // The error_code form does not throw when the folder cannot be made: the change is already saved
  // by now.
  std::filesystem::create_directories(cfg.dir4Dat, ec);
  static ErrLog err(Clock::Real(), StderrWriter());
  EventLog log(cfg.dir4Dat, Clock::Real(), err);
  log.Append({"", event, "console", name, action, value, kEventAccepted});
  log.Stop([](std::string_view) {});
}

// Asks for a new password twice; empty when refused (said on stderr).
std::string AskNewPassword(const std::string& name) {
  std::string first, second;
  if (!platform::ReadSecretLine("密码（至少8个字符，不能与用户名相同，不能是常见密码）：", &first)) {
    Complain("未输入密码，未保存\n");
    return "";
  }
  // Checked before the second prompt, so a password that breaks the rules is typed only once.
  if (const std::string why = PasswordProblem(name, first); !why.empty()) {
    Complain(why + "，未保存\n");
    return "";
  }
  // A second entry that cannot be read is refused with the same message as one that differs.
  if (!platform::ReadSecretLine("再次输入密码：", &second) || second != first) {
    Complain("两次输入的密码不一致，未保存\n");
    return "";
  }
  std::string hash = HashPassword(first);
  // The empty hash is returned too, so callers test for empty alone and the reason has already
  // been said.
  if (hash.empty()) Complain("密码散列失败（内存不足），未保存\n");
  return hash;
}

AccountStore Store() {
  // Nothing is read here; the caller runs Load before using the store.
  return AccountStore(std::string(kAccountsFile), Clock::Real());
}

// The "list" action: each account or token with its role and when it was made.
template <class Named>
int List(const std::string& path, const char* what, const std::vector<Named>& items) {
  Say(fmt::format("{} 中的{}:\n", path, what));
  for (const Named& n : items) {
    // Only name, role and creation time are read, so one template serves both kinds and no hash or
    // digest is printed.
    Say(fmt::format("  {}\t{}（{}）\t{}\n", n.name, RoleName(n.role), RoleLabel(n.role), n.created));
  }
  if (items.empty()) Say("  （无）\n");
  return 0;
}

}  // namespace

int RunUserCommand(const std::string& action, const std::vector<std::string>& rest) {
  const Args a = ReadArgs(rest);
  AccountStore store = Store();
  if (ErrorRef err = store.Load()) {
    Complain(err->message() + "\n");
    return 1;
  }
  if (action == "list" && a.ok && a.name.empty()) return List(store.path(), "账户", store.Users());
  const bool needsRole = action == "add" || action == "role";
  // The comparison catches both mistakes: "add" without a role gives true == true, and "del" with
  // a role gives false == false.
  if (!a.ok || a.name.empty() || needsRole == a.role.empty() ||
      (action != "add" && action != "passwd" && action != "role" && action != "del")) {
    Complain(kUserUsage);
    return 2;
  }
  std::optional<Role> role;
  // From here on role holds a value exactly for "add" and "role", which the dereferences below
  // rely on.
  if (needsRole && !(role = ParseRole(a.role))) {
    Complain(fmt::format("角色无效: {}\n{}", a.role, kUserUsage));
    return 2;
  }
  if (const std::string why = AccountNameProblem(a.name); !why.empty()) {
    Complain(why + "\n");
    return 1;
  }
  ErrorRef err;
  if (action == "add") {
    // Looked up before the prompts, so nobody types a password for a name that is already taken.
    if (store.FindUser(a.name)) {
      Complain(fmt::format("用户已存在：{}\n", a.name));
      return 1;
    }
    const std::string hash = AskNewPassword(a.name);
    if (hash.empty()) return 1;
    err = store.AddUser({a.name, *role, hash, FormatRfc3339(Clock::Real()->Now())});
  } else if (action == "passwd") {
    if (!store.FindUser(a.name)) {
      Complain(fmt::format("无此用户：{}\n", a.name));
      return 1;
    }
    const std::string hash = AskNewPassword(a.name);
    if (hash.empty()) return 1;
    err = store.SetPassword(a.name, hash);
  } else if (action == "role") {
    err = store.SetRole(a.name, *role);
  } else {
    err = store.DelUser(a.name);
  }
  if (err) {
    Complain(err->message() + "\n");
    return 1;
  }
  // For "passwd" and "del" the logged value is empty; the password hash stays out of the event.
  LogChange("account", a.name, action, role ? RoleName(*role) : "");
  Say(fmt::format("已保存到 {}：用户 {} {}\n", store.path(), a.name,
                  action == "add"      ? fmt::format("已添加（{}）", RoleLabel(*role))
                  : action == "passwd" ? std::string("密码已更改")
                  : action == "role"   ? fmt::format("角色改为{}", RoleLabel(*role))
                                       : std::string("已删除")));
  return 0;
}

int RunTokenCommand(const std::string& action, const std::vector<std::string>& rest) {
  const Args a = ReadArgs(rest);
  AccountStore store = Store();
  if (ErrorRef err = store.Load()) {
    Complain(err->message() + "\n");
    return 1;
  }
  if (action == "list" && a.ok && a.name.empty()) return List(store.path(), "令牌", store.Tokens());
  // Here only "add" takes a role: "del" with one, or "add" without, prints the usage.
  if (!a.ok || a.name.empty() || (action == "add") == a.role.empty() ||
      (action != "add" && action != "del")) {
    Complain(kTokenUsage);
    return 2;
  }
  std::optional<Role> role;
  if (action == "add" && !(role = ParseRole(a.role))) {
    Complain(fmt::format("角色无效: {}\n{}", a.role, kTokenUsage));
    return 2;
  }
  std::string token;
  ErrorRef err;
  if (action == "add") {
    token = "tv_" + RandomHex(32);
    // The store receives the digest; the token itself stays in the local variable until it is
    // printed.
    err = store.AddToken({a.name, *role, TokenDigest(token), FormatRfc3339(Clock::Real()->Now())});
  } else {
    err = store.DelToken(a.name);
  }
  if (err) {
    Complain(err->message() + "\n");
    return 1;
  }
  LogChange("token", a.name, action, role ? RoleName(*role) : "");
  if (action == "add") {
    // The notice goes to stderr and the token alone to stdout, so redirecting stdout captures just
    // the token. Both come after the save, so a token that failed to save is not shown.
    Complain(fmt::format("令牌 {}（{}）已保存到 {}。令牌只显示这一次，请妥善保存；"
                         "使用方式: Authorization: Bearer <令牌>\n",
                         a.name, RoleLabel(*role), store.path()));
    Say(token + "\n");
  } else {
    Say(fmt::format("令牌 {} 已删除\n", a.name));
  }
  return 0;
}

}  // namespace torvane
