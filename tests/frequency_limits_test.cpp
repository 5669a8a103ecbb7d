// Set and lower-limit frequencies that no drive can run are refused at every
// door: HTTP /gl/bpq, the Redis channel gl_ctrl_req and the MQTT cmd topic,
// against the whole service (the real master polling the real simulator over
// a pty pair, a real redis-server and a real mosquitto). Each value is sent
// once through each door; the reply, the event log, the drive-control log
// and the bus show what was carried out. The demo's boards read their upper
// limits back as 5000.
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/master_plant.h"
#include "support/mqtt_broker.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::MasterPlant;
using testing::MqttBroker;
using testing::MqttProbe;
using testing::WaitFor;
using Json = nlohmann::json;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(FrequencyLimits, EveryDoorRefusesWhatNoDriveCanRun) {
  MqttBroker broker;
  ASSERT_TRUE(broker.Start());
  MqttProbe probe(broker.port(), "torvane/p1/cmd/result");
  MasterPlant plant(testing::ReadFileText(testing::SourceDir() + "/demo/torvane.ini") +
                    "\n[mqtt]\nurl = " + broker.url() + "\nsite = p1\n");
  ASSERT_TRUE(plant.WaitReady({"l1_yx_ztw", "l2_yx_ztw"})) << plant.Diagnostics();
  // The drives' limits as the page gets them, and the Redis subscription.
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string drives = plant.Get("/gl/drives").body;
        return Count(drives, "\"sdplMax\":5000") == 6 &&
               plant.redis().Command({"PUBSUB", "NUMSUB", "gl_ctrl_req"}) == "gl_ctrl_req\n1";
      },
      30000ms))
      << plant.Get("/gl/drives").body << plant.Diagnostics();

  struct Case {
    std::string item;   // "sdpl" or "xxpl"
    std::string value;  // as sent
    std::string refusal;  // empty: carried out
  } cases[] = {
      {"sdpl", "35500", "设定频率 35500 超过上限 5000，未执行"},
      {"sdpl", "5001", "设定频率 5001 超过上限 5000，未执行"},
      {"sdpl", "-100", "设定频率 -100 不能为负，未执行"},
      {"sdpl", "35.5", "频率值错误"},
      {"xxpl", "6000", "下限频率 6000 超过上限 5000，未执行"},
      {"xxpl", "-10", "下限频率 -10 不能为负，未执行"},
      {"sdpl", "5000", ""},
      {"xxpl", "1200", ""},
  };
  // Each door its own boiler and drive, so the frames tell the doors apart:
  // l1 xhb1 (0x30) over HTTP, l2 xhb2 (0x31) over MQTT, l2 gfj (0x32) over Redis.
  struct Door {
    const char* name;
    const char* gl;
    const char* sb;
    const char* frame;  // the set frequency's frame
  } doors[] = {{"http", "l1", "xhb1", "COM3:0130"},
               {"mqtt", "l2", "xhb2", "COM3:0231"},
               {"redis", "l2", "gfj", "COM3:0232"}};

  for (const Door& d : doors) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {} {}", d.name, c.item, c.value));
      const size_t framesBefore = Count(plant.TxLog(), d.frame);
      const size_t recordsBefore = plant.PlRecords().size();
      const std::string door = d.name;
      if (door == "http") {
        testing::HttpReply r = plant.Get(fmt::format("/gl/bpq?gl={}&sb={}&dz=chg&{}n={}", d.gl,
                                                     d.sb, c.item, c.value));
        EXPECT_EQ(r.status, c.refusal.empty() ? 200 : 400);
        EXPECT_EQ(r.body, c.refusal.empty() ? c.item + " " + c.value + "\n" : c.refusal);
      } else {
        const std::string msg = fmt::format("{}_{},{},{}", d.gl, d.sb,
                                            c.item == "sdpl" ? "mbpl" : c.item, c.value);
        if (door == "mqtt") {
          probe.Clear();
          ASSERT_TRUE(probe.Publish("torvane/p1/cmd", msg));
          ASSERT_TRUE(probe.WaitFor([](auto& got) { return !got.empty(); }, 20s));
          EXPECT_EQ(Json::parse(probe.Received()[0].payload)["result"],
                    c.refusal.empty() ? "accepted" : c.refusal);
        } else {
          const size_t from = plant.MasterOut().size();
          ASSERT_EQ(plant.redis().Command({"PUBLISH", "gl_ctrl_req", msg}), "1");
          ASSERT_TRUE(WaitFor(
              [&] { return plant.MasterOut().find(" 命令 redis ", from) != std::string::npos; },
              10000ms));
          if (!c.refusal.empty() && c.refusal != "频率值错误") {
            EXPECT_NE(plant.MasterOut().find("Err:" + c.refusal, from), std::string::npos)
                << plant.MasterOut().substr(from);
          }
        }
      }
      // The event line of every door; a record and a frame only when carried out.
      const Json last = Json::parse(plant.Get("/gl/events?limit=1").body).at(0);
      EXPECT_EQ(last["target"], fmt::format("{}_{}", d.gl, d.sb));
      EXPECT_EQ(last["value"], c.value);
      EXPECT_EQ(last["result"], c.refusal.empty() ? "accepted" : c.refusal);
      const std::vector<std::string> records = plant.PlRecords();
      if (c.refusal.empty()) {
        ASSERT_EQ(records.size(), recordsBefore + 1);
        EXPECT_EQ(records.back(), fmt::format("{},{},{},{}", d.gl, d.sb, c.item, c.value));
      } else {
        EXPECT_EQ(records.size(), recordsBefore) << plant.PlCsv();
      }
      if (c.item == "sdpl") {
        EXPECT_EQ(Count(plant.TxLog(), d.frame) > framesBefore, c.refusal.empty());
      }
    }
  }
}

}  // namespace
}  // namespace torvane
