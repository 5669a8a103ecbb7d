// The HTTP engine in process on a loopback port, with raw sockets as the
// client: router semantics, static pages and their confinement to the page
// folder, the request limits, handlers that wait for the bus running off
// the socket threads, header values that never break a line, the interim
// reply to "Expect: 100-continue", an accept loop that runs out of
// descriptors, IPv6 clients of the control routes, the bytes of replies as
// Beast would write them, and /gl/rtd sending the table as it stands.
#include "httpd/http_engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "httpd/http_server.h"
#include "httpd/static_files.h"
#include "tqyb/tqyb.h"
#include "tx485/rtd.h"
#include "support/http_client.h"
#include "support/pty_board.h"
#include "support/http_rig.h"
#include "support/test_util.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::HttpGet;
using testing::HttpReply;
using testing::HttpRequestOnce;
using testing::RawHttpConn;

std::unique_ptr<HttpEngine> Serve(HttpRouter router, HttpLimits limits = {}) {
  auto e = std::make_unique<HttpEngine>(std::move(router), limits);
  EXPECT_EQ(e->Listen("127.0.0.1:0"), nullptr);
  e->Start();
  return e;
}

HttpHandler Says(std::string text) {
  return [text](const HttpRequest&, HttpResponse& res) { res.body = text; };
}

// A refused listen names its cause and what to do, not a guess: a port in
// use, an address that is not this computer's. (The missing privilege for a
// low port cannot be shown here: the tests may run as root.)
TEST(HttpEngine, AListenThatFailsNamesItsCause) {
  auto first = Serve(HttpRouter());
  const std::string busy = "127.0.0.1:" + std::to_string(first->port());
  const struct {
    std::string addr, cause;
  } cases[] = {
      {busy, "端口已被占用：程序是否已经启动？或用 -httpd 改用其他端口"},
      {"192.0.2.1:8080", "地址不是本机的地址：检查 -httpd 中的IP地址"},
  };
  for (const auto& c : cases) {
    HttpEngine second{HttpRouter()};
    ErrorRef err = second.Listen(c.addr);
    ASSERT_NE(err, nullptr) << c.addr;
    EXPECT_NE(err->message().find("listen tcp " + c.addr + ": bind: " + c.cause), std::string::npos)
        << err->message();
  }
}

TEST(HttpRouter, ExactSubtreeLongestMatchAnyMethodAndSlashRedirect) {
  HttpRouter r;
  r.Handle("/", Says("root"));
  r.Handle("/a/", Says("a/*"));
  r.Handle("/a/b", Says("a/b"));
  r.Handle("/a/b/c/", Says("a/b/c/*"));
  r.Handle("/gl/health/", Says("ok"));
  auto e = Serve(std::move(r));

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body_or_location;
  } cases[] = {
      {"GET", "/a/b", 200, "a/b"},           // exact
      {"GET", "/a/b/", 200, "a/*"},          // exact "/a/b" does not cover its subtree
      {"GET", "/a/bc", 200, "a/*"},          //
      {"GET", "/a/b/c/d", 200, "a/b/c/*"},   // longest subtree wins
      {"GET", "/a/%62", 200, "a/b"},         // routed on the decoded path
      {"GET", "/zzz", 200, "root"},          // unmatched: the root subtree
      {"GET", "/ab", 200, "root"},           //
      {"POST", "/a/b", 200, "a/b"},          // any method
      {"DELETE", "/a/x", 200, "a/*"},        //
      {"PATCH", "/gl/health/x", 200, "ok"},  //
      {"GET", "/gl/health", 301, "/gl/health/"},
      {"GET", "/gl/health?v=1", 301, "/gl/health/?v=1"},
      {"GET", "/a/b/c", 301, "/a/b/c/"},
      {"GET", "/a", 301, "/a/"},
  };
  for (const Case& c : cases) {
    HttpReply rep = HttpRequestOnce(e->port(), c.method, c.target);
    EXPECT_EQ(rep.status, c.status) << c.method << " " << c.target;
    if (c.status == 301) {
      EXPECT_EQ(rep.Header("location"), c.body_or_location) << c.target;
    } else {
      EXPECT_EQ(rep.body, c.body_or_location) << c.method << " " << c.target;
      EXPECT_EQ(rep.Header("content-type"), "text/plain; charset=utf-8") << c.target;
    }
  }
}

