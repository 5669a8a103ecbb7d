// Every channel tells the truth when the boards fall silent: the demo plant
// with [mqtt] against a real mosquitto and redis-server, read by clients of
// their own (a late MQTT subscriber, Redis GETs, the metrics text), before
// and after the simulator is stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "funcs/clock.h"
#include "support/master_plant.h"
#include "support/mqtt_broker.h"
#include "support/test_util.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::MasterPlant;
using testing::MqttBroker;
using testing::MqttProbe;
using testing::MqttReceived;
using testing::WaitFor;
using Json = nlohmann::json;

// The labelled readings the demo's headers name for l1.
const std::set<std::string> kL1Readings = {
    "l1_yl",      "l1_yw",    "l1_ckwd", "l1_gls_ll", "l1_glhs_wd", "l1_glgs_wd",
    "l1_lt_wd",   "l1_fy",    "l1_pyl",  "l1_sc_gl",  "l1_sc_nl"};

// The retained state of `boiler` as a subscriber that connects now gets it;
// null when none came within 5 s.
Json RetainedState(const MqttBroker& broker, const std::string& boiler) {
  MqttProbe late(broker.port(), "torvane/p1/state/" + boiler);
  if (!late.WaitFor([](auto& got) { return !got.empty(); }, 5s)) return nullptr;
  const MqttReceived r = late.Received()[0];
  if (!r.retain) return nullptr;
  return Json::parse(r.payload);
}

// Every reading of the state has `quality`.
bool AllReadings(const Json& state, const std::string& quality) {
  if (!state.is_object()) return false;
  for (const auto& [k, v] : state["readings"].items()) {
    if (v["quality"] != quality) return false;
  }
  return true;
}

bool HasLine(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(ChannelsPlant, SilentBoardsShowAsLostOnEveryChannel) {
  MqttBroker broker;
  ASSERT_TRUE(broker.Start());
  MqttProbe probe(broker.port(), "torvane/p1/rtd/l1");
  MasterPlant plant(testing::ReadFileText(testing::SourceDir() + "/demo/torvane.ini") +
                    "\n[mqtt]\nurl = " + broker.url() + "\nsite = p1\nheartbeat = 60\n");
  ASSERT_TRUE(plant.WaitReady({"l1_yx_ztw", "l2_yx_ztw"})) << plant.Diagnostics();

  // Running: power and energy are mirrored and published like the readings.
  ASSERT_TRUE(WaitFor([&] {
    return !plant.redis().Command({"GET", "l1_sc_gl"}).empty() &&
           !plant.redis().Command({"GET", "l1_sc_nl"}).empty();
  }, 20s)) << plant.Diagnostics();
  ASSERT_TRUE(probe.WaitFor([](auto& got) {
    for (auto& r : got) {
      if (r.payload.find("\"l1_sc_gl\":") != std::string::npos) return true;
    }
    return false;
  }, 20s));

  // A subscriber that comes late gets the whole state at once: every
  // labelled reading in its unit, good, with its read time; the drives; no
  // raw formula inputs or unnamed items.
  Json state;
  ASSERT_TRUE(WaitFor([&] {
    state = RetainedState(broker, "l1");
    return AllReadings(state, "good") && state["readings"].size() == kL1Readings.size();
  }, 20s)) << state.dump();
  std::set<std::string> names;
  for (const auto& [k, v] : state["readings"].items()) {
    names.insert(k);
    Clock::WallTime t;
    EXPECT_TRUE(ParseRfc3339(v["time"].get<std::string>(), &t)) << k;
    EXPECT_TRUE(v["value"].is_number()) << k << " " << v.dump();
  }
  EXPECT_EQ(names, kL1Readings);
  EXPECT_EQ(state["comm"], "ok");
  const Json& lt = state["readings"]["l1_lt_wd"];
  EXPECT_EQ(lt["unit"], "℃");
  EXPECT_EQ(lt["label"], "炉膛温度");
  // Scale 0.1: the engineering value is a tenth of the table's integer.
  const std::string raw = plant.redis().Command({"GET", "l1_lt_wd"});
  EXPECT_NEAR(lt["value"].get<double>(), std::stod(raw) / 10, 50) << raw;
  EXPECT_EQ(state["drives"].size(), 3u) << state.dump();
  EXPECT_EQ(state["drives"]["xhb1"]["state"].is_string(), true);

  const std::string metrics = plant.Get("/gl/metrics").body;
  EXPECT_TRUE(HasLine(metrics, "torvane_boiler_comm_ok{boiler=\"l1\"} 1")) << metrics;
  EXPECT_TRUE(HasLine(metrics, "torvane_reading_good{boiler=\"l1\",key=\"l1_lt_wd\"} 1"));
  EXPECT_NE(metrics.find("\ntorvane_reading{boiler=\"l1\",key=\"l1_lt_wd\",unit=\"℃\"} "),
            std::string::npos);

  // The boards fall silent: the marker goes to the raw topic and to Redis
  // when the loss is noticed, the retained state says "lost", so do the
  // metrics.
  probe.Clear();
  plant.StopSimulator();
  EXPECT_TRUE(probe.WaitFor([](auto& got) {
    for (auto& r : got) {
      if (r.payload.find("\"l1_lt_wd\":\"-X-\"") != std::string::npos) return true;
    }
    return false;
  }, 20s)) << plant.Diagnostics();
  EXPECT_TRUE(WaitFor([&] { return plant.redis().Command({"GET", "l1_glgs_wd"}) == "-X-"; }, 10s));
  const long long ttl = std::stoll(plant.redis().Command({"TTL", "l1_glgs_wd"}));
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 60);
  ASSERT_TRUE(WaitFor([&] {
    state = RetainedState(broker, "l1");
    return AllReadings(state, "lost") && state["comm"] == "lost";
  }, 20s)) << state.dump();
  EXPECT_EQ(state["readings"].size(), kL1Readings.size());
  EXPECT_TRUE(state["readings"]["l1_lt_wd"]["value"].is_null());
  EXPECT_EQ(state["readings"]["l1_lt_wd"]["marker"], "-X-");
  const std::string after = plant.Get("/gl/metrics").body;
  EXPECT_TRUE(HasLine(after, "torvane_boiler_comm_ok{boiler=\"l1\"} 0")) << after;
  EXPECT_TRUE(HasLine(after, "torvane_reading_good{boiler=\"l1\",key=\"l1_sc_gl\"} 0"));

  // Redis gone while nothing is written: the connection figure follows.
  plant.redis().Stop();
  EXPECT_TRUE(WaitFor([&] {
    return HasLine(plant.Get("/gl/metrics").body, "torvane_redis_connected 0");
  }, 15s));
}

}  // namespace
}  // namespace torvane
