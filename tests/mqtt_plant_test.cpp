// The whole service with [mqtt] against a real mosquitto: a simulator on a
// pty line, the real master, Redis; readings, drive states, events and
// commands over the broker, the last will, and a two-minute outage of the
// broker while polling goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <set>
#include <map>
#include <regex>
#include <thread>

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

std::string IniWithMqtt(const MqttBroker& broker, const std::string& extra = "") {
  return testing::ReadFileText(testing::SourceDir() + "/demo/torvane.ini") + "\n[mqtt]\nurl = " +
         broker.url() + "\nsite = p1\nkeepalive = 5\n" + extra;
}

size_t CountTopic(const std::vector<MqttReceived>& got, const std::string& topic) {
  size_t n = 0;
  for (auto& r : got) n += r.topic == topic;
  return n;
}

TEST(MqttPlant, ReadingsDrivesCommandsAndTheLastWill) {
  MqttBroker broker;
  ASSERT_TRUE(broker.Start());
  MqttProbe probe(broker.port(), "torvane/p1/#");
  MasterPlant plant(IniWithMqtt(broker, "heartbeat = 5\n"));
  ASSERT_TRUE(plant.WaitReady({"l1_yx_ztw", "l2_yx_ztw"})) << plant.Diagnostics();
  ASSERT_TRUE(probe.WaitFor([](auto& got) {
    return CountTopic(got, "torvane/p1/rtd/l1") >= 3 && CountTopic(got, "torvane/p1/rtd/l2") >= 3 &&
           CountTopic(got, "torvane/p1/drives/l1") >= 3;
  }, 30s)) << plant.Diagnostics();
  auto status = probe.On("torvane/p1/status");
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.back().payload, "online");
  // Which build: the version -v prints, the start, and the boilers once found.
  ASSERT_TRUE(probe.WaitFor(
      [](auto& got) {
        for (auto& r : got) {
          if (r.topic == "torvane/p1/info" && r.payload.find("\"l2\"") != std::string::npos)
            return true;
        }
        return false;
      },
      10s))
      << plant.Diagnostics();
  const Json info = Json::parse(probe.On("torvane/p1/info").back().payload);
  EXPECT_EQ(info["boilers"], Json({"l1", "l2"}));
  EXPECT_NE(plant.MasterOut().find("-v" + info["version"].get<std::string>() + "-"),
            std::string::npos)
      << info.dump();
  Clock::WallTime started;
  EXPECT_TRUE(ParseRfc3339(info["started"].get<std::string>(), &started)) << info.dump();
  for (auto& r : probe.On("torvane/p1/rtd/l1")) {
    Json j = Json::parse(r.payload);
    Clock::WallTime t;
    EXPECT_TRUE(ParseRfc3339(j["time"].get<std::string>(), &t)) << r.payload;
    EXPECT_GE(j.size(), 2u);
  }

  // A command over MQTT: its reply, the drive's new state, the event line.
  probe.Clear();
  ASSERT_TRUE(probe.Publish("torvane/p1/cmd", "l1_gfj,mbpl,2500", false, "c-17"));
  ASSERT_TRUE(probe.WaitFor([](auto& got) {
    return CountTopic(got, "torvane/p1/cmd/result") >= 1 && CountTopic(got, "torvane/p1/events") >= 1;
  }, 20s)) << plant.Diagnostics();
  auto reply = probe.On("torvane/p1/cmd/result")[0];
  EXPECT_EQ(Json::parse(reply.payload)["result"], "accepted") << reply.payload;
  EXPECT_EQ(Json::parse(reply.payload)["command"], "l1_gfj,mbpl,2500");
  EXPECT_EQ(reply.correlation, "c-17");
  Json ev = Json::parse(probe.On("torvane/p1/events")[0].payload);
  EXPECT_EQ(ev["source"], "mqtt");
  EXPECT_EQ(ev["target"], "l1_gfj");
  EXPECT_EQ(ev["value"], "2500");
  ASSERT_TRUE(probe.WaitFor([](auto& got) {
    for (auto& r : got) {
      if (r.topic == "torvane/p1/drives/l1" && r.payload.find("\"sdpl\":2500") != std::string::npos) return true;
    }
    return false;
  }, 10s));
  // MQTT addresses the boiler the command names: xhb1 of l1 (on Redis,
  // xhb1 always means l4's).
  probe.Clear();
  ASSERT_TRUE(probe.Publish("torvane/p1/cmd", "l1_xhb1,start", false, "c-18"));
  ASSERT_TRUE(probe.WaitFor([](auto& got) { return CountTopic(got, "torvane/p1/cmd/result") >= 1; }, 20s))
      << plant.Diagnostics();
  EXPECT_EQ(Json::parse(probe.On("torvane/p1/cmd/result")[0].payload)["result"], "accepted");
  ASSERT_TRUE(probe.WaitFor([](auto& got) {
    for (auto& r : got) {
      if (r.topic == "torvane/p1/drives/l1" && r.payload.find("\"drive\":\"xhb1\"") != std::string::npos &&
          r.payload.find("\"running\":true") != std::string::npos) {
        return true;
      }
    }
    return false;
  }, 20s)) << plant.SimOut();
  EXPECT_EQ(Metric(plant, "torvane_mqtt_connected"), 1);
  EXPECT_EQ(Metric(plant, "torvane_mqtt_dropped_total"), 0);
  EXPECT_EQ(Metric(plant, "torvane_mqtt_queue_skipped_total"), 0);
  EXPECT_EQ(Metric(plant, "torvane_mqtt_queue_lost_total"), 0);  // summed over its kinds
  EXPECT_GT(Metric(plant, "torvane_mqtt_published_total"), 5);

  // Killed: the broker sends the last will, retained.
  probe.Clear();
  ::kill(plant.master().pid(), SIGKILL);
  ASSERT_TRUE(probe.WaitFor([](auto& got) {
    for (auto& r : got) {
      if (r.topic == "torvane/p1/status" && r.payload == "offline") return true;
    }
    return false;
  }, 20s));
  MqttProbe late(broker.port(), "torvane/p1/status");
  ASSERT_TRUE(late.WaitFor([](auto& got) { return !got.empty(); }, 5s));
  EXPECT_EQ(late.Received()[0].payload, "offline");
  EXPECT_TRUE(late.Received()[0].retain);
}

