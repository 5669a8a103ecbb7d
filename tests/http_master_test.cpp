// The HTTP face of master mode end to end: the real binary on a free loopback
// port, polling the real simulator over a pty pair, with a real redis-server.
// Routes, redirects, health and dump; the allow-list (a client bound to
// 127.0.0.2 is a loopback address, but not "127.0.0.1"); drive control with
// its reply lines, its drive-control log and the frames the board receives;
// the raw-frame console; pages of other sites and rebound host names kept
// away from drive control and the console.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "funcs/crc.h"
#include "support/master_plant.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequestOnce;
using testing::MasterPlant;
using testing::ReadFileText;
using testing::WaitFor;

const char* const kDenied = "您的IP【127.0.0.2】未授权此操作，请联系管理员";

class HttpMaster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The demo's boilers, an allow-list entry for 127.0.0.3 only, one more
    // page origin and one more host name.
    std::string ini = ReadFileText(testing::SourceDir() + "/demo/torvane.ini") +
                      "\n[http]\nauth = 127.0.0.3 , 10.9.\n"
                      "origins = http://SCADA.example:8080/ , https://ops.example\n"
                      "hosts = boiler-room.example\n";
    plant_ = new MasterPlant(ini);
    ready_ = plant_->WaitReady({"l1_yx_ztw", "l2_yx_ztw", "l1_yl"});
  }
  static void TearDownTestSuite() {
    delete plant_;
    plant_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ready_) << plant_->Diagnostics(); }

  static HttpReply Get(const std::string& target, const std::string& local_ip = "",
                       const std::string& host = "127.0.0.1") {
    return plant_->Get(target, local_ip, host);
  }
  // Drive-control records added since `before` records.
  static std::vector<std::string> NewRecords(size_t before) {
    std::vector<std::string> all = plant_->PlRecords();
    return std::vector<std::string>(all.begin() + static_cast<long>(std::min(before, all.size())),
                                    all.end());
  }

  static MasterPlant* plant_;
  static bool ready_;
};
MasterPlant* HttpMaster::plant_ = nullptr;
bool HttpMaster::ready_ = false;