TEST(HttpRequest, FormFromQueryAndUrlEncodedBodyFirstValueWins) {
  HttpRouter r;
  r.Handle("/f", [](const HttpRequest& req, HttpResponse& res) {
    if (ErrorRef err = req.FormError()) res.body = "error:" + err->message() + "|";
    for (const char* k : {"a", "b", "c"}) {
      res.body += std::string(k) + (req.HasForm(k) ? "=" + req.FormValue(k) : "-") + ";";
    }
  });
  auto e = Serve(std::move(r));
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  EXPECT_EQ(HttpGet(e->port(), "/f?a=1&a=2&b=x+y%21%e7%82%89").body, "a=1;b=x y!炉;c-;");
  EXPECT_EQ(HttpGet(e->port(), "/f?a=&c").body, "a=;b-;c=;");
  // Query values come before the body's.
  EXPECT_EQ(HttpRequestOnce(e->port(), "POST", "/f?a=q", form, "a=body&b=%2B5").body,
            "a=q;b=+5;c-;");
  // A body of another type is not a form.
  EXPECT_EQ(HttpRequestOnce(e->port(), "POST", "/f", "Content-Type: text/plain\r\n", "a=1").body,
            "a-;b-;c-;");
  // A malformed escape is reported; the pairs around it are kept.
  std::string bad = HttpGet(e->port(), "/f?a=1&b=%zz&c=3").body;
  EXPECT_EQ(bad.rfind("error:", 0), 0u) << bad;
  EXPECT_NE(bad.find("|a=1;b-;c=3;"), std::string::npos) << bad;
}

class StaticPages : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    home_ = dir_.File("home");
    fs::create_directories(home_ + "/sub");
    fs::create_directories(home_ + "/list/inner");
    const std::pair<const char*, const char*> files[] = {
        {"gl1.htm", "<p>gl1</p>"}, {"a.css", "p{}"},          {"b.js", "var b;"},
        {"c.json", "{}"},          {"d.png", "\x89PNG"},      {"e.dat", "0123456789"},
        {"f.HTML", "<b>F</b>"},    {"sub/index.html", "idx"}, {"list/x.txt", "x"},
        {"list/a b&.txt", "y"},
    };
    for (const auto& [name, text] : files) testing::WriteFileText(home_ + "/" + name, text);
    testing::WriteFileText(dir_.File("secret.txt"), "SECRET");
    fs::create_symlink("../secret.txt", home_ + "/out");
    fs::create_symlink(dir_.path(), home_ + "/outdir");
    fs::create_symlink("a.css", home_ + "/in.css");
    // A fixed modification time for the conditional requests.
    utimbuf t{1600000000, 1600000000};
    ::utime((home_ + "/e.dat").c_str(), &t);

    srv_.home = home_;
    srv_.ctx = "/gl";
    engine_ = Serve(srv_.Routes(rig_.context));
  }
  HttpReply Get(const std::string& target, const std::string& extra = "") {
    return HttpGet(engine_->port(), target, extra);
  }

  testing::TempDir dir_;
  testing::HttpRig rig_{dir_.path()};
  std::string home_;
  HttpServer srv_;
  std::unique_ptr<HttpEngine> engine_;
};

