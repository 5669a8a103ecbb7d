/*
 * Checks passwords, keeps sessions in memory and turns a request's headers and address into a
 * Principal. Login consults the failure counts, verifies the password in a limited check slot and
 * stores a session that later requests reach through Find. Resolve is the way in for a request: it
 * reads the accounts' generation once and hands it to Find, which compares session and account
 * again only when that number has changed. mu_ guards settings, sessions and failures; the check
 * slots have their own mutex, so logins waiting for a slot do not hold up lookups.
 */
#include "auth/sessions.h"

#include <fmt/format.h>

#include "auth/secrets.h"
#include "funcs/text.h"

namespace torvane {

std::string Principal::Audit(const std::string& address) const {
  switch (kind) {
    case Kind::kSession: return fmt::format("{}@{}", name, address);
    case Kind::kToken: return fmt::format("token:{}@{}", name, address);
    case Kind::kTrusted: return fmt::format("trusted@{}", address);
    case Kind::kOpen:
    case Kind::kAnonymous: break;
  }
  return address;
}

SessionTable::SessionTable(AccountStore& accounts, Clock* clock, SessionSettings settings)
    : accounts_(accounts), clock_(clock), settings_(settings) {}

void SessionTable::Configure(const SessionSettings& s) {
  MutexLock l(mu_);
  settings_ = s;
}

SessionSettings SessionTable::Settings() {
  MutexLock l(mu_);
  return settings_;
}

// Copies the settings and releases mu_ before taking checksMu_, so a long wait blocks no session
// lookup. A limit below 1 counts as 1, since otherwise no login could get a slot. False means that
// the wait ran out; after true the caller owes one GiveCheckSlot.
bool SessionTable::TakeCheckSlot() {
  int limit;
  std::chrono::milliseconds wait;
  {
    MutexLock l(mu_);
    limit = std::max(1, settings_.concurrentChecks);
    wait = settings_.checkWait;
  }
  MutexLock l(checksMu_);
  if (!checksCv_.WaitFor(l, wait, [&]() REQUIRES(checksMu_) { return checksRunning_ < limit; })) {
    return false;
  }
  ++checksRunning_;
  checksPeak_ = std::max(checksPeak_, checksRunning_);
  return true;
}

int SessionTable::PeakChecks() {
  MutexLock l(checksMu_);
  return checksPeak_;
}

void SessionTable::GiveCheckSlot() {
  MutexLock l(checksMu_);
  --checksRunning_;
  // One freed slot can admit one login, so waking a single waiter is enough.
  checksCv_.Signal();
}

LoginResult SessionTable::Login(std::string_view name, std::string_view password) {
  LoginResult r;
  r.name = std::string(name);
  // Failures are counted under the trimmed, lower-case name, so " Alice" and "alice" share one
  // count and one lock.
  const std::string key = ToLowerAscii(TrimView(name));
  {
    MutexLock l(mu_);
    auto it = failures_.find(key);
    if (it != failures_.end() && it->second.locked) {
      const auto now = clock_->Mono();
      if (now < it->second.lockedUntil) {
        r.outcome = LoginResult::Outcome::kLocked;
        // Rounded up, so that 0.2 s left is reported as 1 s and not as 0 while the name is still
        // locked.
        r.lockLeft = std::chrono::ceil<std::chrono::seconds>(it->second.lockedUntil - now);
        return r;
      }
      failures_.erase(it);  // the lock ran out: a fresh count
    }
  }
  const std::optional<Account> account = accounts_.FindUser(TrimView(name));
  if (!TakeCheckSlot()) {
    r.outcome = LoginResult::Outcome::kBusy;
    return r;
  }
  // An unknown name costs the same check, so the time does not tell it apart.
  static const std::string kNobody = HashPassword("torvane: no such account");
  // The verification stands left of `account` on purpose: in the other order && would skip it for
  // an unknown name. It runs without mu_, which would otherwise stall lookups for the length of a
  // hash.
  const bool ok = VerifyPassword(account ? account->hash : kNobody, password) && account;
  GiveCheckSlot();

  MutexLock l(mu_);
  if (!ok) {
    Failures& f = failures_[key];
    if (failures_.size() > 10000) {  // names never seen again are forgotten, locks kept
      for (auto it = failures_.begin(); it != failures_.end();) {
        // The entry of the current name is spared because `f` refers to it; erasing other elements
        // of a std::map leaves that reference valid.
        it = (!it->second.locked && it->first != key) ? failures_.erase(it) : std::next(it);
      }
    }
    ++f.count;
    r.outcome = LoginResult::Outcome::kWrong;
    // With maxFailures 5, wrong passwords one to four only raise the count and the fifth sets the
    // lock.
    if (f.count >= settings_.maxFailures) {
      f.locked = true;
      f.lockedUntil = clock_->Mono() + settings_.lockFor;
      r.lockedNow = true;
      r.lockLeft = settings_.lockFor;
    }
    return r;
  }
  failures_.erase(key);
  // Room is made only after the password proved right, so a failed login cannot push out
  // somebody's session. The scan is linear in the number of sessions.
  if (sessions_.size() >= settings_.maxSessions) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.lastUse < oldest->second.lastUse) oldest = it;
    }
    sessions_.erase(oldest);
  }
  r.outcome = LoginResult::Outcome::kOk;
  r.name = account->name;
  r.role = account->role;
  r.sessionId = RandomHex(32);
  r.csrf = RandomHex(32);
  // checkedAt stays 0 here, so the first Find with another generation compares the account with
  // the hash and role stored now.
  sessions_[r.sessionId] = Session{account->name, account->hash, account->role, r.csrf, clock_->Mono()};
  return r;
}

