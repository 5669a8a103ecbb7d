/*
 * Keeps the site's accounts and API tokens in memory as a copy of one INI file. Lookups first call
 * Refresh, which compares the file's size and time with those last seen and calls Load when they
 * differ; Load swaps in the newly read data and raises the generation. Changes go the other way:
 * Change reads the file into a local copy, applies a lambda to it, writes the file and calls Load,
 * so memory is filled only from disk. mu_ guards the copy and the remembered size and time; the
 * file's contents are read and written without holding it.
 */
#include "auth/accounts.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "config/ini_file.h"
#include "funcs/replace_file.h"
#include "funcs/text.h"
#include "platform/file_io.h"

namespace torvane {

namespace {

constexpr std::string_view kUserPrefix = "user:";
constexpr std::string_view kTokenPrefix = "token:";

// Case is ignored, so "Alice" and "alice" are one account.
bool SameName(std::string_view a, std::string_view b) {
  return ToLowerAscii(a) == ToLowerAscii(b);
}

std::string ErrnoText(int e) {
  return std::strerror(e);
}

}  // namespace

// WriteFile puts names unescaped into section headers and values, so the ASCII rule also keeps out
// "]" and line breaks, which would break the file's structure.
std::string AccountNameProblem(std::string_view name) {
  if (name.empty()) return "名称不能为空";
  size_t chars = 0;
  for (size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.')) {
        return fmt::format("名称\"{}\"只能由字母、汉字、数字和 _ - . 组成", name);
      }
      ++i;
    } else {
      // The limit counts characters, not bytes: "锅炉1" is 7 bytes but 3 characters. A length of 0
      // marks a malformed sequence and has to return, as adding it to i would loop forever.
      const size_t n = Utf8SequenceLength(name, i);
      if (n == 0) return "名称不是有效的UTF-8文本";
      i += n;
    }
    ++chars;
  }
  if (chars > 32) return "名称最多32个字符";
  return "";
}

AccountStore::AccountStore(std::string path, Clock* clock) : path_(std::move(path)), clock_(clock) {}

ErrorRef AccountStore::ReadFile(Data* out) const {
  platform::FileStat st;
  if (!platform::StatPath(path_, &st)) {
    if (errno == ENOENT) {
      *out = Data{};
      return nullptr;
    }
    return MakeError(fmt::format("账户文件{}无法读取: {}", path_, ErrnoText(errno)));
  }
  IniFile ini;
  if (ErrorRef err = ini.LoadFile(path_)) {
    return MakeError(fmt::format("账户文件{}无法读取: {}", path_, err));
  }
  Data d;
  for (const std::string& section : ini.Sections()) {
    const bool user = StartsWith(section, kUserPrefix);
    const bool token = StartsWith(section, kTokenPrefix);
    if (!user && !token) continue;
    std::string name = ini.Get(section, "name");
    // The section name is the fallback: "[user:bob]" without a name key is read as "bob".
    if (name.empty()) name = section.substr(user ? kUserPrefix.size() : kTokenPrefix.size());
    const std::optional<Role> role = ParseRole(ini.Get(section, "role"));
    if (!role) {
      // One bad role fails the whole read, and *out is still untouched at this point, so a caller
      // never gets half a list.
      return MakeError(fmt::format("账户文件{}第{}行 [{}]: 角色无效\"{}\"", path_, ini.Line(section),
                                   section, ini.Get(section, "role")));
    }
    if (user) {
      d.users.push_back({name, *role, ini.Get(section, "hash"), ini.Get(section, "created")});
    } else {
      d.tokens.push_back({name, *role, ini.Get(section, "digest"), ini.Get(section, "created")});
    }
  }
  *out = std::move(d);
  return nullptr;
}

// Builds the whole file from `d`, so sections of other kinds and hand-written comments are not
// carried over. The section gets the lower-case name and the name key keeps the spelling: "Alice"
// becomes [user:alice] with name = Alice.
ErrorRef AccountStore::WriteFile(const Data& d) const {
  std::string text =
      "; torvane 的账户和API令牌，由 torvane -user、-token 和页面的账户管理写入。\n"
      "; 密码和令牌只保存其散列值。请勿随配置文件发送此文件。\n";
  for (const Account& a : d.users) {
    text += fmt::format("\n[{}{}]\nname = {}\nrole = {}\nhash = {}\ncreated = {}\n", kUserPrefix,
                        ToLowerAscii(a.name), a.name, RoleName(a.role), a.hash, a.created);
  }
  for (const ApiToken& t : d.tokens) {
    text += fmt::format("\n[{}{}]\nname = {}\nrole = {}\ndigest = {}\ncreated = {}\n", kTokenPrefix,
                        ToLowerAscii(t.name), t.name, RoleName(t.role), t.digest, t.created);
  }
  if (const std::string why = ReplaceFile(path_, text); !why.empty()) {
    return MakeError(fmt::format("账户文件无法写入: {}", why));
  }
  return nullptr;
}

ErrorRef AccountStore::Load() {
  Data d;
  platform::FileStat st;
  // The size and time are taken before the contents. If the file is replaced between the two
  // steps, the older stamp is remembered, and a later Refresh sees a difference and reads again.
  const bool exists = platform::StatPath(path_, &st);
  ErrorRef err = ReadFile(&d);
  MutexLock l(mu_);
  looked_ = true;
  lastLook_ = clock_->Mono();
  // Remembered even when the read failed, so a broken file is not parsed again until it changes;
  // data_ and generation_ then stay as they were.
  seenSize_ = exists ? st.size : -1;
  seenTime_ = exists ? st.mtime : -1;
  if (err) return err;
  data_ = std::move(d);
  ++generation_;
  return nullptr;
}

