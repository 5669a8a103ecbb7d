// Who may do what over real sockets: every route under each kind of caller
// (nobody, each role's session, tokens, a trusted address, a stale cookie),
// with and without accounts; logins, locks, idle sessions, logout, the page's
// token for requests that change something, and the event lines naming people.
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/accounts.h"
#include "auth/secrets.h"
#include "auth/sessions.h"
#include "httpd/http_server.h"
#include "support/http_client.h"
#include "support/http_rig.h"
#include "support/test_util.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequestOnce;

class Access : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.ctx = "/gl";
    srv_.home = dir_.path();
    srv_.BuildAllowList("127.0.0.2");  // loopback, and the trusted address as the service adds it
    rig_.context.access = &access_;
    rig_.context.reload = [this](const std::string& source) {
      reloadedBy_ = source;
      return HttpReloadReply{200, "ok\n", "{}"};
    };
    engine_ = std::make_unique<HttpEngine>(srv_.Routes(rig_.context));
    ASSERT_EQ(engine_->Listen("127.0.0.1:0"), nullptr);
    engine_->Start();
  }

  void AddUser(const std::string& name, Role role, const std::string& password) {
    ASSERT_EQ(accounts_.AddUser({name, role, HashPassword(password), "t"}), nullptr);
  }
  std::string AddToken(const std::string& name, Role role) {
    const std::string token = "tv_" + RandomHex(32);
    EXPECT_EQ(accounts_.AddToken({name, role, TokenDigest(token), "t"}), nullptr);
    return token;
  }

  HttpReply Send(const std::string& method, const std::string& target, const std::string& head = "",
                 const std::string& body = "", const std::string& from = "") {
    std::string h = head;
    if (!body.empty()) h += "Content-Type: application/x-www-form-urlencoded\r\n";
    return HttpRequestOnce(engine_->port(), method, target, h, body, from);
  }

  struct Login {
    int status = 0;
    std::string cookie, csrf;
  };
  Login LogIn(const std::string& name, const std::string& password) {
    HttpReply r = Send("POST", "/gl/login", "", "name=" + name + "&password=" + password);
    Login l{r.status, "", ""};
    if (r.status == 200) {
      const std::string set = r.Header("set-cookie");
      l.cookie = set.substr(0, set.find(';'));
      l.csrf = nlohmann::json::parse(r.body).value("csrf", "");
    }
    return l;
  }

  std::string Events() { return testing::ReadFileText(dir_.File("events-2019-10.csv")); }

  testing::TempDir dir_;
  testing::HttpRig rig_{dir_.path()};
  AccountStore accounts_{dir_.File("users.ini"), &rig_.services.clock};
  SessionTable sessions_{accounts_, &rig_.services.clock};
  AccessControl access_{accounts_, sessions_};
  HttpServer srv_;
  std::unique_ptr<HttpEngine> engine_;
  std::string reloadedBy_;
};