// Killed with SIGKILL while the broker is away: the queue on disk is taken
// up by the next start, and what it held arrives once the broker is back.
TEST(MqttPlant, QueueSurvivesAKillWhileTheBrokerIsAway) {
  MqttBroker broker;
  ASSERT_TRUE(broker.Start());
  MqttProbe probe(broker.port(), "torvane/p1/#", "", "", "probe-1");
  MasterPlant plant(IniWithMqtt(broker, "heartbeat = 10\n"));
  ASSERT_TRUE(plant.WaitReady({"l1_yx_ztw", "l2_yx_ztw"})) << plant.Diagnostics();
  ASSERT_TRUE(WaitFor([&] { return Metric(plant, "torvane_mqtt_connected") == 1; }, 20s));
  broker.Stop(true);
  const Clock::WallTime down = Clock::Real()->Now();
  std::this_thread::sleep_for(15s);
  const double queued = Metric(plant, "torvane_mqtt_queue_messages");
  ASSERT_GT(queued, 10);
  ::kill(plant.master().pid(), SIGKILL);
  const Clock::WallTime killed = Clock::Real()->Now();
  plant.RestartMaster("master2.out");
  ASSERT_TRUE(WaitFor([&] { return Metric(plant, "torvane_mqtt_queue_messages") >= queued; }, 20s))
      << testing::ReadFileText(plant.dir().File("master2.out"));
  EXPECT_NE(testing::ReadFileText(plant.dir().File("master2.out")).find("条待发消息"), std::string::npos);
  probe.Clear();
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(WaitFor([&] { return probe.connected(); }, 10s));
  ASSERT_TRUE(WaitFor([&] { return Metric(plant, "torvane_mqtt_queue_messages") == 0; }, 60s));
  std::this_thread::sleep_for(2s);
  size_t beforeKill = 0;
  for (auto& m : probe.Received()) {
    if (m.topic == "torvane/p1/status" || m.topic == "torvane/p1/info") continue;  // untimed
    Clock::WallTime t;
    ASSERT_TRUE(ParseRfc3339(Json::parse(m.payload)["time"].get<std::string>(), &t));
    beforeKill += t >= down + 1s && t < killed;
  }
  // Everything queued when the metrics were read (but its first second's)
  // came through the kill; at most the message being written was lost.
  std::string seen;
  for (auto& m : probe.Received()) seen += m.topic + " " + m.payload.substr(0, 40) + "\n";
  EXPECT_GE(beforeKill + 1 + 2 * 2, static_cast<size_t>(queued))
      << beforeKill << " of " << queued << " down " << FormatRfc3339(down) << " killed "
      << FormatRfc3339(killed) << "\n" << seen;
}