// The built-in page's views and the boiler list it is built from: a page for
// each boiler the site has, 404 with a link back for one it has not, the
// shift log sheet and its refusals.
TEST_F(HttpMaster, BoilerPagesBoilerListAndShiftLogSheet) {
  for (const char* path : {"/gl/html/gl2.htm", "/gl/html/overview.htm", "/gl/html/report.htm"}) {
    HttpReply r = Get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_NE(r.body.find("/*! https://github.com/leeoniya/uPlot"), std::string::npos) << path;
  }
  for (const char* path : {"/gl/html/gl3.htm", "/gl/html/gl0.htm", "/gl/html/gl257.htm"}) {
    HttpReply r = Get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_NE(r.body.find("<a href=\"/gl/html/overview.htm\">"), std::string::npos) << r.body;
  }
  const nlohmann::json meta = nlohmann::json::parse(Get("/gl/meta").body);
  EXPECT_EQ(meta["boilers"].dump(), R"([{"addr":1,"code":"l1","drives":["xhb1","xhb2","gfj"]},)"
                                    R"({"addr":2,"code":"l2","drives":["xhb1","xhb2","gfj"]}])");
  EXPECT_EQ(meta["shifts"].dump(), R"(["08:00","16:00","00:00"])");
  EXPECT_EQ(meta["l1_yl"]["unit"], "kPa");  // the labels stay where they were

  for (const auto& [query, why] :
       {std::pair{"date=2026-02-30", "日期应为 YYYY-MM-DD：2026-02-30"},
        std::pair{"shift=4", "班次应为1到3：4"}, std::pair{"days=40", "天数应为1到31：40"},
        std::pair{"shift=x", "参数无效:shift"}}) {
    HttpReply r = Get(std::string("/gl/report?") + query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_NE(r.body.find(why), std::string::npos) << query << ": " << r.body;
  }
  const nlohmann::json today = nlohmann::json::parse(Get("/gl/report").body);
  EXPECT_EQ(today["hours"].size(), 24u);
  EXPECT_EQ(today["boilers"].size(), 2u);
  HttpReply csv = Get("/gl/report?date=2026-12-15&shift=1&format=csv");
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.Header("content-type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.Header("content-disposition"), "attachment; filename=\"report-2026-12-15-1.csv\"");
  EXPECT_EQ(csv.body.rfind("\xEF\xBB\xBF运行记录,2026-12-15 第1班 08:00–16:00,", 0), 0u)
      << csv.body;
}

TEST_F(HttpMaster, RedirectsHealthDumpPagesAndData) {
  for (const char* path : {"/", "/favicon.ico", "/gl/none", "/gl/rtd1245", "/gl", "/gl/bpq/x"}) {
    HttpReply r = Get(path);
    EXPECT_EQ(r.status, 301) << path;
    EXPECT_EQ(r.Header("location"), "/gl/html/gl1.htm") << path;
  }
  HttpReply page = Get("/gl/html/gl1.htm");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, "<p>gl1</p>");
  EXPECT_EQ(Get("/gl/html/../torvane.ini").status, 404);
  EXPECT_EQ(Get("/gl/html/%2e%2e/torvane.ini").status, 404);

  HttpReply bare = Get("/gl/health");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.Header("location"), "/gl/health/");
  for (const char* path : {"/gl/health/", "/gl/health/time/", "/gl/health/x/y"}) {
    HttpReply r = Get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "ok") << path;
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8") << path;
  }
  const std::string now = Get("/gl/health/time").body;
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
      << now;
  const std::string unix_s = Get("/gl/health/time/unix").body;
  ASSERT_TRUE(std::regex_match(unix_s, std::regex(R"(\d+)"))) << unix_s;
  EXPECT_NEAR(static_cast<double>(std::stoll(unix_s)), static_cast<double>(std::time(nullptr)),
              5.0);

  HttpReply hello = HttpRequestOnce(
      plant_->http_port(), "POST", "/gl/hello?a=1&b=x+y&a=2",
      "X-Test: v1\r\nCookie: c1=v1; c2=v2\r\nContent-Type: application/x-www-form-urlencoded\r\n",
      "f=%E7%82%89");
  EXPECT_EQ(hello.status, 200);
  const std::string& b = hello.body;
  EXPECT_EQ(b.rfind("POST /gl/hello?a=1&b=x+y&a=2\n---------Header----------\n", 0), 0u) << b;
  EXPECT_NE(b.find("\n\tX-Test=[v1]\n"), std::string::npos) << b;
  EXPECT_NE(b.find("\n\tContent-Length=[11]\n"), std::string::npos) << b;
  EXPECT_EQ(b.find("Host"), std::string::npos) << b;
  EXPECT_NE(b.find("\n---------Cookies----------\n\tc1=v1\tc1=v1\n\tc2=v2\tc2=v2\n\n"
                   "---------Form----------\n"),
            std::string::npos)
      << b;
  for (const char* field : {"\ta=[1 2]\n", "\tb=[x y]\n", "\tf=[炉]\n"}) {
    EXPECT_NE(b.find(field), std::string::npos) << field << b;
  }
  // A malformed form ends the dump with the failure's line.
  const std::string bad = Get("/gl/hello?a=%zz").body;
  const std::string tail = "---------Form----------\n";
  ASSERT_NE(bad.find(tail), std::string::npos) << bad;
  const std::string after = bad.substr(bad.find(tail) + tail.size());
  EXPECT_FALSE(after.empty());
  EXPECT_EQ(after.find('\n'), after.size() - 1) << after;

  for (const char* path : {"/gl/rtd", "/gl/gl_settings"}) {
    HttpReply r = Get(path, "127.0.0.2");  // the data routes answer everybody
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.Header("content-type"), "application/json") << path;
    EXPECT_EQ(r.Header("access-control-allow-origin"), "*") << path;
    nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.body;
    EXPECT_TRUE(j.contains("l1_yl")) << path;
  }

  HttpReply weather = Get("/gl/weather");
  EXPECT_EQ(weather.status, 200);
  EXPECT_EQ(weather.body, "");
  EXPECT_FALSE(weather.Has("last-modified"));
  EXPECT_EQ(weather.Header("content-type"), "application/json");
  EXPECT_EQ(weather.Header("access-control-allow-origin"), "*");
}

