// The operator's views on a running plant (master, simulator, Redis): labels,
// the event log of drive commands from HTTP and Redis, refused ones
// included, and alarms raised by the board's alarm bits and by a reading's
// limit, raised and cleared.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/master_plant.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::MasterPlant;
using testing::WaitFor;

const char* const kIni = R"(start-485 = COM1:1

[common]
dirData = data/
dirLogs = logs/

[http]
auth = 127.0.0.3

[kzb:1]
res40 = 1-, l1_yl:2U
res43 = 15-, l1_yx_ztw:1u, l1_bj_ztw:1u
bpqFc = sb1:40-30-0148-0150, sb2:41-31-0149-0151
)";

// l1_yl reads as a large number from the simulator's counting pattern, so
// it is over its limit from the first read.
const char* const kFormular = "[formular]\n[labels]\nl1_yl = 压力, MPa, 0.01, high=1\n"
                              "l1_sb1 = 1#引风机\n";

nlohmann::json GetJson(MasterPlant& p, const std::string& target) {
  auto r = p.Get(target);
  if (r.status != 200) return nlohmann::json();
  return nlohmann::json::parse(r.body, nullptr, false);
}

std::vector<std::string> Commands(const nlohmann::json& events) {
  std::vector<std::string> out;
  if (!events.is_array()) return out;
  for (const auto& e : events) {
    if (e["event"] != "cmd") continue;
    out.push_back(e["source"].get<std::string>() + " " + e["target"].get<std::string>() + " " +
                  e["action"].get<std::string>() + " " + e["value"].get<std::string>() + " " +
                  e["result"].get<std::string>());
  }
  return out;
}

bool HasAlarmEvent(const nlohmann::json& events, const std::string& target,
                   const std::string& action) {
  if (!events.is_array()) return false;
  for (const auto& e : events) {
    if (e["event"] == "alarm" && e["target"] == target && e["action"] == action) return true;
  }
  return false;
}

TEST(OperatorPlant, EventsOfCommandsAndAlarms) {
  MasterPlant plant(kIni, kFormular, {}, "alarm=80@3/3");
  ASSERT_TRUE(plant.WaitReady({"l1_yx_ztw"})) << plant.Diagnostics();

  auto meta = GetJson(plant, "/gl/meta");
  EXPECT_EQ(meta["l1_yl"]["label"], "压力");
  EXPECT_EQ(meta["l1_yl"]["unit"], "MPa");
  EXPECT_EQ(meta["l1_yl"]["high"], 1.0);

  // From HTTP: an allowed client, a refusal, a client outside the allow-list
  // and an unknown boiler; from Redis: a set frequency and an unknown drive.
  EXPECT_EQ(plant.Get("/gl/bpq?gl=l1&sb=sb1&dz=qd", "127.0.0.3").status, 200);
  EXPECT_EQ(plant.Get("/gl/bpq?gl=l1&sb=sb1&dz=tz", "127.0.0.3").status, 200);
  EXPECT_EQ(plant.Get("/gl/bpq?gl=l1&sb=sb1&dz=qd", "127.0.0.2").status, 403);
  EXPECT_EQ(plant.Get("/gl/bpq?gl=l7&sb=sb1&dz=qd", "127.0.0.3").status, 400);
  EXPECT_EQ(plant.Get("/gl/bpq?gl=l1&sb=sb2&dz=chg&sdpln=455&xxpln=x", "127.0.0.3").status, 200);
  ASSERT_TRUE(WaitFor(
      [&] {
        return plant.redis().Command({"PUBSUB", "NUMSUB", "gl_ctrl_req"}) == "gl_ctrl_req\n1";
      },
      10000ms));
  plant.redis().Command({"PUBLISH", "gl_ctrl_req", "l1_sb2,mbpl,300"});
  plant.redis().Command({"PUBLISH", "gl_ctrl_req", "l1_sb9,stop"});
  const std::vector<std::string> want = {
      "127.0.0.3 l1_sb1 start  accepted",
      "127.0.0.3 l1_sb1 stop  启停过于频繁，请稍后再试",
      "127.0.0.2 l1_sb1 start  您的IP【127.0.0.2】未授权此操作，请联系管理员",
      "127.0.0.3 l7_sb1 start  锅炉代码错误：l7",
      "127.0.0.3 l1_sb2 sdpl 455 accepted",
      "127.0.0.3 l1_sb2 xxpl x 频率值错误",
      "redis l1_sb2 sdpl 300 accepted",
      "redis l1_sb9 stop  无此设备:sb9",
  };
  std::vector<std::string> got;
  EXPECT_TRUE(WaitFor(
      [&] {
        got = Commands(GetJson(plant, "/gl/events"));
        return got.size() >= want.size();
      },
      10000ms));
  EXPECT_EQ(got, want) << plant.Diagnostics();
  EXPECT_EQ(Commands(GetJson(plant, "/gl/events?limit=1")),
            std::vector<std::string>{want.back()});
  EXPECT_TRUE(Commands(GetJson(plant, "/gl/events?from=1000&to=2000")).empty());
  EXPECT_EQ(plant.Get("/gl/events?from=x").status, 400);

  // The limit alarm is active with its label; the drive's alarm bit comes
  // and goes, and both ends are in the event log.
  nlohmann::json alarms;
  EXPECT_TRUE(WaitFor(
      [&] {
        alarms = GetJson(plant, "/gl/alarms");
        for (const auto& a : alarms) {
          if (a["key"] == "l1_sb1_warning") return true;
        }
        return false;
      },
      30000ms))
      << alarms.dump();
  bool limit = false;
  for (const auto& a : alarms) {
    if (a["key"] == "l1_yl") {
      limit = true;
      EXPECT_EQ(a["kind"], "high");
      EXPECT_EQ(a["label"], "压力");
      EXPECT_EQ(a["text"], "高于上限 1 MPa");
    }
    if (a["key"] == "l1_sb1_warning") {
      EXPECT_EQ(a["label"], "1#引风机");
    }
  }
  EXPECT_TRUE(limit) << alarms.dump();
  EXPECT_TRUE(WaitFor(
      [&] { return HasAlarmEvent(GetJson(plant, "/gl/events"), "l1_sb1_warning", "clear"); },
      30000ms));
  auto events = GetJson(plant, "/gl/events");
  EXPECT_TRUE(HasAlarmEvent(events, "l1_sb1_warning", "raise"));
  EXPECT_TRUE(HasAlarmEvent(events, "l1_yl", "raise"));
  for (const auto& a : GetJson(plant, "/gl/alarms")) EXPECT_NE(a["key"], "l1_sb1_warning");
  // The drive-control log keeps its own lines.
  EXPECT_EQ(plant.PlRecords(), (std::vector<std::string>{"l1,sb1,start", "l1,sb2,sdpl,455",
                                                         "l1,sb2,sdpl,300"}));
}

}  // namespace
}  // namespace torvane