// Any web page can make a browser send no-cors POSTs to /bpq, refused by
// the cross-site rule (403), or as too long (413) for bodies past the
// command limit: a flood of both from two sources leaves one short event
// line per source and reason in the file and in the broker's queue, not one
// each.
TEST(MqttPlant, RefusedRequestFloodIsCountedNotWritten) {
  MqttBroker broker;
  ASSERT_TRUE(broker.Start());
  MasterPlant plant(IniWithMqtt(broker, "heartbeat = 60\n"));
  ASSERT_TRUE(plant.WaitReady({"l1_yx_ztw"})) << plant.Diagnostics();
  ASSERT_TRUE(WaitFor([&] { return Metric(plant, "torvane_mqtt_connected") == 1; }, 20s));
  broker.Stop(true);  // everything made from now on stays in the queue
  ASSERT_TRUE(WaitFor([&] { return Metric(plant, "torvane_mqtt_connected") == 0; }, 20s));
  const double queueBefore = Metric(plant, "torvane_mqtt_queue_bytes");
  const std::string big = "dz=qd&sb=" + std::string(30000, 's') + "&gl=" + std::string(30000, 'g');
  const std::string small = "dz=qd&sb=" + std::string(1900, 's') + "&gl=" + std::string(1900, 'g');
  constexpr int kRequests = 200;
  for (int i = 0; i < kRequests; ++i) {
    const bool tooLong = (i / 2) % 2 == 0;
    const testing::HttpReply r = testing::HttpRequestOnce(
        plant.http_port(), "POST", "/gl/bpq",
        "Origin: http://pages.example\r\nSec-Fetch-Site: cross-site\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n",
        tooLong ? big : small, i % 2 ? "127.0.0.1" : "127.0.0.2");
    ASSERT_EQ(r.status, tooLong ? 413 : 403) << r.body;
  }
  std::this_thread::sleep_for(2s);  // the link has made its messages
  const double queueGrowth = Metric(plant, "torvane_mqtt_queue_bytes") - queueBefore;
  uintmax_t eventBytes = 0;
  std::string lines;
  for (const auto& f : std::filesystem::directory_iterator(plant.dir().File("data"))) {
    if (f.path().filename().string().rfind("events-", 0) != 0) continue;
    eventBytes += f.file_size();
    lines += testing::ReadFileText(f.path().string());
  }
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4) << lines.substr(0, 4000);
  EXPECT_LT(eventBytes, 4000u) << lines.substr(0, 4000);
  // Readings go on being queued while the broker is away: a few KiB.
  EXPECT_LT(queueGrowth, 64 * 1024) << queueBefore;
}