TEST_F(HttpMaster, AllowListGuardsDriveControlAndTheConsole) {
  const size_t before = plant_->PlRecords().size();
  // 127.0.0.2 is not "127.0.0.1": neither rule 1 nor the built-in entries admit it.
  for (const char* target : {"/gl/bpq?gl=l1&sb=xhb1&dz=qd", "/gl/tx?cmd=01ee"}) {
    for (const char* host : {"127.0.0.1", "localhost", "127.0.0.2"}) {
      HttpReply r = Get(target, "127.0.0.2", host);
      EXPECT_EQ(r.status, 403) << target << " " << host;
      EXPECT_EQ(r.body, kDenied) << target;
      EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
    }
  }
  // Loopback under any Host: allowed through the entry "127.0.0.1"; the INI's
  // entry admits 127.0.0.3. An unknown boiler shows the request got through.
  for (const auto& [ip, host] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1", "localhost"}, {"127.0.0.1", "192.0.2.5"}, {"127.0.0.3", "127.0.0.1"}}) {
    HttpReply r = Get("/gl/bpq?gl=l7&sb=xhb1&dz=qd", ip, host);
    EXPECT_EQ(r.status, 400) << ip << " " << host;
    EXPECT_EQ(r.body, "锅炉代码错误：l7") << ip;
  }
  HttpReply tx = Get("/gl/tx?cmd=01ef", "127.0.0.3");
  EXPECT_EQ(tx.status, 200);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(NewRecords(before), std::vector<std::string>{});
  const std::string txlog = plant_->TxLog();
  EXPECT_EQ(txlog.find("COM3:01ee"), std::string::npos) << "a denied frame reached the bus";
  EXPECT_NE(txlog.find("COM3:01ef"), std::string::npos);
}

TEST_F(HttpMaster, DriveControlRepliesLogsAndFrames) {
  const size_t before = plant_->PlRecords().size();
  const std::string q = "/gl/bpq?gl=l1&sb=xhb1&dz=";
  struct Step {
    std::string target;
    int status;
    std::string body;
  };
  auto run = [&](const Step& s) {
    HttpReply r = Get(s.target);
    EXPECT_EQ(r.status, s.status) << s.target;
    EXPECT_EQ(r.body, s.body) << s.target;
    EXPECT_EQ(r.Header("access-control-allow-origin"), "*") << s.target;
  };

  run({q + "qd", 200, "starting l1 xhb1\nok"});
  // Again within a second: refused, the reason as one more line, still 200.
  run({q + "qd", 200, "starting l1 xhb1\n启停过于频繁，请稍后再试\n"});
  std::this_thread::sleep_for(1100ms);
  run({q + "tz", 200, "stoping l1 xhb1\n"});
  run({"/gl/bpq?gl=l1&sb=sb9&dz=tz", 200, "stoping l1 sb9\n无此设备:sb9\n"});
  run({q + "chg&sxpln=500&sdpln=455", 200, "sdpl 455\nsxpl 500\n"});
  run({q + "chg&sdpln=460&xxpln=x&sxpln=480", 200, "sdpl 460\n频率值错误"});
  run({q + "chg&sdpln=abc&sxpln=480", 400, "频率值错误"});
  run({q + "chg&xxpln=%2B250&sdpln=", 200, "xxpl 250\n"});
  run({q + "chg", 200, ""});
  run({q + "QD", 400, "未知操作:QD"});
  run({"/gl/bpq?gl=l1&sb=xhb1", 400, "参数缺失"});
  run({"/gl/bpq?gl=&sb=xhb1&dz=qd", 400, "参数缺失"});
  run({"/gl/bpq?gl=l1&sb=&dz=qd", 400, "参数缺失"});
  run({"/gl/bpq?gl=L1&sb=xhb1&dz=qd", 400, "锅炉代码错误：L1"});
  // A form body works like the query; for a repeated name the first counts.
  HttpReply post = HttpRequestOnce(plant_->http_port(), "POST", "/gl/bpq?gl=l2",
                                   "Content-Type: application/x-www-form-urlencoded\r\n",
                                   "gl=l1&sb=gfj&dz=chg&sdpln=300&sdpln=400");
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, "sdpl 300\n");
  // Parameters over the limit: refused whole, nothing carried out or recorded.
  HttpReply big = HttpRequestOnce(plant_->http_port(), "POST", "/gl/bpq",
                                  "Content-Type: application/x-www-form-urlencoded\r\n",
                                  "gl=l1&sb=gfj&dz=chg&sdpln=310&sb=" + std::string(5000, 'x'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body,
            "参数过长（5033 字节，上限 4096 字节），未执行 / parameters too long, not carried out");

  // Only accepted starts and stops are records: the refused start and the
  // stop of a drive that does not exist are not.
  EXPECT_EQ(NewRecords(before), (std::vector<std::string>{
                                    "l1,xhb1,start",
                                    "l1,xhb1,stop",
                                    "l1,xhb1,sdpl,455",
                                    "l1,xhb1,sxpl,500",
                                    "l1,xhb1,sdpl,460",
                                    "l1,xhb1,xxpl,250",
                                    "l2,gfj,sdpl,300",
                                }))
      << plant_->PlCsv();

  // What reached the board: one start (the refused one sent nothing), one
  // stop, the set frequencies and the limits.
  const std::string sim = plant_->SimOut();
  EXPECT_NE(sim.find("启停:00000000 -> 10000000"), std::string::npos) << sim;
  EXPECT_NE(sim.find("启停:10000000 -> 00000000"), std::string::npos) << sim;
  const std::string tx = plant_->TxLog();
  const std::regex startstop("COM3:0137");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(tx.begin(), tx.end(), startstop), std::sregex_iterator()),
      2)
      << tx;
  for (const char* change : {"频率变更:sdpl:30  0 -> 45", "频率变更:sdpl:30  45 -> 46",
                             "频率变更:sdpl:32  0 -> 30", "-> 50\n", "-> 25\n"}) {
    EXPECT_NE(sim.find(change), std::string::npos) << change << "\n" << sim;
  }
}

