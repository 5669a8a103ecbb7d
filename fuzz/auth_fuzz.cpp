// libFuzzer target: who a request comes from, by its Cookie and
// Authorization headers and its address, with one account (logged in), one
// token and one trusted prefix; and the login form as the route reads it.
//
// Input: the Cookie header, "\n", the Authorization header, "\n", the
// client's address, "\n", a login form body. Whatever the input, only the
// real session and the real token name anyone; nobody else gets more than a
// viewer; the trusted prefix gives an engineer to addresses beginning with it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/accounts.h"
#include "auth/secrets.h"
#include "auth/sessions.h"
#include "httpd/http_engine.h"
#include "support/fake_clock.h"
#include "support/test_util.h"

using namespace torvane;

namespace {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

struct World {
  testing::TempDir dir;
  testing::FakeClock clock;
  AccountStore accounts{dir.File("users.ini"), &clock};
  SessionTable sessions{accounts, &clock};
  AccessControl access{accounts, sessions};
  std::string token = "tv_" + std::string(64, 'a');
  std::string sessionId;

  World() {
    // A cheap hash is enough here: the target looks at who is named, not at the cost.
    if (accounts.AddUser({"olga", Role::kOperator, HashPassword("olga-pass-1"), "t"})) std::abort();
    if (accounts.AddToken({"scada", Role::kViewer, TokenDigest(token), "t"})) std::abort();
    access.Configure({true, {"10.1."}});
    sessionId = sessions.Login("olga", "olga-pass-1").sessionId;
    if (sessionId.size() != 64) std::abort();
  }
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

std::string_view Line(std::string_view& in) {
  const size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TheWorld();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string cookie(Line(in)), authorization(Line(in)), client(Line(in)), form(in);

  const std::string value = CookieValue(cookie, kSessionCookie);
  Check(value.size() <= cookie.size());
  const std::string bearer = BearerToken(authorization);
  Check(bearer.size() <= authorization.size());

  const Principal p = w.access.Resolve(cookie, authorization, client);
  switch (p.kind) {
    case Principal::Kind::kToken:
      Check(bearer == w.token && p.name == "scada" && p.role == Role::kViewer);
      break;
    case Principal::Kind::kSession:
      Check(bearer.empty() && value == w.sessionId && p.name == "olga" && p.role == Role::kOperator);
      Check(!p.csrf.empty());
      break;
    case Principal::Kind::kTrusted:
      Check(bearer.empty() && AddressMatches({"10.1."}, client) && p.role == Role::kEngineer);
      break;
    case Principal::Kind::kAnonymous:
      Check(p.role <= Role::kViewer && p.csrf.empty());
      Check(!p.badToken || p.role == Role::kNone);
      break;
    case Principal::Kind::kOpen:
      Check(false);  // there are accounts
  }

  // The login form as the route reads it: any text, never a crash.
  FormValues fields;
  (void)ParseFormText(form, &fields);
  return 0;
}
