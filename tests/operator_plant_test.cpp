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
  // Cleared before anybody acknowledged it: still listed, as cleared.
  for (const auto& a : GetJson(plant, "/gl/alarms")) {
    if (a["key"] == "l1_sb1_warning") {
      EXPECT_EQ(a["state"], "cleared_unacknowledged");
    }
  }
  // The drive-control log keeps its own lines.
  EXPECT_EQ(plant.PlRecords(), (std::vector<std::string>{"l1,sb1,start", "l1,sb2,sdpl,455",
                                                         "l1,sb2,sdpl,300"}));
}

// The state of the alarm `key` in "/gl/alarms"; empty when not listed.
std::string AlarmState(MasterPlant& plant, const std::string& key) {
  for (const auto& a : GetJson(plant, "/gl/alarms")) {
    if (a["key"] == key) return a["state"];
  }
  return "";
}

// The latest alarm event of `action` on `target` from `source`, if any.
nlohmann::json AlarmEvent(MasterPlant& plant, const std::string& target, const std::string& action,
                          const std::string& source) {
  nlohmann::json found;
  for (const auto& e : GetJson(plant, "/gl/events")) {
    if (e["event"] == "alarm" && e["target"] == target && e["action"] == action &&
        e["source"] == source)
      found = e;
  }
  return found;
}

// Acknowledging is a control action: through the drive-control door (the
// allow-list, no other site's page, POST only), recorded with the client's
// address in the event log and on the console.
// The free-space guard with a limit no disk meets raises its alarm, with the
// free space and the limit.
TEST(OperatorPlant, AcknowledgementThroughTheDriveControlDoor) {
  std::string ini = kIni;
  ini.replace(ini.find("[common]\n"), 9, "[common]\nminFreeMB = 1000000000\n");
  MasterPlant plant(ini, kFormular);
  ASSERT_TRUE(plant.WaitReady({"l1_yx_ztw"})) << plant.Diagnostics();
  ASSERT_TRUE(
      WaitFor([&] { return AlarmState(plant, "disk") == "active_unacknowledged"; }, 10000ms))
      << plant.Diagnostics();
  for (const auto& a : GetJson(plant, "/gl/alarms")) {
    if (a["key"] != "disk") continue;
    EXPECT_EQ(a["text"], "磁盘空间不足");
    EXPECT_EQ(a["limit"], "1000000000 MB");
    const std::string free = a["value"];
    EXPECT_TRUE(free.size() > 3 && free.compare(free.size() - 3, 3, " MB") == 0) << free;
  }
  ASSERT_TRUE(
      WaitFor([&] { return AlarmState(plant, "l1_yl") == "active_unacknowledged"; }, 30000ms))
      << plant.Diagnostics();

  const std::string crossSite = "Origin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n";
  const struct {
    const char* what;
    const char* method;
    const char* from;
    std::string head;
    int status;
  } refused[] = {
      {"unlisted client", "POST", "127.0.0.2", "", 403},
      {"another site's page", "POST", "127.0.0.1", crossSite, 403},
      {"not a POST", "GET", "127.0.0.1", "", 405},
  };
  for (const auto& r : refused) {
    const auto reply = std::string(r.method) == "POST"
                           ? plant.Post("/gl/alarms/ack", "key=l1_yl", r.from, r.head)
                           : plant.Get("/gl/alarms/ack?key=l1_yl", r.from);
    EXPECT_EQ(reply.status, r.status) << r.what << ": " << reply.body;
    EXPECT_EQ(reply.Header("access-control-allow-origin"), std::string(r.head.empty() ? "*" : ""))
        << r.what;
    EXPECT_EQ(AlarmState(plant, "l1_yl"), "active_unacknowledged") << r.what;
  }
  // Refusals at the door are in the event log with their source.
  for (const char* from : {"127.0.0.2", "127.0.0.1"}) {
    nlohmann::json e;
    EXPECT_TRUE(
        WaitFor([&] { return !(e = AlarmEvent(plant, "l1_yl", "ack", from)).is_null(); }, 10000ms))
        << from;
    if (!e.is_null()) {
      EXPECT_NE(e["result"].get<std::string>().find("未授权"), std::string::npos) << e.dump();
    }
  }

  EXPECT_EQ(plant.Post("/gl/alarms/ack", "key=l9_none").status, 404);
  const auto ok = plant.Post("/gl/alarms/ack", "key=l1_yl", "127.0.0.1");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(nlohmann::json::parse(ok.body, nullptr, false)["acknowledged"],
            nlohmann::json::array({"l1_yl"}));
  EXPECT_EQ(AlarmState(plant, "l1_yl"), "active_acknowledged");
  for (const auto& a : GetJson(plant, "/gl/alarms")) {
    if (a["key"] == "l1_yl") {
      EXPECT_EQ(a["acknowledgedBy"], "127.0.0.1");
    }
  }
  EXPECT_TRUE(WaitFor(
      [&] {
        const auto e = AlarmEvent(plant, "l1_yl", "ack", "127.0.0.1");
        return !e.is_null() && e["result"] == "高于上限 1 MPa";
      },
      10000ms));
  EXPECT_TRUE(WaitFor(
      [&] { return plant.MasterOut().find(" 报警确认 l1_yl 高于上限 1 MPa") != std::string::npos; },
      10000ms))
      << plant.MasterOut();
}

}  // namespace
}  // namespace torvane