TEST_F(HttpMaster, RawFrameConsole) {
  // The fixed read of block 0x40 for board 1, with its CRC.
  uint8_t frame[6] = {0x01, 0x40, 0x00, 0x00, 0, 0};
  SetCrc16(frame);
  const std::string crc = fmt::format("{:02x}{:02x}", frame[4], frame[5]);
  const std::string crc_upper = fmt::format("{:02X}{:02X}", frame[4], frame[5]);

  HttpReply plain = Get("/gl/tx?cmd=0140");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.Header("content-type"), "application/json");
  EXPECT_EQ(plain.Header("access-control-allow-origin"), "*");
  EXPECT_EQ(plain.body, R"({"errcode":0,"exp":0,"len":0,"req":"0140","res":""})");

  const std::regex answered(
      R"re(\{"errcode":0,"exp":23,"len":23,"req":"([0-9A-Fa-f]+)","res":"01[0-9a-f]{44}"\})re");
  for (const std::string& target : std::vector<std::string>{
           "/gl/tx?cmd=01400000&crc=t&len=23", "/gl/tx?cmd=01400000&crc=T&len=23",
           "/gl/tx?cmd=01400000&crc=16&len=23", "/gl/tx?cmd=01400000" + crc_upper + "&len=23",
           "/gl/tx?cmd=01400000" + crc + "&crc=x&len=23"}) {
    HttpReply r = Get(target);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.body, m, answered)) << target << "\n" << r.body;
    const std::string cmd = target.substr(11, target.find('&') - 11);
    EXPECT_EQ(m[1].str(), cmd) << target;  // as received, without added CRC bytes
  }
  EXPECT_NE(plant_->TxLog().find("COM3:01400000" + crc + "=0103"), std::string::npos);

  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/gl/tx?cmd=0140&len=x", 200, R"({"errcode":0,"exp":0,"len":0,"req":"0140","res":""})"},
      {"/gl/tx?cmd=0140&len=-5", 200, R"({"errcode":0,"exp":0,"len":0,"req":"0140","res":""})"},
      {"/gl/tx?cmd=0140&len=300", 400, "参数无效:len"},
      {"/gl/tx?len=2", 400, "参数无效:cmd"},
      {"/gl/tx?cmd=&len=2", 400, "参数无效:cmd"},
      {"/gl/tx?cmd=014", 400, "参数无效:cmd014"},
      {"/gl/tx?cmd=01zz", 400, "参数无效:cmd01zz"},
      {"/gl/tx?cmd=01+4", 400, "参数无效:cmd01 4"},
  };
  for (const Case& c : cases) {
    HttpReply r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // Nothing more than the board sends: "len" caps what is waited for.
  HttpReply cap = Get("/gl/tx?cmd=01400000&crc=t&len=256");
  EXPECT_NE(cap.body.find(R"("exp":256,"len":23,)"), std::string::npos) << cap.body;
}