// A route and the least role it needs; each caller's answer must be 401 (no
// valid login), 403 (too low a role) or the handler's own answer.
TEST_F(Access, EveryRouteUnderEveryKindOfCaller) {
  struct Route {
    const char* method;
    const char* target;
    const char* body;
    Role least;
  } routes[] = {
      {"GET", "/gl/rtd", "", Role::kViewer},
      {"GET", "/gl/events", "", Role::kViewer},
      {"GET", "/gl/metrics", "", Role::kViewer},
      {"GET", "/gl/alarms", "", Role::kViewer},
      {"GET", "/gl/session", "", Role::kNone},
      {"GET", "/gl/html/gl1.htm", "", Role::kNone},
      {"POST", "/gl/bpq", "gl=1&sb=xhb1&dz=qd", Role::kOperator},
      {"POST", "/gl/alarms/ack", "key=l1_lt_wd", Role::kOperator},
      {"POST", "/gl/tx", "cmd=0140", Role::kEngineer},
      {"POST", "/gl/reload", "x=1", Role::kEngineer},
      {"GET", "/gl/users", "", Role::kAdmin},
      {"POST", "/gl/tokens", "action=del&name=nobody", Role::kAdmin},
  };
  // Without accounts: as the allow-list says (loopback is on it).
  for (const Route& r : routes) {
    const HttpReply reply = Send(r.method, r.target, "", r.body);
    EXPECT_NE(reply.status, 401) << r.target;
    EXPECT_NE(reply.status, 403) << r.target << " " << reply.body;
  }
  EXPECT_NE(Send("GET", "/gl/session").body.find("未启用登录"), std::string::npos);

  AddUser("vic", Role::kViewer, "viewer-pass-1");
  AddUser("olga", Role::kOperator, "operator-pass-1");
  AddUser("eng", Role::kEngineer, "engineer-pass-1");
  AddUser("ann", Role::kAdmin, "admin-pass-1");
  const std::string roToken = AddToken("scada-ro", Role::kViewer);
  const std::string engToken = AddToken("tools", Role::kEngineer);
  access_.Configure({true, {"127.0.0.2"}});

  struct Caller {
    std::string name;
    Role role;
    bool named;  // a login, token or trusted address (403 when too low), not nobody (401)
    std::string head;
    std::string csrf;
    std::string from;
  };
  std::vector<Caller> callers = {
      {"nobody", Role::kViewer, false, "", "", ""},
      {"stale cookie", Role::kViewer, false, "Cookie: torvane_session=" + std::string(64, 'a') + "\r\n", "", ""},
      {"bad token", Role::kNone, false, "Authorization: Bearer tv_nope\r\n", "", ""},
      {"viewer token", Role::kViewer, true, "Authorization: Bearer " + roToken + "\r\n", "", ""},
      {"engineer token", Role::kEngineer, true, "Authorization: bearer " + engToken + "\r\n", "", ""},
      {"trusted", Role::kEngineer, true, "", "", "127.0.0.2"},
  };
  for (auto [name, role, password] : {std::tuple{"vic", Role::kViewer, "viewer-pass-1"},
                                      std::tuple{"olga", Role::kOperator, "operator-pass-1"},
                                      std::tuple{"eng", Role::kEngineer, "engineer-pass-1"},
                                      std::tuple{"ann", Role::kAdmin, "admin-pass-1"}}) {
    const Login l = LogIn(name, password);
    ASSERT_EQ(l.status, 200) << name;
    callers.push_back({name, role, true, "Cookie: " + l.cookie + "\r\n", l.csrf, ""});
  }
  for (bool readOpen : {true, false}) {
    access_.Configure({readOpen, {"127.0.0.2"}});
    for (const Caller& c : callers) {
      const bool anonymous = !c.named;
      const Role role = anonymous && !readOpen ? Role::kNone : c.role;
      for (const Route& r : routes) {
        std::string head = c.head;
        if (!c.csrf.empty()) head += "X-CSRF-Token: " + c.csrf + "\r\n";
        const HttpReply reply = Send(r.method, r.target, head, r.body, c.from);
        const std::string what = c.name + " " + r.target + (readOpen ? " (reading open)" : "");
        if (role >= r.least) {
          EXPECT_NE(reply.status, 401) << what << " " << reply.body;
          EXPECT_NE(reply.status, 403) << what << " " << reply.body;
        } else {
          EXPECT_EQ(reply.status, anonymous ? 401 : 403) << what << " " << reply.body;
        }
      }
    }
  }
  // The reload was carried out for the engineer's login, the token and the
  // trusted address, and names who asked.
  Send("POST", "/gl/reload", "Authorization: Bearer " + engToken + "\r\n", "x=1");
  EXPECT_EQ(reloadedBy_, "token:tools@127.0.0.1");
  Send("POST", "/gl/reload", "", "x=1", "127.0.0.2");
  EXPECT_EQ(reloadedBy_, "trusted@127.0.0.2");
  const std::string events = Events();
  EXPECT_NE(events.find(",token,token:tools@127.0.0.1,tools,use,,accepted"), std::string::npos) << events;
  EXPECT_NE(events.find(",login,ann@127.0.0.1,ann,login,admin,accepted"), std::string::npos) << events;
}