uint64_t AccountStore::Generation() {
  Refresh();
  MutexLock l(mu_);
  return generation_;
}

void AccountStore::Refresh() {
  {
    MutexLock l(mu_);
    const auto now = clock_->Mono();
    // After a look at 10.0 s, calls up to 10.9 s return here and one at 11.0 s checks the file.
    // looked_ lets the first call through whatever the clock says.
    if (looked_ && now - lastLook_ < std::chrono::seconds(1)) return;
    lastLook_ = now;
    looked_ = true;
    platform::FileStat st;
    const bool exists = platform::StatPath(path_, &st);
    const int64_t size = exists ? st.size : -1, time = exists ? st.mtime : -1;
    // A missing file counts as -1 for both, which is also their initial value, so a store that
    // never had a file does not call Load. The block ends before Load because Load takes mu_
    // itself.
    if (size == seenSize_ && time == seenTime_) return;
  }
  Load();  // a file that does not read keeps what was read before
}

bool AccountStore::Enabled() {
  uint64_t generation;
  return Enabled(&generation);
}

bool AccountStore::Enabled(uint64_t* generation) {
  Refresh();
  // The generation and the answer are read under one lock, so both describe the same data.
  MutexLock l(mu_);
  *generation = generation_;
  return !data_.users.empty() || !data_.tokens.empty();
}

std::optional<Account> AccountStore::FindUser(std::string_view name) {
  Refresh();
  MutexLock l(mu_);
  // Returns a copy, since a Load on another thread may replace data_ once the lock is released.
  for (const Account& a : data_.users) {
    if (SameName(a.name, name)) return a;
  }
  return std::nullopt;
}

std::optional<ApiToken> AccountStore::FindToken(std::string_view digest) {
  Refresh();
  MutexLock l(mu_);
  for (const ApiToken& t : data_.tokens) {
    // A token section without a digest key is held with an empty digest; the first test keeps an
    // empty argument from matching it.
    if (!t.digest.empty() && t.digest == digest) return t;
  }
  return std::nullopt;
}

std::vector<Account> AccountStore::Users() {
  Refresh();
  MutexLock l(mu_);
  return data_.users;
}

std::vector<ApiToken> AccountStore::Tokens() {
  Refresh();
  MutexLock l(mu_);
  return data_.tokens;
}

// Each step stops the rest on error: a file that does not read is never overwritten, and an error
// from `change` leaves both file and memory as they were, since it worked on the local copy. The
// final Load makes the change visible to lookups at once.
template <class F>
ErrorRef AccountStore::Change(F change) {
  // One change at a time in this process; the file is read fresh so that a
  // change made by another process meanwhile is kept.
  static Mutex changeMu;
  MutexLock one(changeMu);
  Data d;
  if (ErrorRef err = ReadFile(&d)) return err;
  if (ErrorRef err = change(d)) return err;
  if (ErrorRef err = WriteFile(d)) return err;
  return Load();
}

ErrorRef AccountStore::AddUser(const Account& a) {
  if (const std::string why = AccountNameProblem(a.name); !why.empty()) return MakeError(why);
  return Change([&](Data& d) -> ErrorRef {
    for (const Account& u : d.users) {
      // The names would also share one lower-case section header in the file.
      if (SameName(u.name, a.name)) return MakeError(fmt::format("用户已存在：{}", u.name));
    }
    d.users.push_back(a);
    return nullptr;
  });
}

ErrorRef AccountStore::SetPassword(std::string_view name, const std::string& hash) {
  return Change([&](Data& d) -> ErrorRef {
    for (Account& u : d.users) {
      if (SameName(u.name, name)) {
        u.hash = hash;
        return nullptr;
      }
    }
    return MakeError(fmt::format("无此用户：{}", name));
  });
}

ErrorRef AccountStore::SetRole(std::string_view name, Role role) {
  return Change([&](Data& d) -> ErrorRef {
    for (Account& u : d.users) {
      if (SameName(u.name, name)) {
        u.role = role;
        return nullptr;
      }
    }
    return MakeError(fmt::format("无此用户：{}", name));
  });
}

ErrorRef AccountStore::DelUser(std::string_view name) {
  return Change([&](Data& d) -> ErrorRef {
    for (auto it = d.users.begin(); it != d.users.end(); ++it) {
      if (SameName(it->name, name)) {
        d.users.erase(it);
        return nullptr;
      }
    }
    return MakeError(fmt::format("无此用户：{}", name));
  });
}

ErrorRef AccountStore::AddToken(const ApiToken& t) {
  if (const std::string why = AccountNameProblem(t.name); !why.empty()) return MakeError(why);
  return Change([&](Data& d) -> ErrorRef {
    for (const ApiToken& o : d.tokens) {
      if (SameName(o.name, t.name)) return MakeError(fmt::format("令牌已存在：{}", o.name));
    }
    d.tokens.push_back(t);
    return nullptr;
  });
}

ErrorRef AccountStore::DelToken(std::string_view name) {
  return Change([&](Data& d) -> ErrorRef {
    for (auto it = d.tokens.begin(); it != d.tokens.end(); ++it) {
      if (SameName(it->name, name)) {
        d.tokens.erase(it);
        return nullptr;
      }
    }
    return MakeError(fmt::format("无此令牌：{}", name));
  });
}

}  // namespace torvane