// A browser on the boiler-room PC runs pages of any site: their requests to
// drive control and the console come from an allowed address, so the
// request's own headers decide. Other sites' pages (by Origin or
// Sec-Fetch-Site) and host names rebound to this computer are refused with
// the allow-list's message; scripts without those headers, the service's
// own pages and the listed origins and hosts pass. Read-only routes answer
// every origin as before.
TEST_F(HttpMaster, PagesOfOtherSitesCannotControlDrives) {
  const int port = plant_->http_port();
  const std::string self = "127.0.0.1:" + std::to_string(port);
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  const std::string own_name = name;
  const std::string refused = "您的IP【127.0.0.1】未授权此操作，请联系管理员";
  struct Case {
    std::string host;
    std::string headers;
    int status;  // 400: the request got through to the boiler lookup
    // Access-Control-Allow-Origin: "*" without an Origin, as before; an
    // admitted page's own origin; none for a refused page.
    std::string acao;
  } cases[] = {
      {"127.0.0.1", "", 400, "*"},
      {self, "Origin: http://" + self + "\r\n", 400, "http://" + self},
      {self, "Origin: HTTP://" + self + "\r\nSec-Fetch-Site: same-origin\r\n", 400,
       "HTTP://" + self},
      {"127.0.0.1:80", "Origin: http://127.0.0.1\r\n", 400, "http://127.0.0.1"},
      {self, "Origin: http://scada.example:8080\r\nSec-Fetch-Site: cross-site\r\n", 400,
       "http://scada.example:8080"},
      {self, "Origin: https://ops.example\r\nSec-Fetch-Site: same-site\r\n", 400,
       "https://ops.example"},
      {self, "Sec-Fetch-Site: same-origin\r\n", 400, "*"},
      {self, "Sec-Fetch-Site: none\r\n", 400, "*"},
      {self, "Origin: http://evil.example\r\n", 403, ""},
      {self, "Origin: null\r\n", 403, ""},
      {self, "Origin: http://127.0.0.1:1\r\n", 403, ""},
      {self, "Origin: http://scada.example:8081\r\n", 403, ""},
      {self, "Origin: https://" + self + "\r\n", 403, ""},
      {self, "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: image\r\n", 403, "*"},
      {self, "Sec-Fetch-Site: same-site\r\n", 403, "*"},
      {self, "Sec-Fetch-Site: Cross-Site\r\n", 403, "*"},
      {"evil.example", "", 403, "*"},
      {"evil.example:" + std::to_string(port), "Origin: http://evil.example:" +
                                                   std::to_string(port) + "\r\n",
       403, ""},
      {"127.0.0.1.evil.example", "", 403, "*"},
      {"localhost:" + std::to_string(port), "", 400, "*"},
      {own_name, "", 400, "*"},
      {"Boiler-Room.example", "", 400, "*"},
      {"192.0.2.5", "", 400, "*"},
      {"[::1]:" + std::to_string(port), "", 400, "*"},
  };
  const size_t before = plant_->PlRecords().size();
  for (const Case& c : cases) {
    for (const char* method : {"GET", "POST"}) {
      const bool get = std::string(method) == "GET";
      HttpReply r = HttpRequestOnce(
          port, method, get ? "/gl/bpq?gl=l7&sb=xhb1&dz=qd" : "/gl/bpq",
          c.headers + (get ? "" : "Content-Type: application/x-www-form-urlencoded\r\n"),
          get ? "" : "gl=l7&sb=xhb1&dz=qd", "", c.host);
      const std::string what = std::string(method) + " Host: " + c.host + " " + c.headers;
      EXPECT_EQ(r.status, c.status) << what;
      EXPECT_EQ(r.body, c.status == 400 ? "锅炉代码错误：l7" : refused) << what;
      EXPECT_EQ(r.Header("access-control-allow-origin"), c.acao) << what;
      EXPECT_EQ(r.Has("vary"), !c.acao.empty() && c.acao != "*") << what;
    }
  }

  // An <img> on another site's page: a GET without Origin that would start
  // a drive or send a frame. Nothing happens.
  const std::string img = "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n"
                          "Sec-Fetch-Dest: image\r\n";
  EXPECT_EQ(HttpRequestOnce(port, "GET", "/gl/bpq?gl=l2&sb=xhb1&dz=qd", img, "", "", self).status,
            403);
  EXPECT_EQ(HttpRequestOnce(port, "GET", "/gl/tx?cmd=01ed", img, "", "", self).status, 403);
  EXPECT_EQ(HttpRequestOnce(port, "POST", "/gl/tx", "Origin: http://evil.example\r\n"
                            "Content-Type: application/x-www-form-urlencoded\r\n",
                            "cmd=01ec", "", self)
                .status,
            403);
  EXPECT_EQ(HttpRequestOnce(port, "GET", "/gl/tx?cmd=01eb", "", "", "", "evil.example").status,
            403);
  // The service's own page sends its frame.
  HttpReply own = HttpRequestOnce(port, "GET", "/gl/tx?cmd=01ea",
                                  "Sec-Fetch-Site: same-origin\r\n", "", "", self);
  EXPECT_EQ(own.status, 200) << own.body;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(NewRecords(before), std::vector<std::string>{});
  const std::string txlog = plant_->TxLog();
  for (const char* frame : {"COM3:01ed", "COM3:01ec", "COM3:01eb"}) {
    EXPECT_EQ(txlog.find(frame), std::string::npos) << frame << " reached the bus";
  }
  EXPECT_NE(txlog.find("COM3:01ea"), std::string::npos);

  // Read-only routes keep answering every origin.
  for (const char* path : {"/gl/rtd", "/gl/weather"}) {
    HttpReply r = HttpRequestOnce(port, "GET", path,
                                  "Origin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n",
                                  "", "", "evil.example");
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.Header("access-control-allow-origin"), "*") << path;
  }
}