TEST_F(StaticPages, ContentTypesIndexFilesAndListings) {
  struct Case {
    const char* path;
    const char* type;
    const char* body;
  } cases[] = {
      {"gl1.htm", "text/html; charset=utf-8", "<p>gl1</p>"},
      {"f.HTML", "text/html; charset=utf-8", "<b>F</b>"},
      {"a.css", "text/css; charset=utf-8", "p{}"},
      {"b.js", "text/javascript; charset=utf-8", "var b;"},
      {"c.json", "application/json", "{}"},
      {"d.png", "image/png", "\x89PNG"},
      {"e.dat", "application/octet-stream", "0123456789"},
      {"sub/", "text/html; charset=utf-8", "idx"},
      {"in.css", "text/css; charset=utf-8", "p{}"},  // a link that stays inside
  };
  for (const Case& c : cases) {
    HttpReply r = Get(std::string("/gl/html/") + c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.Header("content-type"), c.type) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  HttpReply folder = Get("/gl/html/sub?x=1");
  EXPECT_EQ(folder.status, 301);
  EXPECT_EQ(folder.Header("location"), "/gl/html/sub/?x=1");

  HttpReply list = Get("/gl/html/list/");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(list.body.find("<a href=\"x.txt\">x.txt</a>"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("<a href=\"inner/\">inner/</a>"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("<a href=\"a%20b%26.txt\">a b&amp;.txt</a>"), std::string::npos)
      << list.body;

  EXPECT_EQ(Get("/gl/html/missing.htm").status, 404);
}

TEST_F(StaticPages, ConditionalAndSingleRangeRequests) {
  const std::string lm = HttpDate(1600000000);
  HttpReply full = Get("/gl/html/e.dat");
  EXPECT_EQ(full.Header("last-modified"), lm);
  EXPECT_EQ(full.Header("last-modified"), "Sun, 13 Sep 2020 12:26:40 GMT");

  HttpReply same = Get("/gl/html/e.dat", "If-Modified-Since: " + lm + "\r\n");
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_FALSE(same.Has("content-length"));
  EXPECT_EQ(Get("/gl/html/e.dat", "If-Modified-Since: " + HttpDate(1700000000) + "\r\n").status,
            304);
  HttpReply older = Get("/gl/html/e.dat", "If-Modified-Since: " + HttpDate(1500000000) + "\r\n");
  EXPECT_EQ(older.status, 200);
  EXPECT_EQ(older.body, "0123456789");
  EXPECT_EQ(Get("/gl/html/e.dat", "If-Modified-Since: yesterday\r\n").status, 200);

  struct Case {
    const char* range;
    int status;
    const char* content_range;
    const char* body;
  } cases[] = {
      {"bytes=2-5", 206, "bytes 2-5/10", "2345"},
      {"bytes=7-", 206, "bytes 7-9/10", "789"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=8-100", 206, "bytes 8-9/10", "89"},
      {"bytes=-30", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=10-", 416, "bytes */10", nullptr},
      {"bytes=0-1,4-5", 200, "", "0123456789"},  // several ranges: the whole file
      {"items=0-1", 200, "", "0123456789"},
  };
  for (const Case& c : cases) {
    HttpReply r = Get("/gl/html/e.dat", std::string("Range: ") + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.Header("content-range"), c.content_range) << c.range;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.range;
    }
  }
}

TEST_F(StaticPages, NothingOutsideTheFolderIsServed) {
  const char* attempts[] = {
      "/gl/html/../secret.txt",
      "/gl/html/sub/../../secret.txt",
      "/gl/html/%2e%2e/secret.txt",
      "/gl/html/%2E%2E/secret.txt",
      "/gl/html/..%2fsecret.txt",
      "/gl/html/sub%2f..%2f..%2fsecret.txt",
      "/gl/html/sub/%2f../../secret.txt",
      "/gl/html/%2e%2e%2f%2e%2e%2f%2e%2e%2fetc/passwd",
      "/gl/html/..%5csecret.txt",
      "/gl/html/sub\\..\\..\\secret.txt",
      "/gl/html/a.css%00.png",
      "/gl/html/%00",
      "/gl/html/out",
      "/gl/html/outdir/secret.txt",
      "/gl/html/outdir/",
      "/gl/html//etc/passwd",
  };
  for (const char* a : attempts) {
    HttpReply r = Get(a);
    EXPECT_EQ(r.status, 404) << a;
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << a;
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << a;
  }
  EXPECT_EQ(Get("/gl/html/a.css").status, 200);
}

TEST(HttpLimits, OversizeHeadersAndBodiesAreRefused) {
  HttpRouter r;
  r.Handle("/", [](const HttpRequest& req, HttpResponse& res) {
    res.body = std::to_string(req.body.size());
  });
  auto e = Serve(std::move(r));  // the service's own limits
  const std::string big(8 * 1024, 'h');
  EXPECT_EQ(HttpGet(e->port(), "/", "X-Big: " + big + "\r\n").status, 431);
  EXPECT_EQ(HttpGet(e->port(), "/", "X-Fit: " + std::string(7 * 1024, 'h') + "\r\n").status, 200);

  const std::string limit(64 * 1024, 'b');
  HttpReply fits = HttpRequestOnce(e->port(), "POST", "/", "", limit);
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body, "65536");
  EXPECT_EQ(HttpRequestOnce(e->port(), "POST", "/", "", limit + "b").status, 413);
  // Announced too large: refused before the body is sent.
  RawHttpConn c(e->port());
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n");
  EXPECT_EQ(c.Read(5000ms).status, 413);
  EXPECT_TRUE(c.WaitClosed(5000ms));
}

TEST(HttpLimits, SlowRequestsAndIdleConnectionsAreCutOff) {
  HttpRouter r;
  r.Handle("/", Says("hi"));
  HttpLimits lim;
  lim.request_time = 600ms;
  lim.idle_time = 800ms;
  auto e = Serve(std::move(r), lim);

  // A header trickling in a byte every 100 ms never becomes a request.
  {
    RawHttpConn c(e->port());
    const std::string req =
        "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    const auto t0 = std::chrono::steady_clock::now();
    bool closed = false;
    for (char ch : req) {
      if (!c.Send(std::string(1, ch)) || c.WaitClosed(100ms)) {
        closed = true;
        break;
      }
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(closed || c.WaitClosed(3000ms));
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 2500ms);
  }
  // A keep-alive connection serves several requests, then closes when idle.
  {
    RawHttpConn c(e->port());
    for (int i = 0; i < 2; ++i) {
      c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(c.Read(3000ms).body, "hi");
      std::this_thread::sleep_for(400ms);  // idle, but within the idle time
    }
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.WaitClosed(5000ms));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 300ms);  // 800 ms from the last reply, 400 of them slept above
    EXPECT_LT(took, 2500ms);
  }
}

TEST(HttpLimits, ConnectionsBeyondTheMaximumAreRefused) {
  HttpRouter r;
  r.Handle("/", Says("hi"));
  HttpLimits lim;
  lim.max_connections = 4;
  auto e = Serve(std::move(r), lim);

  std::vector<std::unique_ptr<RawHttpConn>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<RawHttpConn>(e->port()));
  ASSERT_TRUE(testing::WaitFor([&] { return e->open_connections() == 4; }, 5000ms));

  RawHttpConn extra(e->port());  // accepted by the kernel, closed by the server
  extra.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got;
  EXPECT_TRUE(extra.WaitClosed(5000ms, &got));
  EXPECT_EQ(got, "");

  // The held ones are served; once one goes, a new client gets in.
  held[0]->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(held[0]->Read(3000ms).body, "hi");
  held.pop_back();
  ASSERT_TRUE(testing::WaitFor([&] { return e->open_connections() == 3; }, 5000ms));
  EXPECT_EQ(HttpGet(e->port(), "/").body, "hi");
}

