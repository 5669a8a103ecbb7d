// Alarm notifications end to end: the plant (simulator, master, Redis) with a
// drive alarm that comes and goes, five channels (WeChat Work, DingTalk,
// Feishu, a webhook, e-mail) against fake endpoints on loopback
// (tests/notify_endpoints.py) that check each format and signature. The
// channels are down first -- rate-limit codes, resets, slow answers, 429 --
// the master is killed with SIGKILL while they are, and started again: every
// raise, clear and acknowledgement then arrives once per channel, in order,
// and polling kept its pace meanwhile.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/master_plant.h"
#include "support/redis_server.h"
#include "support/test_util.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::MasterPlant;
using testing::WaitFor;
using Json = nlohmann::json;

const char* const kIni = R"(start-485 = COM1:1

[common]
dirData = data/
dirLogs = logs/

[kzb:1]
res40 = 1-, l1_yl:2U
res43 = 15-, l1_yx_ztw:1u, l1_bj_ztw:1u
bpqFc = sb1:40-30-0148-0150, sb2:41-31-0149-0151

[notify]
site = 测试站
page = http://127.0.0.1/gl/html/gl.htm
)";

std::string Channels(int http, int smtp) {
  const std::string h = "http://127.0.0.1:" + std::to_string(http);
  // Communication alarms are left out: a kill and a restart raise none of
  // this test's making.
  const std::string rules = "comm = 0\n";
  return "[notify:wx]\nkind = wecom\nurl = " + h + "/wecom/send?key=wk-secret-key\n" + rules +
         "[notify:dd]\nkind = dingtalk\nurl = " + h +
         "/dingtalk/send?access_token=dt-secret-token\nsecret = SECdingsecret\nkeyword = 锅炉\n" + rules +
         "[notify:fs]\nkind = feishu\nurl = " + h +
         "/feishu/open-apis/bot/v2/hook/fs-secret-token\nsecret = fs-secret\n" + rules +
         "[notify:hook]\nkind = webhook\nurl = " + h + "/webhook\nsecret = hook-secret\n" + rules +
         "[notify:mail]\nkind = email\nurl = smtp://127.0.0.1:" + std::to_string(smtp) +
         "\ntls = none\nfrom = torvane@example.com\nto = duty@example.com, chief@example.com\n" + rules;
}

