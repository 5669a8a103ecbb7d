/*
 * Answers the session, login, logout, user and token requests and records logins and account
 * changes as event lines. AddAccountRoutes ties each path to a handler, wrapped in the caller's
 * guard. The handlers reach accounts and sessions through x.access, which may be null: "/login",
 * "/users" and "/tokens" then refuse with 409. A good login returns a session cookie and the same
 * JSON that "/session" gives later, when Who resolves the cookie. The one state kept here is the
 * table of recent token uses in NoteTokenUse, under its own mutex.
 */
#include "httpd/account_routes.h"

#include <chrono>
#include <map>

#include <fmt/format.h>

#include "auth/secrets.h"
#include "auth/sessions.h"
#include "funcs/clock.h"
#include "funcs/limits.h"
#include "funcs/text.h"
#include "platform/mutex.h"
#include "tx485/rtd.h"
#include "updata/event_log.h"

namespace torvane {

namespace {

// Leaves the status as it is. The bodies can carry a csrf value or a new token, so no cache may
// keep them.
void JsonReply(HttpResponse& res, std::string body) {
  res.Set("Content-Type", "application/json");
  res.Set("Cache-Control", "no-store");
  res.body = std::move(body);
}

void Text(HttpResponse& res, int status, std::string text) {
  res.status = status;
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.body = std::move(text);
}

const char* KindName(Principal::Kind k) {
  switch (k) {
    case Principal::Kind::kOpen: return "open";
    case Principal::Kind::kAnonymous: return "anonymous";
    case Principal::Kind::kSession: return "session";
    case Principal::Kind::kToken: return "token";
    case Principal::Kind::kTrusted: return "trusted";
  }
  return "";
}

// Shared by "/session" and "/login", so that the page reads one shape from both. For an open
// principal "accounts" is false, both role fields are empty and "notice" is filled; for the other
// kinds it is the reverse. Text goes through AppendJsonString, while booleans and numbers are
// written bare.
std::string SessionJson(const HttpContext& x, const Principal& p, bool readWithoutLogin) {
  std::string b = "{\"accounts\":";
  b += p.kind == Principal::Kind::kOpen ? "false" : "true";
  b += ",\"kind\":";
  AppendJsonString(b, KindName(p.kind));
  b += ",\"user\":";
  AppendJsonString(b, p.name);
  b += ",\"role\":";
  AppendJsonString(b, p.kind == Principal::Kind::kOpen ? "" : RoleName(p.role));
  b += ",\"roleLabel\":";
  AppendJsonString(b, p.kind == Principal::Kind::kOpen ? "" : RoleLabel(p.role));
  b += ",\"csrf\":";
  AppendJsonString(b, p.csrf);
  b += fmt::format(",\"readWithoutLogin\":{}", readWithoutLogin ? "true" : "false");
  // Without x.access there are no session settings, and the field is left out rather than sent as
  // 0. An idle time of 30 minutes is sent as 1800.
  if (x.access) {
    const SessionSettings s = x.access->sessions().Settings();
    b += fmt::format(",\"idleSeconds\":{}", std::chrono::duration_cast<std::chrono::seconds>(s.idle).count());
  }
  b += ",\"notice\":";
  AppendJsonString(b, p.kind == Principal::Kind::kOpen ? std::string(kNoLoginNotice) : "");
  b += "}";
  return b;
}

Principal Who(const HttpContext& x, const HttpRequest& req) {
  if (!x.access) return Principal{};
  return x.access->Resolve(req.Header("Cookie"), req.Header("Authorization"), ClientIp(req));
}

// The session's cookie: never readable by scripts, never sent by another
// site's page, over HTTPS only when it came over HTTPS.
std::string SessionCookie(const HttpRequest& req, const std::string& id, bool end) {
  // Max-Age=0 makes the browser drop the cookie at once. Name and path must stay the same for
  // setting and ending, or the browser would treat them as two cookies.
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict{}{}", kSessionCookie, id,
                     req.tls ? "; Secure" : "", end ? "; Max-Age=0" : "");
}

// Six strings in a row: swapped arguments still compile, so keep to the order of the parameters.
void Event(const HttpContext& x, std::string event, std::string source, std::string target,
           std::string action, std::string value, std::string result) {
  x.targets.events.Append({"", std::move(event), std::move(source), std::move(target),
                           std::move(action), std::move(value), std::move(result)});
}

// A POST-only route answers any other method itself (its rule lets every
// method through to it): a login or logout by a GET, which a link or an
// image could make, does nothing.
bool PostOnly(const HttpRequest& req, HttpResponse& res) {
  // On false the reply is already written, and the caller has to return without touching it.
  if (req.method == "POST") return true;
  res.Set("Allow", "POST, OPTIONS");
  Text(res, 405, "只接受POST / POST only\n");
  return false;
}

void Login(const HttpContext& x, const HttpRequest& req, HttpResponse& res) {
  if (!PostOnly(req, res)) return;
  const std::string cip = ClientIp(req);
  if (!x.access || !x.access->accounts().Enabled()) {
    return Text(res, 409, std::string(kNoLoginNotice) + "\n");
  }
  // The name is trimmed but the password is taken as typed, so blanks around a password count.
  const std::string name = Trim(req.FormValue("name"));
  const std::string password = req.FormValue("password");
  if (name.empty()) return Text(res, 400, "请输入用户名 / name missing\n");
  // The failure lines repeat what the client typed, so they take the cut form; the line of a good
  // login uses the name from the result.
  const std::string target = CutText(name);
  const LoginResult r = x.access->sessions().Login(name, password);
  switch (r.outcome) {
    case LoginResult::Outcome::kOk: {
      Event(x, "login", fmt::format("{}@{}", r.name, cip), r.name, "login", RoleName(r.role),
            kEventAccepted);
      res.Set("Set-Cookie", SessionCookie(req, r.sessionId, false));
      // This request came without the new cookie, so Who could not find the session yet; the
      // principal is filled from the login result instead.
      Principal p;
      p.kind = Principal::Kind::kSession;
      p.name = r.name;
      p.role = r.role;
      p.csrf = r.csrf;
      return JsonReply(res, SessionJson(x, p, x.access->Settings().readWithoutLogin));
    }
    case LoginResult::Outcome::kWrong:
      Event(x, "login", cip, target, "fail", "", "用户名或密码错误");
      // The failure that sets off the lock writes two lines, "fail" and then "lock", and is still
      // answered with 401. The 429 comes with the kLocked outcome.
      if (r.lockedNow) {
        const auto s = x.access->sessions().Settings();
        // Minutes are rounded up, so that a short rest does not read as 0: a count of 60 gives 1,
        // and 61 gives (61 + 59) / 60 = 2.
        Event(x, "login", cip, target, "lock", "",
              fmt::format("连续{}次登录失败，锁定{}分钟", s.maxFailures, (r.lockLeft.count() + 59) / 60));
      }
      return Text(res, 401, "用户名或密码错误 / wrong name or password\n");
    case LoginResult::Outcome::kLocked:
      Event(x, "login", cip, target, "fail", "", "登录已锁定");
      return Text(res, 429,
                  fmt::format("登录已锁定，请{}分钟后再试 / locked, try again later\n",
                              (r.lockLeft.count() + 59) / 60));
    // The one outcome that writes no event line.
    case LoginResult::Outcome::kBusy:
      return Text(res, 503, "登录繁忙，请稍后再试 / busy, try again\n");
  }
}

// The cookie is cleared and 200 sent even when no session was ended, so a stale cookie goes away
// and a repeated logout gets the same answer. Only a session really ended is logged. Who must run
// before the session ends, because the event line needs its name.
void Logout(const HttpContext& x, const HttpRequest& req, HttpResponse& res) {
  if (!PostOnly(req, res)) return;
  if (x.access) {
    const Principal p = Who(x, req);
    if (p.kind == Principal::Kind::kSession && x.access->sessions().Logout(p.sessionId)) {
      Event(x, "login", p.Audit(ClientIp(req)), p.name, "logout", "", kEventAccepted);
    }
  }
  res.Set("Set-Cookie", SessionCookie(req, "", true));
  Text(res, 200, "已退出 / logged out\n");
}

// `[{"name","role","created"},…]` of accounts or tokens.
template <class Named>
void AppendNamed(std::string& b, const std::vector<Named>& items) {
  b += "[";
  for (size_t i = 0; i < items.size(); ++i) {
    // The comma goes before each item but the first, so an empty list gives "[]".
    b += i ? ",{\"name\":" : "{\"name\":";
    AppendJsonString(b, items[i].name);
    b += ",\"role\":";
    AppendJsonString(b, RoleName(items[i].role));
    b += ",\"created\":";
    AppendJsonString(b, items[i].created);
    b += "}";
  }
  b += "]";
}

// Holds both lists, so a GET of "/users" and one of "/tokens" get the same body.
std::string UsersJson(AccountStore& store) {
  std::string b = "{\"users\":";
  AppendNamed(b, store.Users());
  b += ",\"tokens\":";
  AppendNamed(b, store.Tokens());
  b += "}";
  return b;
}

// GET: the accounts and tokens (names and roles, never a hash). POST with
// action add|passwd|role|del (users) or add|del (tokens).
void Manage(const HttpContext& x, const HttpRequest& req, HttpResponse& res, bool tokens) {
  if (!x.access) return Text(res, 409, std::string(kNoLoginNotice) + "\n");
  AccountStore& store = x.access->accounts();
  // Every method but POST gets the list, so nothing below runs without a POST.
  if (req.method != "POST") return JsonReply(res, UsersJson(store));
  const std::string action = req.FormValue("action");
  const std::string name = Trim(req.FormValue("name"));
  const std::string who = Actor(req);
  const std::string now = FormatRfc3339(x.services.clock.Now());
  if (name.empty()) return Text(res, 400, "参数缺失:name\n");
  // Stays empty for "passwd" and "del". `*role` is read only under "add" and "role", where a role
  // that does not parse has already been answered with 400.
  std::optional<Role> role;
  if (action == "add" || action == "role") {
    role = ParseRole(req.FormValue("role"));
    if (!role) return Text(res, 400, "角色无效（viewer、operator、engineer、admin）\n");
  }
  ErrorRef err;
  std::string shown;  // a new token, shown this once
  if (tokens) {
    if (action == "add") {
      // The store gets only the digest, so this reply is the one place the token's text appears; a
      // lost token has to be deleted and a new one added.
      shown = "tv_" + RandomHex(32);
      err = store.AddToken({name, *role, TokenDigest(shown), now});
    } else if (action == "del") {
      err = store.DelToken(name);
    } else {
      return Text(res, 400, fmt::format("未知操作:{}\n", CutText(action)));
    }
  } else {
    if (action == "add" || action == "passwd") {
      const std::string password = req.FormValue("password");
      // An empty result means the password is acceptable. This comes before the hash, which is
      // slow.
      if (const std::string why = PasswordProblem(name, password); !why.empty()) {
        return Text(res, 400, why + "（至少8个字符，不能与用户名相同，不能是常见密码）\n");
      }
      const std::string hash = HashPassword(password);
      // An empty hash means hashing failed. Returning here keeps it out of the store, and the old
      // password stays in force.
      if (hash.empty()) return Text(res, 503, "密码散列失败（内存不足），未保存\n");
      err = action == "add" ? store.AddUser({name, *role, hash, now}) : store.SetPassword(name, hash);
    } else if (action == "role") {
      err = store.SetRole(name, *role);
    } else if (action == "del") {
      err = store.DelUser(name);
    } else {
      return Text(res, 400, fmt::format("未知操作:{}\n", CutText(action)));
    }
    // After a new password, a new role or a deletion, sessions opened under the old state must not
    // go on; this holds for an admin's own name too. A refused change leaves them alone, and a new
    // account has none to end.
    if (!err && action != "add") x.access->sessions().EndSessionsOf(name);
  }
  const std::string event = tokens ? "token" : "account";
  // A change the store refuses is logged with its reason. The bad parameters answered further up
  // leave no event line.
  if (err) {
    Event(x, event, who, name, action, role ? RoleName(*role) : "", err->message());
    return Text(res, 400, err->message() + "\n");
  }
  Event(x, event, who, name, action, role ? RoleName(*role) : "", kEventAccepted);
  // "token" is empty except after a token was added.
  std::string b = "{\"done\":true,\"token\":";
  AppendJsonString(b, shown);
  b += "}";
  JsonReply(res, std::move(b));
}

}  // namespace