// Each route carries out only the methods it takes. Every route × method
// below is sent once; the frequency and frame of each pair are its own, so
// the drive-control log, the event log and the bus tell exactly which pairs
// acted: GET and POST of the commands, nothing else. HEAD of a read is its
// GET without the body; OPTIONS is a preflight everywhere.
TEST_F(HttpMaster, RoutesCarryOutOnlyTheirMethods) {
  const int port = plant_->http_port();
  const char* const methods[] = {"GET", "HEAD", "POST", "OPTIONS", "PUT", "DELETE"};
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  auto send = [&](const std::string& method, const std::string& path, const std::string& query,
                  const std::string& head = "") {
    // POST carries the parameters in its body, the others in the query.
    const bool post = method == "POST";
    return HttpRequestOnce(port, method, query.empty() || post ? path : path + "?" + query,
                           post ? head + form : head, post ? query : "");
  };

  // Reads: GET, HEAD, POST answered alike, every origin welcome.
  struct Read {
    std::string path;
    int status;
  } reads[] = {
      {"/gl/rtd", 200},        {"/gl/gl_settings", 200}, {"/gl/drives", 200},
      {"/gl/quality", 200},    {"/gl/meta", 200},        {"/gl/alarms", 200},
      {"/gl/events", 200},     {"/gl/report", 200},      {"/gl/weather", 200},
      {"/gl/health/", 200},    {"/gl/hello", 200},       {"/gl/metrics", 200},
      {"/gl/links", 200},      {"/gl/html/gl1.htm", 200}, {"/", 301},
      {"/gl/history?key=l1_yl&from=0&to=3600", 200},
  };
  for (const Read& rd : reads) {
    const size_t q = rd.path.find('?');
    const std::string path = rd.path.substr(0, q);
    const std::string query = q == std::string::npos ? "" : rd.path.substr(q + 1);
    for (const std::string m : methods) {
      SCOPED_TRACE(m + " " + rd.path);
      HttpReply r = send(m, path, query);
      EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
      if (m == "OPTIONS") {
        EXPECT_EQ(r.status, 204);
        EXPECT_EQ(r.Header("access-control-allow-methods"), "GET, HEAD, POST");
        EXPECT_EQ(r.Header("access-control-allow-headers"), "Content-Type");
      } else if (m == "PUT" || m == "DELETE") {
        EXPECT_EQ(r.status, 405);
        EXPECT_EQ(r.Header("allow"), "GET, HEAD, POST, OPTIONS");
      } else {
        EXPECT_EQ(r.status, rd.status);
        if (m == "HEAD") {
          EXPECT_EQ(r.body, "");
        }
      }
    }
  }

  // Commands: each pair gets a set frequency and a frame of its own.
  const size_t before = plant_->PlRecords().size();
  std::vector<std::pair<std::string, bool>> freqs, frames;  // (marker, acted)
  int n = 0;
  for (const std::string m : methods) {
    SCOPED_TRACE(m);
    const bool acts = m == "GET" || m == "POST";
    const std::string freq = std::to_string(2710 + 10 * n);
    const std::string frame = fmt::format("01ee{:02x}", 0x10 + n++);
    freqs.emplace_back(freq, acts);
    frames.emplace_back(frame, acts);
    HttpReply bpq = send(m, "/gl/bpq", "gl=l1&sb=gfj&dz=chg&sdpln=" + freq);
    HttpReply tx = send(m, "/gl/tx", "cmd=" + frame);
    HttpReply reload = send(m, "/gl/reload", "");
    HttpReply ack = send(m, "/gl/alarms/ack", "key=l9_none");
    if (acts) {
      EXPECT_EQ(bpq.status, 200);
      EXPECT_EQ(bpq.body, "sdpl " + freq + "\n");
      EXPECT_EQ(tx.status, 200);
    } else if (m == "OPTIONS") {
      for (const HttpReply* r : {&bpq, &tx, &reload, &ack}) {
        EXPECT_EQ(r->status, 204);
        EXPECT_EQ(r->Header("access-control-allow-origin"), "*");
        EXPECT_EQ(r->body, "");
      }
      EXPECT_EQ(bpq.Header("access-control-allow-methods"), "GET, POST");
      EXPECT_EQ(reload.Header("access-control-allow-methods"), "POST");
    } else {
      EXPECT_EQ(bpq.status, 405);
      EXPECT_EQ(bpq.Header("allow"), "GET, POST, OPTIONS");
      EXPECT_EQ(tx.status, 405);
    }
    if (m == "POST") {
      EXPECT_EQ(reload.status, 200) << reload.body;
      EXPECT_EQ(ack.status, 404) << ack.body;  // no such alarm
    } else if (m != "OPTIONS") {
      EXPECT_EQ(reload.status, 405);
      EXPECT_EQ(reload.Header("allow"), "POST, OPTIONS");
      EXPECT_EQ(ack.status, 405);
    }
  }

  // A page's preflight: admitted by the cross-site rule, or refused.
  HttpReply ok = send("OPTIONS", "/gl/bpq", "", "Origin: http://scada.example:8080\r\n");
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.Header("access-control-allow-origin"), "http://scada.example:8080");
  EXPECT_EQ(ok.Header("vary"), "Origin");
  HttpReply evil = send("OPTIONS", "/gl/bpq", "", "Origin: http://evil.example\r\n");
  EXPECT_EQ(evil.status, 403);
  EXPECT_FALSE(evil.Has("access-control-allow-origin"));
  EXPECT_FALSE(evil.Has("access-control-allow-methods"));

  // What acted: exactly GET and POST, seen in pl.csv, the event log and on
  // the bus (the frame itself, and the set frequency's frame 0x32).
  std::this_thread::sleep_for(500ms);
  const std::vector<std::string> records = NewRecords(before);
  const std::string events = Get("/gl/events?limit=200").body;
  const std::string tx = plant_->TxLog();
  for (const auto& [freq, acted] : freqs) {
    SCOPED_TRACE("sdpl " + freq);
    const bool recorded =
        std::find(records.begin(), records.end(), "l1,gfj,sdpl," + freq) != records.end();
    EXPECT_EQ(recorded, acted) << plant_->PlCsv();
    EXPECT_EQ(events.find("\"value\":\"" + freq + "\"") != std::string::npos, acted) << events;
    const int v = std::stoi(freq);
    EXPECT_EQ(tx.find(fmt::format("COM3:0132{:02x}{:02x}", v & 0xff, v >> 8)) != std::string::npos,
              acted);
  }
  for (const auto& [frame, acted] : frames) {
    EXPECT_EQ(tx.find("COM3:" + frame) != std::string::npos, acted) << frame;
  }
  // One reload: the POST's.
  size_t reloads = 0;
  for (size_t p = events.find("\"event\":\"reload\""); p != std::string::npos;
       p = events.find("\"event\":\"reload\"", p + 1)) {
    ++reloads;
  }
  EXPECT_EQ(reloads, 1u) << events;
}

}  // namespace
}  // namespace torvane