TEST(HttpEngine, AWaitingHandlerDoesNotHoldUpOtherRoutes) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  HttpRouter r;
  r.Handle(
      "/gl/bpq",
      [&](const HttpRequest&, HttpResponse& res) {
        std::unique_lock<std::mutex> lock(mu);
        ++inside;
        cv.notify_all();
        cv.wait_for(lock, 20s, [&] { return release; });
        res.body = "done";
      },
      true);
  r.Handle("/gl/health/", Says("ok"));
  HttpLimits lim;
  lim.io_threads = 1;  // one socket thread: a handler blocking it would stop everything
  lim.blocking_threads = 2;
  auto e = Serve(std::move(r), lim);

  std::vector<std::thread> slow;
  std::vector<HttpReply> slow_replies(2);
  for (int i = 0; i < 2; ++i) {
    slow.emplace_back([&, i] { slow_replies[i] = HttpGet(e->port(), "/gl/bpq"); });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return inside == 2; }));
  }
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(HttpGet(e->port(), "/gl/health/").body, "ok");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : slow) t.join();
  for (const HttpReply& rep : slow_replies) EXPECT_EQ(rep.body, "done");
}

// Long file reads (trends, events) have a pool of their own: however many
// wait, a bus command still gets a thread at once.
TEST(HttpEngine, FileReadsNeverHoldUpBusCommands) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  HttpRouter r;
  r.HandleFiles("/gl/history", [&](const HttpRequest&, HttpResponse& res) {
    std::unique_lock<std::mutex> lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait_for(lock, 20s, [&] { return release; });
    res.body = "series";
  });
  r.Handle("/gl/bpq", Says("done"), true);
  HttpLimits lim;
  lim.io_threads = 1;
  lim.blocking_threads = 1;
  lim.file_threads = 2;
  auto e = Serve(std::move(r), lim);

  // Two reads take the file pool, two more wait for it.
  std::vector<std::thread> reads;
  std::vector<HttpReply> read_replies(4);
  for (int i = 0; i < 4; ++i) {
    reads.emplace_back([&, i] { read_replies[i] = HttpGet(e->port(), "/gl/history"); });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return inside == 2; }));
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(HttpGet(e->port(), "/gl/bpq").body, "done");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : reads) t.join();
  for (const HttpReply& rep : read_replies) EXPECT_EQ(rep.body, "series");
}