// The table is static, shared by all calls. A use within the hour does not renew the time: uses at
// 0, 30 and 61 minutes give lines at 0 and 61.
void NoteTokenUse(const HttpContext& x, const std::string& name, const std::string& address) {
  static Mutex mu;
  static std::map<std::string, Clock::MonoTime> seen GUARDED_BY(mu);
  const auto now = x.services.clock.Mono();
  const std::string key = name + "@" + address;
  {
    MutexLock l(mu);
    auto it = seen.find(key);
    if (it != seen.end() && now - it->second < std::chrono::hours(1)) return;
    // Bounds the memory. The price is that pairs seen within the hour are logged once more.
    // Clearing also invalidates `it`, so the entry is written by key.
    if (seen.size() > 10000) seen.clear();
    seen[key] = now;
  }
  // Written after the lock is released, so that other token requests do not wait for the log.
  Event(x, "token", fmt::format("token:{}@{}", name, address), name, "use", "", kEventAccepted);
}

void AddAccountRoutes(HttpRouter& r, const std::string& c, const HttpContext& x,
                      const RouteGuard& guard) {
  // The handlers keep this pointer, so the context must outlive the router. The guard is given the
  // path without the prefix `c`.
  const HttpContext* px = &x;
  r.Handle(c + "/session", guard("/session", [px](const HttpRequest& req, HttpResponse& res) {
             const Principal p = Who(*px, req);
             const bool open = !px->access || px->access->Settings().readWithoutLogin;
             JsonReply(res, SessionJson(*px, p, open));
           }));
  // A login checks a password hash (a tenth of a second): off the socket
  // thread, and on the file pool, so that a flood of logins never holds up
  // drive commands.
  r.HandleFiles(c + "/login",
                guard("/login", [px](const HttpRequest& req, HttpResponse& res) { Login(*px, req, res); }));
  r.Handle(c + "/logout",
           guard("/logout", [px](const HttpRequest& req, HttpResponse& res) { Logout(*px, req, res); }),
           true);
  r.Handle(c + "/users", guard("/users", [px](const HttpRequest& req, HttpResponse& res) {
             Manage(*px, req, res, false);
           }),
           true);
  r.Handle(c + "/tokens", guard("/tokens", [px](const HttpRequest& req, HttpResponse& res) {
             Manage(*px, req, res, true);
           }),
           true);
}

}  // namespace torvane