TEST_F(Access, LoginsLocksIdleSessionsLogoutAndThePagesToken) {
  AddUser("olga", Role::kOperator, "operator-pass-1");
  sessions_.Configure({.idle = 10min, .maxFailures = 5, .lockFor = 15min});
  access_.Configure({false, {}});

  // A wrong password and an unknown name read the same; the fifth failure
  // locks the name, and then even the right password is refused.
  const HttpReply wrong = Send("POST", "/gl/login", "", "name=olga&password=nope-nope");
  const HttpReply unknown = Send("POST", "/gl/login", "", "name=nobody&password=nope-nope");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(wrong.body, unknown.body);
  for (int i = 0; i < 4; ++i) Send("POST", "/gl/login", "", "name=OLGA&password=still-wrong");
  EXPECT_EQ(LogIn("olga", "operator-pass-1").status, 429);
  std::string events = Events();
  EXPECT_NE(events.find(",login,127.0.0.1,OLGA,lock,,连续5次登录失败，锁定15分钟"), std::string::npos)
      << events;
  EXPECT_EQ(events.find("operator-pass-1"), std::string::npos);  // no password is ever written
  rig_.services.clock.Advance(15min + 1s);
  Login l = LogIn("olga", "operator-pass-1");
  ASSERT_EQ(l.status, 200);

  const std::string cookie = "Cookie: " + l.cookie + "\r\n";
  // Logins and logouts are POSTs: a GET (a link, an image) does neither.
  const HttpReply byGet = Send("GET", "/gl/login?name=olga&password=operator-pass-1");
  EXPECT_EQ(byGet.status, 405);
  EXPECT_FALSE(byGet.Has("set-cookie"));
  EXPECT_EQ(Send("GET", "/gl/logout", cookie).status, 405);
  const std::string token = "X-CSRF-Token: " + l.csrf + "\r\n";
  EXPECT_EQ(Send("GET", "/gl/rtd", cookie).status, 200);
  // Without the page's token (a form of another site), with a wrong one.
  EXPECT_EQ(Send("POST", "/gl/alarms/ack", cookie, "key=l1_lt_wd").status, 403);
  EXPECT_EQ(Send("POST", "/gl/alarms/ack", cookie + "X-CSRF-Token: 00\r\n", "key=l1_lt_wd").status, 403);
  EXPECT_EQ(Send("POST", "/gl/alarms/ack", cookie + token, "key=l1_lt_wd").status, 404);  // no such alarm

  // Idle for longer than allowed: the session is gone. A request starts the
  // idle time again; the page's own refreshes do not.
  rig_.services.clock.Advance(9min);
  EXPECT_EQ(Send("GET", "/gl/rtd", cookie).status, 200);
  rig_.services.clock.Advance(9min);
  EXPECT_EQ(Send("GET", "/gl/rtd", cookie + "X-Torvane-Refresh: 1\r\n").status, 200);
  rig_.services.clock.Advance(2min);
  const HttpReply expired = Send("GET", "/gl/rtd", cookie);
  EXPECT_EQ(expired.status, 401);
  EXPECT_NE(expired.body.find("登录已失效"), std::string::npos) << expired.body;

  // Logout ends it; a new password ends the others.
  l = LogIn("olga", "operator-pass-1");
  Login second = LogIn("olga", "operator-pass-1");
  const HttpReply out = Send("POST", "/gl/logout", "Cookie: " + l.cookie + "\r\n", "x=1");
  EXPECT_NE(out.Header("set-cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(Send("GET", "/gl/rtd", "Cookie: " + l.cookie + "\r\n").status, 401);
  EXPECT_EQ(Send("GET", "/gl/rtd", "Cookie: " + second.cookie + "\r\n").status, 200);
  ASSERT_EQ(accounts_.SetPassword("olga", HashPassword("another-pass-2")), nullptr);
  EXPECT_EQ(Send("GET", "/gl/rtd", "Cookie: " + second.cookie + "\r\n").status, 401);
  events = Events();
  EXPECT_NE(events.find(",login,olga@127.0.0.1,olga,logout,,accepted"), std::string::npos) << events;
}

TEST_F(Access, TheCookieAndTheAccountsFile) {
  AddUser("ann", Role::kAdmin, "admin-pass-1");
  const HttpReply r = Send("POST", "/gl/login", "", "name=ann&password=admin-pass-1");
  ASSERT_EQ(r.status, 200);
  const std::string set = r.Header("set-cookie");
  for (const char* part : {"HttpOnly", "SameSite=Strict", "Path=/"}) {
    EXPECT_NE(set.find(part), std::string::npos) << set;
  }
  EXPECT_EQ(set.find("Secure"), std::string::npos);  // plain HTTP
  EXPECT_EQ(set.find('=') + 1 + 64, set.find(';'));  // 256 random bits

  // Only hashes are kept, in a file for its owner alone; the admin's page
  // adds an account and a token, and the token is shown once.
  const Login l = LogIn("ann", "admin-pass-1");
  const std::string head = "Cookie: " + l.cookie + "\r\nX-CSRF-Token: " + l.csrf + "\r\n";
  EXPECT_EQ(Send("POST", "/gl/users", head, "action=add&name=vic&role=viewer&password=vic").status, 400);
  EXPECT_EQ(Send("POST", "/gl/users", head, "action=add&name=vic&role=viewer&password=view-pass-1").status,
            200);
  const HttpReply t = Send("POST", "/gl/tokens", head, "action=add&name=nodered&role=operator");
  ASSERT_EQ(t.status, 200);
  const std::string token = nlohmann::json::parse(t.body).value("token", "");
  ASSERT_EQ(token.size(), 67u);
  const std::string file = testing::ReadFileText(dir_.File("users.ini"));
  EXPECT_EQ(file.find("view-pass-1"), std::string::npos);
  EXPECT_EQ(file.find(token), std::string::npos);
  EXPECT_NE(file.find("$argon2id$"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(dir_.File("users.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const HttpReply list = Send("GET", "/gl/users", head);
  EXPECT_EQ(list.body.find("argon2"), std::string::npos);
  EXPECT_NE(list.body.find("\"nodered\""), std::string::npos);
  EXPECT_EQ(Send("GET", "/gl/rtd", "Authorization: Bearer " + token + "\r\n").status, 200);

  // Another process's change (the -user command) is seen within a second.
  AccountStore other(dir_.File("users.ini"), Clock::Real());
  ASSERT_EQ(other.Load(), nullptr);
  ASSERT_EQ(other.DelToken("nodered"), nullptr);
  rig_.services.clock.Advance(2s);
  EXPECT_EQ(Send("GET", "/gl/rtd", "Authorization: Bearer " + token + "\r\n").status, 401);
}

// A flood of wrong passwords from many clients at once: one check at a
// time, every attempt answered (wrong, locked or busy), and reading goes on.
TEST_F(Access, AFloodOfWrongPasswordsLeavesTheServiceAnswering) {
  AddUser("olga", Role::kOperator, "operator-pass-1");
  std::atomic<int> wrong{0}, busy{0}, other{0};
  std::vector<std::thread> attackers;
  for (int i = 0; i < 24; ++i) {
    attackers.emplace_back([&, i] {
      const HttpReply r =
          Send("POST", "/gl/login", "", "name=guess" + std::to_string(i % 8) + "&password=nope-" + std::to_string(i));
      (r.status == 401 || r.status == 429 ? wrong : r.status == 503 ? busy : other)++;
    });
  }
  int reads = 0;
  for (int i = 0; i < 10; ++i) {
    reads += Send("GET", "/gl/rtd").status == 200 ? 1 : 0;
    std::this_thread::sleep_for(50ms);
  }
  for (auto& t : attackers) t.join();
  EXPECT_EQ(reads, 10);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(wrong.load() + busy.load(), 24);
  EXPECT_EQ(sessions_.PeakChecks(), 1);
  EXPECT_EQ(LogIn("olga", "operator-pass-1").status, 200);  // her name was never the one guessed
}

// -user add on a real terminal: the password is asked twice and never shown.
TEST(UserCommand, AsksTwiceOnATerminalWithoutEcho) {
  testing::TempDir dir;
  for (const char* f : {"torvane.ini", "formular.ini"}) {
    testing::WriteFileText(dir.File(f), testing::ReadFileText(testing::SourceDir() + "/demo/" + f));
  }
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
    const std::string bin = testing::TorvaneBin();
    ::execl(bin.c_str(), bin.c_str(), "-user", "add", "olga", "-role", "operator", nullptr);
    ::_exit(127);
  }
  std::string seen;
  const auto readUntil = [&](const std::string& what) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (seen.find(what) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    return seen.find(what) != std::string::npos;
  };
  ASSERT_TRUE(readUntil("密码（")) << seen;
  ASSERT_EQ(::write(master, "night-shift-7\r", 14), 14);
  ASSERT_TRUE(readUntil("再次输入密码")) << seen;
  ASSERT_EQ(::write(master, "night-shift-7\r", 14), 14);
  EXPECT_TRUE(readUntil("已添加（操作员）")) << seen;
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(seen.find("night-shift-7"), std::string::npos) << seen;
  EXPECT_NE(testing::ReadFileText(dir.File("users.ini")).find("$argon2id$"), std::string::npos);
}

TEST(AccessParsing, CookiesBearersAndPasswords) {
  EXPECT_EQ(CookieValue("a=1; torvane_session=abc ; b=2", "torvane_session"), "abc");
  EXPECT_EQ(CookieValue("torvane_session=\"q\"", "torvane_session"), "q");
  EXPECT_EQ(CookieValue("xtorvane_session=1", "torvane_session"), "");
  EXPECT_EQ(CookieValue(";;=;torvane_session", "torvane_session"), "");
  EXPECT_EQ(BearerToken("Bearer  tv_1 "), "tv_1");
  EXPECT_EQ(BearerToken("Basic dXNlcg=="), "");
  EXPECT_NE(PasswordProblem("alice", "short"), "");
  EXPECT_NE(PasswordProblem("alice1234", "ALICE1234"), "");
  EXPECT_NE(PasswordProblem("bob", "12345678"), "");
  EXPECT_EQ(PasswordProblem("bob", "锅炉房夜班密码"), "密码至少8个字符");  // 7 characters, 21 bytes
  EXPECT_EQ(PasswordProblem("bob", "correct horse"), "");
  EXPECT_NE(AccountNameProblem("a b"), "");
  EXPECT_NE(AccountNameProblem("x]"), "");
  EXPECT_EQ(AccountNameProblem("张工"), "");
}

}  // namespace
}  // namespace torvane

namespace torvane {
namespace {

// A certificate for "localhost" and 127.0.0.1, and its key, made by openssl in `dir`.
void MakeCertificate(const std::string& dir, const std::string& name, int days) {
  const testing::ProcessResult r = testing::RunProcess(
      "/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/" + name + ".key",
                  "-out", dir + "/" + name + ".crt", "-days", std::to_string(days), "-subj", "/CN=localhost",
                  "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  ASSERT_EQ(r.status, 0) << r.err;
}

// HTTPS as curl and Python see it, with the certificate as their trust;
// the Secure cookie; -check on a wrong pair, a missing file and an expired
// certificate, one line each.
TEST(Https, CurlPythonAndTheCheck) {
  testing::TempDir dir;
  MakeCertificate(dir.path(), "site", 20);
  MakeCertificate(dir.path(), "other", 20);
  testing::HttpRig rig(dir.path());
  AccountStore accounts(dir.File("users.ini"), &rig.services.clock);
  ASSERT_EQ(accounts.AddUser({"ann", Role::kAdmin, HashPassword("admin-pass-1"), "t"}), nullptr);
  SessionTable sessions(accounts, &rig.services.clock);
  AccessControl access(accounts, sessions);
  rig.context.access = &access;
  HttpServer srv;
  srv.ctx = "/gl";
  HttpEngine engine(srv.Routes(rig.context));
  EXPECT_NE(engine.UseTls(dir.File("site.crt"), dir.File("other.key")), nullptr);
  ASSERT_EQ(engine.UseTls(dir.File("site.crt"), dir.File("site.key")), nullptr);
  ASSERT_EQ(engine.Listen("127.0.0.1:0"), nullptr);
  engine.Start();
  const std::string url = "https://localhost:" + std::to_string(engine.port()) + "/gl/";

  testing::ProcessResult curl = testing::RunProcess(
      "/usr/bin/curl", {"-sS", "-i", "--cacert", dir.File("site.crt"), "-d", "name=ann&password=admin-pass-1", url + "login"});
  ASSERT_EQ(curl.status, 0) << curl.err;
  EXPECT_NE(curl.out.find("HTTP/1.1 200"), std::string::npos) << curl.out;
  EXPECT_NE(curl.out.find("; Secure"), std::string::npos) << curl.out;
  // Without the certificate as trust, curl refuses the connection.
  EXPECT_NE(testing::RunProcess("/usr/bin/curl", {"-sS", url + "session"}).status, 0);
  testing::ProcessResult py = testing::RunProcess(
      "/usr/bin/python3",
      {"-c", "import ssl,sys,urllib.request as u\n"
             "c=ssl.create_default_context(cafile=sys.argv[1])\n"
             "r=u.urlopen(sys.argv[2],context=c)\n"
             "print(r.status, r.read().decode())",
       dir.File("site.crt"), url + "session"});
  EXPECT_EQ(py.status, 0) << py.err;
  EXPECT_NE(py.out.find("200 {\"accounts\":true"), std::string::npos) << py.out;

  // -check in a site folder: each fault of the pair one line, the key's text never shown.
  for (const char* f : {"torvane.ini", "formular.ini"}) {
    testing::WriteFileText(dir.File(f), testing::ReadFileText(testing::SourceDir() + "/demo/" + f));
  }
  struct Case {
    std::string key;
    std::vector<std::string> prefix;  // run under faketime for an expired certificate
    std::string line;
  } cases[] = {
      {"other.key", {}, "[http] tls_cert: 证书site.crt与私钥other.key不是一对"},
      {"gone.key", {}, "[http] tls_cert: 私钥文件gone.key不存在或不是文件"},
      {"site.key", {"/usr/bin/faketime", "-f", "+40d"}, "[http] tls_cert: 证书site.crt已过期（有效期至 "},
      {"site.key", {"/usr/bin/faketime", "-f", "+15d"}, "提示: 证书site.crt将于4天后过期"},
  };
  const std::string ini = testing::ReadFileText(dir.File("torvane.ini"));
  for (const Case& c : cases) {
    testing::WriteFileText(dir.File("torvane.ini"),
                           ini + "\n[http]\ntls_cert = site.crt\ntls_key = " + c.key + "\n");
    std::vector<std::string> args = c.prefix;
    args.push_back(testing::TorvaneBin());
    args.push_back("-check");
    const std::string program = args.front();
    args.erase(args.begin());
    const testing::ProcessResult r =
        testing::RunProcess(program, args, testing::ProcessOptions().Cwd(dir.path()));
    EXPECT_NE(r.out.find(c.line), std::string::npos) << c.key << "\n" << r.out;
    EXPECT_EQ(testing::CountOf(r.out, "tls_cert:"), c.line.rfind("提示", 0) == 0 ? 0u : 1u) << r.out;
    EXPECT_EQ(r.out.find("PRIVATE KEY"), std::string::npos);
  }
}

}  // namespace
}  // namespace torvane