// Whatever a header value quotes (a stored report time, a request's path, a
// handler's text), a line break or NUL never ends the line on the wire, so
// no header can be added through it.
TEST(HttpHeaders, LineBreaksAndNulNeverReachTheWire) {
  HttpServer srv;
  srv.ctx = "/gl";
  testing::TempDir dir;
  testing::HttpRig rig(dir.path());
  HttpRouter r = srv.Routes(rig.context);
  r.Handle("/gl/set", [](const HttpRequest& req, HttpResponse& res) {
    res.Set("X-Echo", req.FormValue("v"));
    res.body = "set";
  });
  r.Handle("/gl/raw", [](const HttpRequest&, HttpResponse& res) {
    res.headers.emplace_back("X-Raw", "a\r\nSet-Cookie: d=4");
  });
  r.Handle("/gl/go", [](const HttpRequest& req, HttpResponse& res) {
    res.Redirect(req.FormValue("to"));
  });
  auto e = Serve(std::move(r));
  rig.weather.Store("2019-10-26 08:30:05\r\nSet-Cookie: a=1", R"({"reporttime":"x"})");

  HttpReply w = HttpGet(e->port(), "/gl/weather");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Header("last-modified"), "2019-10-26 08:30:05  Set-Cookie: a=1");
  EXPECT_FALSE(w.Has("set-cookie"));
  EXPECT_EQ(w.body, R"({"reporttime":"x"})");

  struct Case {
    const char* value;  // percent-encoded query value
    const char* sent;
  } cases[] = {
      {"a%0d%0aSet-Cookie:%20b=2", "a  Set-Cookie: b=2"},
      {"a%0aSet-Cookie:%20b=2", "a Set-Cookie: b=2"},
      {"a%0dSet-Cookie:%20b=2", "a Set-Cookie: b=2"},
      {"a%00b", "a b"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    HttpReply rep = HttpGet(e->port(), std::string("/gl/set?v=") + c.value);
    EXPECT_EQ(rep.status, 200) << c.value;
    EXPECT_EQ(rep.Header("x-echo"), c.sent) << c.value;
    EXPECT_FALSE(rep.Has("set-cookie")) << c.value;
    EXPECT_EQ(rep.body, "set") << c.value;
  }

  // Also a value a handler added without Set.
  HttpReply raw = HttpGet(e->port(), "/gl/raw");
  EXPECT_EQ(raw.Header("x-raw"), "a  Set-Cookie: d=4");
  EXPECT_FALSE(raw.Has("set-cookie"));

  // A redirect to a decoded text escapes the line break again.
  HttpReply moved = HttpGet(e->port(), "/gl/go?to=/x%0d%0aSet-Cookie:%20c=3");
  EXPECT_EQ(moved.status, 301);
  EXPECT_FALSE(moved.Has("set-cookie"));
  EXPECT_EQ(moved.Header("location"), "/x%0D%0ASet-Cookie: c=3");
}

// A client that asks for "100 Continue" gets it before it sends the body;
// one whose body is too large gets the refusal instead; a request without a
// body, or an HTTP/1.0 one, gets no interim reply.
TEST(HttpEngine, ExpectContinueGetsTheInterimReplyBeforeTheBody) {
  HttpRouter r;
  r.Handle("/", [](const HttpRequest& req, HttpResponse& res) {
    res.body = req.method + ":" + req.FormValue("a");
  });
  auto e = Serve(std::move(r));
  {
    RawHttpConn c(e->port());
    ASSERT_TRUE(c.Send("POST /?a=q HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                       "Content-Type: application/x-www-form-urlencoded\r\n"
                       "Content-Length: 3\r\n\r\n"));
    HttpReply interim = c.Read(5000ms);
    EXPECT_EQ(interim.status, 100);
    ASSERT_TRUE(c.Send("a=b"));
    HttpReply final = c.Read(5000ms);
    EXPECT_EQ(final.status, 200);
    EXPECT_EQ(final.body, "POST:q");
    // The connection stays usable.
    c.Send("GET /?a=2 HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\n\r\n");
    HttpReply next = c.Read(5000ms);
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "GET:2");
  }
  {
    RawHttpConn c(e->port());
    c.Send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
           "Content-Length: 1000000\r\n\r\n");
    EXPECT_EQ(c.Read(5000ms).status, 413);
    EXPECT_TRUE(c.WaitClosed(5000ms));
  }
  {
    RawHttpConn c(e->port());
    c.Send("POST /?a=1 HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    std::string got;
    EXPECT_FALSE(c.WaitClosed(300ms, &got));
    EXPECT_EQ(got, "");
    c.Send("b=c");
    HttpReply rep = c.Read(5000ms);
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(rep.body, "POST:1");
  }
}

