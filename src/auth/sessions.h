// Logins, sessions and who a request comes from.
//
// A login checks the name's password (one hash is checked at a time:
// each costs about 64 MiB and a tenth of a second, so a flood of wrong
// passwords waits its turn instead of taking the machine); after
// `maxFailures` wrong ones in a row for one name the name is locked for
// `lockFor`, whether or not an account of that name exists, and the answer
// never tells a wrong name from a wrong password. A session is a random
// 256-bit id (the cookie) with its own 256-bit token for requests that change
// something (sent back in a header, so a page of another site cannot forge
// one); it ends at logout, after `idle` without a request, when its account is
// deleted or its password changed, and with the process.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/accounts.h"
#include "auth/roles.h"
#include "funcs/clock.h"
#include "platform/mutex.h"

namespace torvane {

inline constexpr std::string_view kSessionCookie = "torvane_session";
inline constexpr std::string_view kCsrfHeader = "X-CSRF-Token";
// Sent by the page with its own periodic refreshes: such a request does not
// start a session's idle time again (an unattended page ends its session).
inline constexpr std::string_view kRefreshHeader = "X-Torvane-Refresh";

struct SessionSettings {
  std::chrono::milliseconds idle{12 * 3600 * 1000};  // a shift, from the last action
  int maxFailures = 5;
  std::chrono::seconds lockFor{15 * 60};
  size_t maxSessions = 1000;  // beyond: the least recently used ends
  int concurrentChecks = 1;  // a flood of logins takes one core at most
  // A login that finds a check under way waits this long for it, then is
  // answered "busy": waiting logins never pile up on the threads.
  std::chrono::milliseconds checkWait{250};
};

// Who a request comes from, and what it may do.
struct Principal {
  enum class Kind {
    kOpen,       // no accounts on this site: the allow-list alone decides
    kAnonymous,  // accounts exist, the request names none
    kSession,    // a logged-in user
    kToken,      // an API token
    kTrusted,    // an address of [http] trusted
  };
  Kind kind = Kind::kOpen;
  std::string name;  // user or token name
  Role role = Role::kNone;
  std::string sessionId, csrf;  // of a session
  bool badToken = false;      // a bearer token was sent that is not (or no longer) valid: refused
  bool staleSession = false;  // a session cookie was sent that has ended: as nobody

  // The event log's source: "alice@192.0.2.7", "token:scada@192.0.2.7",
  // "trusted@192.0.2.7"; the address alone without accounts or a name.
  std::string Audit(const std::string& address) const;
};

struct LoginResult {
  enum class Outcome { kOk, kWrong, kLocked, kBusy };
  Outcome outcome = Outcome::kWrong;
  std::string name;  // as the account spells it (as typed when refused)
  Role role = Role::kNone;
  std::string sessionId, csrf;
  bool lockedNow = false;           // this failure locked the name
  std::chrono::seconds lockLeft{};  // when locked
};

class SessionTable {
 public:
  SessionTable(AccountStore& accounts, Clock* clock, SessionSettings settings = {});

  void Configure(const SessionSettings& s) EXCLUDES(mu_);
  SessionSettings Settings() EXCLUDES(mu_);

  LoginResult Login(std::string_view name, std::string_view password) EXCLUDES(mu_, checksMu_);
  // The live session of `id`; its idle time starts again unless `refresh`
  // (a page's periodic refresh). None when unknown, timed out, or its
  // account is gone or changed.
  std::optional<Principal> Find(std::string_view id, bool refresh = false) EXCLUDES(mu_);
  // The same, the accounts' generation already at hand.
  std::optional<Principal> Find(std::string_view id, uint64_t generation, bool refresh) EXCLUDES(mu_);
  // Ends the session; false when there was none.
  bool Logout(std::string_view id) EXCLUDES(mu_);
  // Ends every session of `name` (account deleted, password or role changed).
  void EndSessionsOf(std::string_view name) EXCLUDES(mu_);
  size_t Count() EXCLUDES(mu_);
  // The most password checks that ran at once so far.
  int PeakChecks() EXCLUDES(checksMu_);

 private:
  struct Session {
    std::string name;
    std::string hash;  // the account's hash when it logged in: a new password ends it
    Role role = Role::kNone;
    std::string csrf;
    Clock::MonoTime lastUse;
    uint64_t checkedAt = 0;  // the accounts' generation the account was last found unchanged in
  };
  struct Failures {
    int count = 0;
    Clock::MonoTime lockedUntil{};
    bool locked = false;
  };
  bool TakeCheckSlot() EXCLUDES(checksMu_);
  void GiveCheckSlot() EXCLUDES(checksMu_);

  AccountStore& accounts_;
  Clock* const clock_;
  Mutex mu_;
  SessionSettings settings_ GUARDED_BY(mu_);
  std::map<std::string, Session, std::less<>> sessions_ GUARDED_BY(mu_);
  std::map<std::string, Failures, std::less<>> failures_ GUARDED_BY(mu_);  // by lower-case name
  Mutex checksMu_;
  CondVar checksCv_;
  int checksRunning_ GUARDED_BY(checksMu_) = 0;
  int checksPeak_ GUARDED_BY(checksMu_) = 0;
};

// Settings of who may do what without a login.
struct AccessSettings {
  bool readWithoutLogin = true;      // [http] readWithoutLogin
  std::vector<std::string> trusted;  // [http] trusted: address prefixes
};

// Works out who a request comes from: a bearer token, else a session
// cookie, else a trusted address, else nobody (a viewer when reading needs
// no login). Without accounts every request is kOpen.
class AccessControl {
 public:
  AccessControl(AccountStore& accounts, SessionTable& sessions);

  void Configure(AccessSettings s) EXCLUDES(mu_);
  AccessSettings Settings() EXCLUDES(mu_);
  AccountStore& accounts() { return accounts_; }
  SessionTable& sessions() { return sessions_; }

  // `cookie`: the Cookie header; `authorization`: the Authorization header;
  // `client`: the connection's address ("192.0.2.7").
  // `refresh`: the request is a page's periodic refresh (kRefreshHeader).
  Principal Resolve(std::string_view cookie, std::string_view authorization,
                    const std::string& client, bool refresh = false) EXCLUDES(mu_);

 private:
  AccountStore& accounts_;
  SessionTable& sessions_;
  Mutex mu_;
  AccessSettings settings_ GUARDED_BY(mu_);
};

// The value of cookie `name` in a Cookie header ("a=1; torvane_session=…"),
// empty when absent.
std::string CookieValue(std::string_view header, std::string_view name);
// The token of "Bearer <token>" (scheme in any case), empty otherwise.
std::string BearerToken(std::string_view authorization);
// Whether `address` begins with one of `prefixes` (the allow-list's form;
// "::1" counts as "127.0.0.1").
bool AddressMatches(const std::vector<std::string>& prefixes, const std::string& address);

}  // namespace torvane
