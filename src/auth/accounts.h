// The accounts and API tokens of the site, in a file of their own beside the
// INI files ("users.ini": never in torvane.ini, which is mailed around):
//
//   [user:alice]
//   role = operator
//   hash = $argon2id$v=19$m=65536,t=2,p=1$…
//   created = 2026-12-18T09:00:00+08:00
//
//   [token:scada]
//   role = viewer
//   digest = 3f1c…            (BLAKE2b-256 of the token; the token itself is shown once)
//   created = …
//
// The file is written whole: a copy beside it, synced, renamed over it (a
// kill at any step leaves the old file or the new one), readable by its owner
// only where the system has such modes. The service reads it again when it
// changes (`-user` and `-token` run as separate processes), looking at most
// once a second. No account and no token: logins are off and the service
// behaves as the allow-list alone says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "auth/roles.h"
#include "funcs/clock.h"
#include "platform/error.h"
#include "platform/mutex.h"

namespace torvane {

struct Account {
  std::string name;
  Role role = Role::kViewer;
  std::string hash;
  std::string created;
};

struct ApiToken {
  std::string name;
  Role role = Role::kViewer;
  std::string digest;
  std::string created;
};

// Why `name` cannot name an account or token, or empty: 1 to 32 characters,
// letters (Chinese ones too), digits, "_", "-" and ".".
std::string AccountNameProblem(std::string_view name);

class AccountStore {
 public:
  AccountStore(std::string path, Clock* clock);

  const std::string& path() const { return path_; }

  // Reads the file now. A missing file is no accounts; a file that cannot be
  // read or does not parse keeps what was read before and says why.
  ErrorRef Load() EXCLUDES(mu_);
  // Reads the file again when its size or time changed, at most once a second.
  void Refresh() EXCLUDES(mu_);

  // Counts the times what the store holds was read anew: unchanged, so is
  // every account.
  uint64_t Generation() EXCLUDES(mu_);

  // Whether any account or token exists (logins are on).
  bool Enabled() EXCLUDES(mu_);
  // The same, and the generation, in one look.
  bool Enabled(uint64_t* generation) EXCLUDES(mu_);
  std::optional<Account> FindUser(std::string_view name) EXCLUDES(mu_);
  // The token whose digest is `digest`.
  std::optional<ApiToken> FindToken(std::string_view digest) EXCLUDES(mu_);
  std::vector<Account> Users() EXCLUDES(mu_);
  std::vector<ApiToken> Tokens() EXCLUDES(mu_);

  // Changes, each on the file as it is now and written at once. The errors
  // are the operator's sentences ("用户已存在：alice").
  ErrorRef AddUser(const Account& a) EXCLUDES(mu_);
  ErrorRef SetPassword(std::string_view name, const std::string& hash) EXCLUDES(mu_);
  ErrorRef SetRole(std::string_view name, Role role) EXCLUDES(mu_);
  ErrorRef DelUser(std::string_view name) EXCLUDES(mu_);
  ErrorRef AddToken(const ApiToken& t) EXCLUDES(mu_);
  ErrorRef DelToken(std::string_view name) EXCLUDES(mu_);

 private:
  struct Data {
    std::vector<Account> users;
    std::vector<ApiToken> tokens;
  };
  ErrorRef ReadFile(Data* out) const;
  ErrorRef WriteFile(const Data& d) const;
  // Reads the file, lets `change` alter it, writes it; the store then holds it.
  template <class F>
  ErrorRef Change(F change) EXCLUDES(mu_);

  const std::string path_;
  Clock* const clock_;
  Mutex mu_;
  Data data_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  int64_t seenSize_ GUARDED_BY(mu_) = -1;
  int64_t seenTime_ GUARDED_BY(mu_) = -1;
  Clock::MonoTime lastLook_ GUARDED_BY(mu_){};
  bool looked_ GUARDED_BY(mu_) = false;
};

}  // namespace torvane