std::optional<Principal> SessionTable::Find(std::string_view id, bool refresh) {
  // Login makes ids with RandomHex(32), which is 64 hex digits; another length cannot be a key of
  // sessions_.
  if (id.size() != 64) return std::nullopt;
  return Find(id, accounts_.Generation(), refresh);
}

std::optional<Principal> SessionTable::Find(std::string_view id, uint64_t generation, bool refresh) {
  if (id.size() != 64) return std::nullopt;
  // The account as the file says now: deleted, a new password or another
  // role ends the session. Looked up again only when the file was read anew.
  Principal p;
  std::string name, hash;
  {
    MutexLock l(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    const auto now = clock_->Mono();
    // An idle time of exactly `idle` still counts as live. Timed-out sessions are removed here,
    // when their id is next presented, so Count may include some that have already run out.
    if (now - it->second.lastUse > settings_.idle) {
      sessions_.erase(it);
      return std::nullopt;
    }
    if (!refresh) it->second.lastUse = now;
    p.kind = Principal::Kind::kSession;
    p.name = it->second.name;
    p.role = it->second.role;
    p.csrf = it->second.csrf;
    if (it->second.checkedAt == generation) {
      p.sessionId = std::string(id);
      return p;
    }
    hash = it->second.hash;
  }
  // mu_ is free during this lookup, so a logout or an eviction may remove the session meanwhile.
  // The old iterator must not be reused, and the id is searched again below.
  const std::optional<Account> a = accounts_.FindUser(p.name);
  MutexLock l(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  if (!a || a->hash != hash || a->role != p.role) {
    sessions_.erase(it);
    return std::nullopt;
  }
  // Stores the generation the caller passed in, not a newer one: if the accounts changed during
  // the lookup, the next Find sees a different number and checks again.
  it->second.checkedAt = generation;
  p.sessionId = std::string(id);
  return p;
}

bool SessionTable::Logout(std::string_view id) {
  MutexLock l(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  sessions_.erase(it);
  return true;
}

void SessionTable::EndSessionsOf(std::string_view name) {
  const std::string lower = ToLowerAscii(name);
  MutexLock l(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // Sessions are keyed by id, so finding a name's sessions takes a walk over the table; erase
    // returns the next valid iterator.
    it = ToLowerAscii(it->second.name) == lower ? sessions_.erase(it) : std::next(it);
  }
}

size_t SessionTable::Count() {
  MutexLock l(mu_);
  return sessions_.size();
}

AccessControl::AccessControl(AccountStore& accounts, SessionTable& sessions)
    : accounts_(accounts), sessions_(sessions) {}

void AccessControl::Configure(AccessSettings s) {
  MutexLock l(mu_);
  settings_ = std::move(s);
}

AccessSettings AccessControl::Settings() {
  MutexLock l(mu_);
  return settings_;
}

// The first credential found decides. A bearer token that matches nothing ends the search with no
// role, even if the cookie or the address would have given access, whereas an ended session falls
// through to the address and then to anonymous reading.
Principal AccessControl::Resolve(std::string_view cookie, std::string_view authorization,
                                 const std::string& client, bool refresh) {
  Principal p;
  uint64_t generation = 0;
  if (!accounts_.Enabled(&generation)) return p;  // kOpen
  p.kind = Principal::Kind::kAnonymous;
  if (const std::string token = BearerToken(authorization); !token.empty()) {
    if (const std::optional<ApiToken> t = accounts_.FindToken(TokenDigest(token))) {
      p.kind = Principal::Kind::kToken;
      p.name = t->name;
      p.role = t->role;
      return p;
    }
    // A wrong token is an integrator's mistake to be told, not a reader.
    p.badToken = true;
    p.role = Role::kNone;
    return p;
  }
  if (const std::string id = CookieValue(cookie, kSessionCookie); !id.empty()) {
    if (std::optional<Principal> session = sessions_.Find(id, generation, refresh)) return *session;
    p.staleSession = true;
  }
  const AccessSettings s = Settings();
  if (AddressMatches(s.trusted, client)) {
    p.kind = Principal::Kind::kTrusted;
    // A trusted address has its access without a session, so the ended cookie is not reported.
    p.staleSession = false;
    p.role = Role::kEngineer;
    return p;
  }
  p.role = s.readWithoutLogin ? Role::kViewer : Role::kNone;
  return p;
}

// Takes one pair per round, and the first match wins. For "a=1; torvane_session=x" the first round
// drops "a=1" and the second returns "x". Names are compared with case, a part without "=" is
// skipped, and one pair of surrounding double quotes is removed.
std::string CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const size_t semi = header.find(';');
    std::string_view pair = TrimView(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (TrimView(pair.substr(0, eq)) != name) continue;
    std::string_view v = TrimView(pair.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return "";
}

std::string BearerToken(std::string_view authorization) {
  std::string_view a = TrimView(authorization);
  // Seven characters are "bearer" and its blank. The scheme alone is six after trimming and gives
  // an empty result, which Resolve treats as no token sent.
  if (a.size() < 7 || ToLowerAscii(a.substr(0, 7)) != "bearer ") return "";
  return std::string(TrimView(a.substr(7)));
}

bool AddressMatches(const std::vector<std::string>& prefixes, const std::string& address) {
  const std::string a = address == "::1" ? "127.0.0.1" : address;
  for (const std::string& p : prefixes) {
    // An empty prefix would match every address, so it is skipped.
    if (!p.empty() && StartsWith(a, p)) return true;
  }
  return false;
}

}  // namespace torvane