// Bus exchanges a second over `window`, from /gl/metrics.
double BusRate(const MasterPlant& plant, std::chrono::seconds window) {
  const double before = Metric(plant, "torvane_bus_exchanges_total");
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const double after = Metric(plant, "torvane_bus_exchanges_total");
  return (after - before) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool HasAlarmEvent(const MasterPlant& plant, const std::string& target, const std::string& action) {
  const Json events = Json::parse(plant.Get("/gl/events").body, nullptr, false);
  if (!events.is_array()) return false;
  for (const auto& e : events) {
    if (e["event"] == "alarm" && e["target"] == target && e["action"] == action) return true;
  }
  return false;
}

// What the endpoints took, by kind.
std::map<std::string, std::vector<Json>> Taken(const std::string& path) {
  std::map<std::string, std::vector<Json>> out;
  std::istringstream in(testing::ReadFileText(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) {
      Json j = Json::parse(line);
      out[j["kind"]].push_back(j);
    }
  }
  return out;
}

TEST(NotifyPlant, EveryChangeOncePerChannelInOrderThroughOutagesAndAKill) {
  testing::TempDir fake;
  const int httpPort = testing::FreeLoopbackPort();
  const int smtpPort = testing::FreeLoopbackPort();
  const std::string out = fake.File("taken.jsonl");
  const std::string down = fake.File("down");
  testing::WriteFileText(down, "");
  testing::ChildProcess endpoints(
      "/usr/bin/python3",
      {testing::SourceDir() + "/tests/notify_endpoints.py", std::to_string(httpPort),
       std::to_string(smtpPort), out, down},
      {}, fake.File("endpoints.out"), fake.File("endpoints.err"));
  ASSERT_TRUE(WaitFor([&] { return testing::ReadFileText(fake.File("endpoints.out")).find("ready") != std::string::npos; }, 15s))
      << testing::ReadFileText(fake.File("endpoints.err"));

  // The drive's alarm bit (0x80: sb1) comes after 3 state replies and goes 3 later.
  MasterPlant plant(std::string(kIni) + Channels(httpPort, smtpPort), "", {}, "alarm=80@3/3");
  ASSERT_TRUE(plant.WaitReady({"l1_yx_ztw"})) << plant.Diagnostics();
  ASSERT_TRUE(WaitFor([&] { return HasAlarmEvent(plant, "l1_sb1_warning", "clear"); }, 30s))
      << plant.Diagnostics();
  const auto ack = plant.Post("/gl/alarms/ack", "key=l1_sb1_warning", "127.0.0.1");
  ASSERT_EQ(ack.status, 200) << ack.body;

  // Channels down: raise, clear and acknowledgement wait on the disk, and
  // polling keeps its pace while the senders fail and back off.
  ASSERT_TRUE(WaitFor([&] { return Metric(plant, "torvane_notify_queued") >= 15; }, 20s))
      << plant.Get("/gl/notify").body << plant.MasterOut();
  // The bus kept its pace (4 exchanges a second at most; the same floor as
  // the MQTT link's outage test) while every sender failed and backed off.
  const double failingRate = BusRate(plant, 10s);
  EXPECT_GE(failingRate, 3.5) << failingRate << " exchanges/s";
  std::printf("bus %.2f exchanges/s with every channel failing\n", failingRate);
  EXPECT_GT(Metric(plant, "torvane_notify_failed_total"), 5);
  EXPECT_EQ(Metric(plant, "torvane_notify_sent_total"), 0);
  const Json state = Json::parse(plant.Get("/gl/notify").body);
  ASSERT_EQ(state.size(), 5u);
  for (const Json& ch : state) {
    EXPECT_EQ(ch["queued"], 3) << ch;
    EXPECT_EQ(ch["state"], "retrying") << ch;
  }
  EXPECT_EQ(plant.Get("/gl/notify").body.find("secret"), std::string::npos);

  // Killed while they are down; the next start sends what the queues held.
  ::kill(plant.master().pid(), SIGKILL);
  plant.RestartMaster("master2.out");
  std::filesystem::remove(down);
  ASSERT_TRUE(WaitFor([&] { return Metric(plant, "torvane_notify_sent_total") == 15; }, 40s))
      << plant.Get("/gl/notify").body << testing::ReadFileText(plant.dir().File("master2.out"));
  EXPECT_EQ(Metric(plant, "torvane_notify_queued"), 0);

  const auto taken = Taken(out);
  ASSERT_EQ(taken.size(), 5u) << testing::ReadFileText(out);
  for (const auto& [kind, list] : taken) {
    ASSERT_EQ(list.size(), 3u) << kind << "\n" << testing::ReadFileText(out);
    for (const Json& j : list) ASSERT_FALSE(j.contains("bad")) << j;
    const std::string raise = list[0]["text"], clear = list[1]["text"], acked = list[2]["text"];
    EXPECT_NE(raise.find("【测试站】报警："), std::string::npos) << kind << raise;
    EXPECT_NE(raise.find("报警：1#锅炉 "), std::string::npos) << raise;  // whose it is, as the page names it
    EXPECT_NE(raise.find("页面：http://127.0.0.1/gl/html/gl.htm"), std::string::npos) << raise;
    EXPECT_NE(clear.find("【测试站】报警恢复："), std::string::npos) << kind << clear;
    EXPECT_NE(acked.find("【测试站】报警已确认："), std::string::npos) << kind << acked;
    EXPECT_NE(acked.find("确认：127.0.0.1"), std::string::npos) << kind << acked;
  }
  EXPECT_EQ(taken.at("email")[0]["to"], Json::array({"chief@example.com", "duty@example.com"}));
  EXPECT_NE(taken.at("email")[0]["subject"].get<std::string>().find("【测试站】报警："), std::string::npos);
  endpoints.Stop();
}

}  // namespace
}  // namespace torvane