// A wrong [mqtt] section stops master mode at start with status 1 and a
// clear line; -check lists the problem and shows the link with its password
// masked, -json as well. The password is in no output.
TEST(MqttPlant, WrongSettingsStopTheStartAndThePasswordNeverShows) {
  testing::TempDir dir;
  const std::string demo = testing::ReadFileText(testing::SourceDir() + "/demo/torvane.ini");
  std::filesystem::copy_file(testing::SourceDir() + "/demo/formular.ini", dir.File("formular.ini"));
  auto run = [&](const std::string& mqtt, const std::vector<std::string>& args) {
    testing::WriteFileText(dir.File("torvane.ini"), demo + "\n[mqtt]\n" + mqtt);
    return testing::RunProcess(testing::TorvaneBin(), args,
                               testing::ProcessOptions().Cwd(dir.path()).Env("TORVANE_COM1", dir.File("none"))
                                   .Timeout(20s));
  };
  const std::string bad = "url = mqtt://h:99999\nsite = s\nuser = u\npassword = Pa55-w0rd\n";
  auto master = run(bad, {"--httpd=127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "/gl"});
  EXPECT_EQ(master.status, 1) << master.out << master.err;
  EXPECT_NE(master.out.find("启动失败：[mqtt] url 格式错误：mqtt://h:99999"), std::string::npos) << master.out;
  auto check = run(bad, {"-check"});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("url 格式错误"), std::string::npos) << check.out;
  auto good = run("url = mqtt://127.0.0.1:1883\nsite = s\nuser = u\npassword = Pa55-w0rd\n", {"-check", "-json"});
  EXPECT_NE(good.out.find("password=***"), std::string::npos) << good.out;
  for (const auto* r : {&master, &check, &good}) {
    EXPECT_EQ((r->out + r->err).find("Pa55-w0rd"), std::string::npos) << r->out << r->err;
  }
}

// The broker is away for two minutes (TORVANE_MQTT_OUTAGE_SECONDS to
// change it) while the master polls and a drive command is given over HTTP.
// When it is back, every message the site made arrives, each once, in order,
// with the time of its reading; polling never slowed; the queue drains.
TEST(MqttPlant, TwoMinuteOutageLosesNothing) {
  const char* env = std::getenv("TORVANE_MQTT_OUTAGE_SECONDS");
  const auto outage = std::chrono::seconds(env ? std::atoi(env) : 120);
  MqttBroker broker;
  ASSERT_TRUE(broker.Start());
  MqttProbe probe(broker.port(), "torvane/p1/#", "", "", "probe-1");
  MasterPlant plant(IniWithMqtt(broker, "heartbeat = 10\n"));
  ASSERT_TRUE(plant.WaitReady({"l1_yx_ztw", "l2_yx_ztw"})) << plant.Diagnostics();
  ASSERT_TRUE(WaitFor([&] { return Metric(plant, "torvane_mqtt_connected") == 1; }, 20s));

  broker.Stop(true);
  const Clock::WallTime down = Clock::Real()->Now();
  ASSERT_TRUE(WaitFor([&] { return Metric(plant, "torvane_mqtt_connected") == 0; }, 20s));
  const double exchangesBefore = Metric(plant, "torvane_bus_exchanges_total");
  std::this_thread::sleep_for(outage / 2);
  auto r = plant.Get("/gl/bpq?gl=l1&sb=xhb2&dz=qd");
  ASSERT_EQ(r.status, 200) << r.body;
  std::this_thread::sleep_for(outage / 2);
  const double exchangesAfter = Metric(plant, "torvane_bus_exchanges_total");
  const double queued = Metric(plant, "torvane_mqtt_queue_messages");
  const Clock::WallTime up = Clock::Real()->Now();
  EXPECT_GT(queued, outage.count());  // about two readings a second
  if (exchangesBefore >= 0) {
    // The bus kept its pace (4 exchanges a second at most) while the broker was away.
    EXPECT_GE((exchangesAfter - exchangesBefore) / static_cast<double>(outage.count()), 3.5);
  }

  probe.Clear();
  ASSERT_TRUE(broker.Start());
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return probe.connected(); }, 10s));
  ASSERT_TRUE(WaitFor([&] { return Metric(plant, "torvane_mqtt_queue_messages") == 0; }, 120s))
      << plant.Diagnostics();
  const double drainSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  std::printf("outage %lld s: %.0f messages queued, drained %.1f s after the broker returned; "
              "bus %.2f exchanges/s during the outage\n",
              static_cast<long long>(outage.count()), queued, drainSeconds,
              (exchangesAfter - exchangesBefore) / static_cast<double>(outage.count()));
  EXPECT_EQ(Metric(plant, "torvane_mqtt_dropped_total"), 0);
  std::this_thread::sleep_for(1s);

  // Per topic, in order of their times; from the outage, gaps no longer
  // than the heartbeat; the outage's readings all there.
  std::map<std::string, std::vector<Clock::WallTime>> times;
  std::set<std::string> payloads;
  size_t duplicates = 0;
  bool driveStart = false, commandEvent = false;
  for (auto& m : probe.Received()) {
    if (m.topic == "torvane/p1/status" || m.topic == "torvane/p1/info") continue;  // untimed
    if (!payloads.insert(m.topic + m.payload).second) ++duplicates;
    Json j = Json::parse(m.payload);
    Clock::WallTime t;
    ASSERT_TRUE(ParseRfc3339(j["time"].get<std::string>(), &t));
    times[m.topic].push_back(t);
    const bool inOutage = t >= down && t <= up;
    if (m.topic == "torvane/p1/drives/l1" && j["drive"] == "xhb2" && inOutage) driveStart = true;
    if (m.topic == "torvane/p1/events" && j["target"] == "l1_xhb2" && inOutage) commandEvent = true;
  }
  EXPECT_EQ(duplicates, 0u);
  EXPECT_TRUE(driveStart) << "the drive's change during the outage";
  EXPECT_TRUE(commandEvent) << "the command's event line during the outage";
  for (const char* topic : {"torvane/p1/rtd/l1", "torvane/p1/rtd/l2"}) {
    const auto& ts = times[topic];
    ASSERT_FALSE(ts.empty()) << topic;
    EXPECT_TRUE(std::is_sorted(ts.begin(), ts.end())) << topic;
    EXPECT_LE(ts.front(), down + 11s) << topic;  // the outage's first readings are there
    EXPECT_GE(ts.back(), up) << topic;
    for (size_t i = 1; i < ts.size(); ++i) {
      EXPECT_LE(ts[i] - ts[i - 1], 11s) << topic << " gap at " << FormatRfc3339(ts[i]);
    }
  }
  // Every message made during the outage arrived.
  size_t fromOutage = 0;
  for (auto& [topic, ts] : times) {
    for (auto t : ts) fromOutage += t >= down + 1s && t <= up - 1s;
  }
  EXPECT_LE(fromOutage, static_cast<size_t>(queued));
  EXPECT_GE(fromOutage + 8 * 2, static_cast<size_t>(queued));  // the edges' seconds aside
}

}  // namespace
}  // namespace torvane