// CPU time (user and system) the process `pid` has used so far, in seconds.
double CpuSeconds(pid_t pid) {
  const std::string stat = testing::ReadFileText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> f;
  size_t pos = close + 2;
  while (pos < stat.size()) {
    size_t sp = stat.find(' ', pos);
    f.push_back(stat.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos));
    if (sp == std::string::npos) break;
    pos = sp + 1;
  }
  // Fields 14 and 15 of the file; f[0] is field 3.
  if (f.size() < 13) return -1;
  return static_cast<double>(std::stoll(f[11]) + std::stoll(f[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Leaves exactly `room` descriptors free under the soft limit.
bool LeaveRoomForDescriptors(int room) {
  int highest = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* ent = ::readdir(d)) highest = std::max(highest, std::atoi(ent->d_name));
    ::closedir(d);
  }
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = static_cast<rlim_t>(highest + 1);
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
  }  // the gaps below the limit are filled
  rl.rlim_cur += static_cast<rlim_t>(room);
  return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// With no descriptor left, accept fails while a client waits in the kernel's
// queue: the engine must not retry at once (both socket threads would spin),
// it keeps serving the connections it has, and takes the waiting client as
// soon as a descriptor is free again. The engine runs in a child process of
// its own with a lowered descriptor limit.
TEST(HttpEngine, OutOfDescriptorsTheAcceptLoopPausesAndServesOpenConnections) {
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    HttpRouter r;
    r.Handle("/", Says("hi"));
    HttpEngine engine(std::move(r));
    int port = -1;
    if (engine.Listen("127.0.0.1:0") == nullptr) {
      engine.Start();
      port = LeaveRoomForDescriptors(2) ? engine.port() : -1;
    }
    (void)!::write(pipefd[1], &port, sizeof port);
    for (;;) ::pause();  // until the test kills it
  }
  ::close(pipefd[1]);
  struct Child {
    pid_t pid;
    ~Child() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } child{pid};
  int port = -1;
  ASSERT_EQ(::read(pipefd[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(pipefd[0]);
  ASSERT_GT(port, 0);

  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<RawHttpConn>> open;
  for (int i = 0; i < 2; ++i) {
    open.push_back(std::make_unique<RawHttpConn>(port));
    ASSERT_TRUE(open.back()->Send(get));
    EXPECT_EQ(open.back()->Read(5000ms).body, "hi") << i;
  }
  // The third waits in the kernel's queue: the server has no descriptor for it.
  RawHttpConn waiting(port);
  ASSERT_TRUE(waiting.connected());
  waiting.Send(get);
  std::string got;
  EXPECT_FALSE(waiting.WaitClosed(300ms, &got));
  EXPECT_EQ(got, "");

  const double before = CpuSeconds(pid);
  std::this_thread::sleep_for(1s);
  const double used = CpuSeconds(pid) - before;
  EXPECT_GE(before, 0);
  EXPECT_LT(used, 0.25) << "the accept loop spins";

  for (auto& c : open) {
    ASSERT_TRUE(c->Send(get));
    EXPECT_EQ(c->Read(5000ms).body, "hi");
  }
  open.pop_back();  // a descriptor comes free: the waiting client is taken
  EXPECT_EQ(waiting.Read(5000ms).body, "hi");
}

// The control routes over IPv6: the client's address is taken from the
// socket, and ::1 counts as 127.0.0.1 does, in the allow-list and for the
// Host; a refusal names the address.
TEST(HttpAccess, IpV6LoopbackClientsAreLoopback) {
  HttpServer srv;
  srv.ctx = "/gl";
  srv.BuildAllowList("");
  srv.BuildSiteLists("", "", "");
  testing::TempDir dir;
  testing::HttpRig rig(dir.path());
  auto e = std::make_unique<HttpEngine>(srv.Routes(rig.context));
  ASSERT_EQ(e->Listen("[::1]:0"), nullptr);
  e->Start();
  const std::string port = std::to_string(e->port());
  struct Case {
    const char* host;
    int status;
  } cases[] = {
      {"[::1]", 400},
      {"[::1]:80", 400},
      {"localhost", 400},
      {"127.0.0.1", 400},
      {"[0:0::1]", 400},
      {"[2001:db8::5]", 400},
      {"evil.example", 403},
  };
  for (const Case& c : cases) {
    HttpReply rep = HttpRequestOnce(e->port(), "GET", "/gl/bpq?gl=l7&sb=x&dz=qd", "", "", "::1",
                                    c.host);
    EXPECT_EQ(rep.status, c.status) << c.host;
    EXPECT_EQ(rep.body, c.status == 400 ? "锅炉代码错误：l7"
                                        : "您的IP【::1】未授权此操作，请联系管理员")
        << c.host;
  }
  EXPECT_TRUE(srv.IsAllow("::1", "::1"));
  EXPECT_TRUE(srv.IsAllow("localhost", "0:0:0:0:0:0:0:1"));
  EXPECT_FALSE(srv.IsAllow("::1", "::1:2")) << "a text prefix of ::1 is not loopback";
  EXPECT_FALSE(srv.IsAllow("::1", "2001:db8::1"));
  srv.BuildAllowList("2001:db8:");
  EXPECT_TRUE(srv.IsAllow("::1", "2001:db8::1"));
}

// The engine writes its replies itself: every byte as Beast's serializer
// would write the same reply, for each kind of request (HTTP/1.1 and 1.0,
// kept alive or not, HEAD), pipelined on one connection where it is kept.
std::string BeastReply(const HttpResponse& r, unsigned version, bool keep_alive, bool head) {
  namespace http = boost::beast::http;
  http::response<http::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(r.status));
  for (const auto& [k, v] : r.headers) res.set(k, SafeHeaderValue(v));
  if (!r.Has("Content-Type") && r.status != 304) {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
  }
  if (!head) res.body() = r.Body();
  res.keep_alive(keep_alive);
  // Where Beast differs from RFC 9110: a 1xx or 204 reply carries no
  // Content-Length, a 304 only the one its handler gives.
  const bool lengthless = r.status / 100 == 1 || r.status == 204;
  if (lengthless || (r.status == 304 && !r.Has("Content-Length"))) {
    res.erase(http::field::content_length);
  } else if (r.Has("Content-Length")) {
  } else if (head) {
    res.content_length(r.Body().size());
  } else {
    res.prepare_payload();
  }
  std::ostringstream out;
  out << res;
  return out.str();
}

TEST(HttpResponses, BytesAreThoseBeastWouldWrite) {
  std::vector<HttpResponse> cases(11);
  cases[0].body = "hi";
  cases[1].Set("Content-Type", "application/json");
  cases[1].Set("Access-Control-Allow-Origin", "*");
  cases[1].sharedBody = std::make_shared<const std::string>(R"({"k":1})");
  cases[2].status = 404;
  cases[2].body = "404 page not found\n";
  cases[3].headers = {{"X-A", "1"}, {"x-b", "2"}, {"x-a", "3"}};  // the last X-A counts
  cases[4].headers = {{"X-V", " \ta b\t "}, {"X-W", "a\r\nb\0c"}, {"X-E", ""}};
  cases[5].status = 304;
  cases[5].Set("ETag", "\"e\"");
  cases[6].status = 204;
  cases[7].Set("Content-Length", "3");
  cases[7].body = "abc";
  cases[8].Redirect("/gl/html/?a=1");
  cases[9].status = 304;  // with the length of the 200 it stands for
  cases[9].Set("Content-Length", "10");
  cases[10].status = 204;  // a length given by mistake is left out
  cases[10].Set("Content-Length", "3");
  HttpRouter r;
  for (size_t i = 0; i < cases.size(); ++i) {
    r.Handle("/c" + std::to_string(i),
             [res = cases[i]](const HttpRequest&, HttpResponse& out) { out = res; });
  }
  HttpLimits lim;
  lim.idle_time = 300ms;  // kept-alive connections end soon after the last reply
  auto e = Serve(std::move(r), lim);

  struct Kind {
    const char* method;
    const char* version;
    const char* extra;  // header lines
    bool keep_alive;
  } kinds[] = {
      {"GET", "HTTP/1.1", "", true},
      {"HEAD", "HTTP/1.1", "", true},
      {"GET", "HTTP/1.0", "Connection: keep-alive\r\n", true},
      {"GET", "HTTP/1.1", "Connection: close\r\n", false},
      {"GET", "HTTP/1.0", "", false},
      {"HEAD", "HTTP/1.0", "", false},
  };
  for (const Kind& k : kinds) {
    const unsigned version = std::string(k.version) == "HTTP/1.1" ? 11 : 10;
    const bool head = std::string(k.method) == "HEAD";
    std::string sent, expected;
    for (size_t i = 0; i < cases.size(); ++i) {
      sent += std::string(k.method) + " /c" + std::to_string(i) + " " + k.version +
              "\r\nHost: x\r\n" + k.extra + "\r\n";
      expected += BeastReply(cases[i], version, k.keep_alive, head);
      if (k.keep_alive && i + 1 < cases.size()) continue;
      RawHttpConn c(e->port());
      ASSERT_TRUE(c.Send(sent));
      std::string got;
      EXPECT_TRUE(c.WaitClosed(5000ms, &got));
      EXPECT_EQ(got, expected) << k.method << " " << k.version << " " << k.extra << "case " << i;
      sent.clear();
      expected.clear();
    }
  }
}

// /gl/events takes unix seconds up to the end of 2200 (the last year an
// RFC 3339 time may name); a later one is refused, never wrapped round.
TEST(HttpResponses, EventTimesOutOfRangeAreRefused) {
  HttpServer srv;
  srv.ctx = "/gl";
  testing::TempDir dir;
  testing::HttpRig rig(dir.path());
  rig.events.Append({"", "cmd", "redis", "l1_sb1", "start", "", "accepted"});
  auto e = Serve(srv.Routes(rig.context));
  const struct {
    const char* query;
    int status;
    size_t records;
  } cases[] = {
      {"", 200, 1},
      {"?from=0&to=7289654399", 200, 1},
      {"?from=0&to=7289654400", 400, 0},
      {"?from=0&to=9300000000", 400, 0},
      {"?from=999999999999", 400, 0},
      {"?from=1900-01-01T00:00:00Z&to=2200-12-31T23:59:59Z&limit=5", 200, 1},
  };
  for (const auto& c : cases) {
    HttpReply rep = HttpGet(e->port(), std::string("/gl/events") + c.query);
    EXPECT_EQ(rep.status, c.status) << c.query << " " << rep.body;
    if (c.status == 400) {
      EXPECT_EQ(rep.body, "时间参数错误") << c.query;
    } else {
      EXPECT_EQ(nlohmann::json::parse(rep.body, nullptr, false).size(), c.records) << c.query;
    }
  }
}

// Alive with a log that cannot be written: "ok", then the log's problem, as
// long as it lasts.
TEST(HttpResponses, HealthNamesTheLogsThatCannotBeWritten) {
  HttpServer srv;
  srv.ctx = "/gl";
  testing::TempDir dir;
  testing::HttpRig rig(dir.path());
  std::vector<std::string> problems = {"logs/tx.log: Permission denied"};
  std::mutex mu;
  rig.context.logProblems = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return problems;
  };
  auto e = Serve(srv.Routes(rig.context));
  HttpReply rep = HttpGet(e->port(), "/gl/health/");
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, "ok\n日志无法写入: logs/tx.log: Permission denied");
  {
    std::lock_guard<std::mutex> lock(mu);
    problems.clear();
  }
  EXPECT_EQ(HttpGet(e->port(), "/gl/health/").body, "ok");
}

// /gl/rtd sends the table's one rendering: the table's JSON as it stands,
// the rendering of the moment after each change.
TEST(HttpResponses, RtdIsTheTableAsItStands) {
  HttpServer srv;
  srv.ctx = "/gl";
  testing::TempDir dir;
  testing::HttpRig rig(dir.path());
  Rtd& gl_rtds = rig.services.rtd;  // the table the routes serve
  auto e = Serve(srv.Routes(rig.context));
  gl_rtds.Set("l1_rtd_probe", 1);
  for (int v : {1, 2, 2, 3}) {
    gl_rtds.Set("l1_rtd_probe", v);
    HttpReply rep = HttpGet(e->port(), "/gl/rtd");
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(rep.body, gl_rtds.StringJson());
    EXPECT_NE(rep.body.find("\"l1_rtd_probe\":" + std::to_string(v)), std::string::npos) << rep.body;
    EXPECT_EQ(rep.Header("content-type"), "application/json");
    EXPECT_EQ(rep.Header("access-control-allow-origin"), "*");
    EXPECT_EQ(rep.Header("content-length"), std::to_string(rep.body.size()));
  }
}

}  // namespace
}  // namespace torvane
