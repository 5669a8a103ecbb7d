// The MQTT link against a real mosquitto broker on loopback: what is
// published and when, commands and their replies, the broker going away,
// authentication and TLS; and the [mqtt] settings.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "config/ini_file.h"
#include "support/fake_clock.h"
#include "support/mqtt_broker.h"
#include "support/services_rig.h"
#include "support/pty_board.h"
#include "support/test_util.h"
#include "updata/mqtt_link.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::MqttBroker;
using testing::MqttProbe;
using testing::MqttReceived;
using testing::TempDir;
using Json = nlohmann::json;

MqttSettings Settings(const MqttBroker& broker, const std::string& extra = "") {
  IniFile ini;
  EXPECT_EQ(ini.LoadText("[mqtt]\nurl = " + broker.url() + "\nsite = s1\n" + extra, "t.ini"), nullptr);
  std::vector<std::string> problems;
  MqttSettings s = MqttSettingsFromIni(ini, &problems);
  EXPECT_TRUE(problems.empty()) << problems.front();
  return s;
}

struct Rig {
  Rig() { clock.Set(MakeLocalTime(2026, 12, 15, 10, 0, 0)); }
  TempDir dir;
  testing::ServicesRig services{dir.path()};
  FakeClock& clock = services.clock;
  testing::TextSink lines;  // the link's console lines
  std::unique_ptr<MqttLink> link;
  std::vector<std::string> commands;
  std::mutex cmdMu;

  std::function<std::string()> info;  // <prefix>/info's payload, if any
  std::function<int(const char*)> queueSteps;  // the disk queue's step hook, if any

  void Start(const MqttSettings& s, const std::string& queue = "q") {
    MqttLink::Options o;
    o.info = info;
    o.queueSteps = queueSteps;
    o.settings = s;
    o.queueDir = dir.File(queue);
    o.console = lines.Writer();
    o.connectTimeout = 3s;
    o.command = [this](const std::string& p) {
      std::lock_guard<std::mutex> lock(cmdMu);
      commands.push_back(p);
      return p == "l1_xhb1,start" ? CtrlOutcome{true, "accepted"} : CtrlOutcome{false, "无此设备:sb9"};
    };
    link = std::make_unique<MqttLink>(std::move(o), services.services);
    ASSERT_EQ(link->Start(), nullptr);
  }
};

Json Payload(const MqttReceived& r) {
  return Json::parse(r.payload);
}

TEST(MqttLink, ReadingsOnChangeWithDeadbandAndFullStateByHeartbeat) {
  MqttBroker broker;
  ASSERT_TRUE(broker.Start());
  MqttProbe probe(broker.port(), "torvane/s1/#");
  Rig rig;
  rig.Start(Settings(broker, "heartbeat = 60\ndeadband.l1_wd = 5\n"));
  ASSERT_TRUE(testing::WaitFor([&] { return rig.link->connected(); }, 10s)) << rig.lines.text();

  const auto t0 = rig.clock.Now();
  auto read = [&](int wd, int p, const std::string& mark = "") {
    DatMap v{{"l1_wd", wd}, {"l1_p", p}};
    if (!mark.empty()) v["l1_s"] = mark;
    rig.link->OnReadings("l1", rig.clock.Now(), v);
    rig.clock.Advance(2s);
  };
  read(100, 7);            // first: the full state
  read(103, 7);            // within the deadband, no change: nothing
  read(105, 8);            // 105-100 = 5 reaches the deadband; p changed
  read(106, 8, "-X-");     // a text value is new
  read(101, 8, "-X-");     // 101 vs the published 105: 4, nothing
  rig.clock.Advance(60s);  // the heartbeat is due
  read(101, 8, "-X-");
  ASSERT_TRUE(rig.link->WaitDrained(10s));
  ASSERT_TRUE(probe.WaitFor([](auto& got) {
    size_t n = 0;
    for (auto& r : got) n += r.topic == "torvane/s1/rtd/l1";
    return n >= 4;
  }, 10s));
  std::vector<MqttReceived> rtd = probe.On("torvane/s1/rtd/l1");
  ASSERT_EQ(rtd.size(), 4u);
  EXPECT_EQ(Payload(rtd[0]), Json({{"time", FormatRfc3339(t0)}, {"l1_wd", 100}, {"l1_p", 7}}));
  EXPECT_EQ(Payload(rtd[1]), Json({{"time", FormatRfc3339(t0 + 4s)}, {"l1_wd", 105}, {"l1_p", 8}}));
  EXPECT_EQ(Payload(rtd[2]), Json({{"time", FormatRfc3339(t0 + 6s)}, {"l1_s", "-X-"}}));
  EXPECT_EQ(Payload(rtd[3]),
            Json({{"time", FormatRfc3339(t0 + 70s)}, {"l1_wd", 101}, {"l1_p", 8}, {"l1_s", "-X-"}}));
  for (auto& r : rtd) EXPECT_FALSE(r.retain);

  // "online" is retained: a consumer that subscribes late still sees it.
  MqttProbe late(broker.port(), "torvane/s1/status");
  ASSERT_TRUE(late.WaitFor([](auto& got) { return !got.empty(); }, 5s));
  EXPECT_EQ(late.Received()[0].payload, "online");
  EXPECT_TRUE(late.Received()[0].retain);
  EXPECT_EQ(rig.link->figures().published, 4u);
  EXPECT_GT(rig.link->figures().latencyCount, 0u);

  // An orderly stop replaces it with "offline".
  rig.link->Stop();
  ASSERT_TRUE(late.WaitFor([](auto& got) { return got.size() >= 2; }, 5s));
  EXPECT_EQ(late.Received()[1].payload, "offline");
}

TEST(MqttLink, DriveChangesAndEventsAreEachPublishedOnce) {
  MqttBroker broker;
  ASSERT_TRUE(broker.Start());
  MqttProbe probe(broker.port(), "torvane/s1/#");
  Rig rig;
  rig.Start(Settings(broker));
  DriveState d{"l1", "xhb1", false, false, false, 3000, 5000, 2550};
  rig.link->OnDriveState(d, rig.clock.Now());
  rig.link->OnDriveState(d, rig.clock.Now());  // the same again: nothing
  d.running = true;
  rig.link->OnDriveState(d, rig.clock.Now() + 1s);
  d.known = false;  // the board stopped answering: a change of its own
  rig.link->OnDriveState(d, rig.clock.Now() + 2s);
  rig.link->OnEvent({"2026-12-15T10:00:03+08:00", "cmd", "mqtt", "l1_xhb1", "start", "", "accepted"});
  ASSERT_TRUE(rig.link->WaitDrained(10s)) << rig.lines.text();
  ASSERT_TRUE(probe.WaitFor([](auto& got) { return got.size() >= 5; }, 10s));
  auto drives = probe.On("torvane/s1/drives/l1");
  ASSERT_EQ(drives.size(), 3u);
  EXPECT_EQ(Payload(drives[0]), Json({{"time", FormatRfc3339(rig.clock.Now())}, {"drive", "xhb1"},
                                      {"running", false}, {"alarm", false}, {"stopped", false},
                                      {"sdpl", 3000}, {"sxpl", 5000}, {"xxpl", 2550},
                                      {"state", "stopped"}}));
  EXPECT_TRUE(Payload(drives[1])["running"].get<bool>());
  EXPECT_EQ(Payload(drives[1])["state"], "running");
  EXPECT_EQ(Payload(drives[2])["state"], "unknown");
  auto events = probe.On("torvane/s1/events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Payload(events[0])["source"], "mqtt");
  EXPECT_EQ(Payload(events[0])["time"], "2026-12-15T10:00:03+08:00");
}

TEST(MqttLink, CommandsGetRepliesWithTheirCorrelationDataAndRetainedOnesAreRefused) {
  MqttBroker broker;
  ASSERT_TRUE(broker.Start());
  MqttProbe probe(broker.port(), "torvane/s1/cmd/result");
  Rig rig;
  rig.Start(Settings(broker));
  ASSERT_TRUE(testing::WaitFor([&] { return rig.link->connected(); }, 10s));
  ASSERT_TRUE(testing::WaitFor([&] { return broker.Log().find("torvane-s1 1 torvane/s1/cmd") != std::string::npos; }, 5s));
  ASSERT_TRUE(probe.Publish("torvane/s1/cmd", "l1_xhb1,start", false, "req-1"));
  ASSERT_TRUE(probe.Publish("torvane/s1/cmd", "l1_sb9,stop", false, std::string("\x00\xff", 2)));
  ASSERT_TRUE(probe.WaitFor([](auto& got) { return got.size() >= 2; }, 10s)) << broker.Log();
  auto got = probe.Received();
  EXPECT_EQ(Payload(got[0])["command"], "l1_xhb1,start");
  EXPECT_EQ(Payload(got[0])["result"], "accepted");
  EXPECT_EQ(got[0].correlation, "req-1");
  EXPECT_EQ(Payload(got[1])["command"], "l1_sb9,stop");
  EXPECT_EQ(Payload(got[1])["result"], "无此设备:sb9");
  EXPECT_EQ(got[1].correlation, std::string("\x00\xff", 2));

  // Too long: refused at once with a reply repeating only its beginning.
  probe.Clear();
  ASSERT_TRUE(probe.Publish("torvane/s1/cmd", "l1_xhb1,mbpl,3000," + std::string(5000, 'x'), false, "big"));
  ASSERT_TRUE(probe.WaitFor([](auto& got) { return !got.empty(); }, 10s)) << broker.Log();
  EXPECT_EQ(Payload(probe.Received()[0])["result"],
            "命令过长（5018 字节，上限 4096 字节），未执行 / command too long, not carried out");
  EXPECT_EQ(Payload(probe.Received()[0])["command"],
            "l1_xhb1,mbpl,3000," + std::string(46, 'x') + "…(5018 字节)");
  EXPECT_EQ(probe.Received()[0].correlation, "big");

  // A retained command would run again at every reconnect: it is refused.
  probe.Clear();
  rig.link->Stop();
  ASSERT_TRUE(probe.Publish("torvane/s1/cmd", "l1_xhb1,start", true));
  std::this_thread::sleep_for(300ms);
  rig.link.reset();
  rig.Start(Settings(broker));
  ASSERT_TRUE(probe.WaitFor([](auto& got) { return !got.empty(); }, 10s));
  EXPECT_NE(Payload(probe.Received()[0])["result"].get<std::string>().find("保留"), std::string::npos);
  std::lock_guard<std::mutex> lock(rig.cmdMu);
  EXPECT_EQ(rig.commands, (std::vector<std::string>{"l1_xhb1,start", "l1_sb9,stop"}));
  probe.Publish("torvane/s1/cmd", "", true);  // clears the retained message
}

// The broker goes away while news keeps coming, and the link is restarted
// before it returns: everything arrives once it is back, in order, with the
// original times, and the queue drains.
// Which build runs the site: retained on <prefix>/info at every connect, and
// again when it changes (the boilers, once the scan has found them); the
// status payloads stay "online"/"offline".
TEST(MqttLink, BuildInfoIsRetainedOnEveryConnectAndWhenItChanges) {
  MqttBroker broker;
  ASSERT_TRUE(broker.Start());
  Rig rig;
  std::mutex mu;
  std::vector<std::string> boilers;
  rig.info = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return MqttInfoJson("1.2.3", "2026-12-15T10:00:00+08:00", boilers);
  };
  rig.Start(Settings(broker));
  MqttProbe probe(broker.port(), "torvane/s1/info");
  ASSERT_TRUE(probe.WaitFor([](auto& got) { return got.size() >= 1; }, 10s));
  {
    // A reader that comes later gets it from the broker.
    MqttProbe late(broker.port(), "torvane/s1/+");
    ASSERT_TRUE(late.WaitFor([](auto& got) { return got.size() >= 2; }, 10s));
    const auto info = late.On("torvane/s1/info");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_TRUE(info[0].retain);
    EXPECT_EQ(Payload(info[0]), Json({{"version", "1.2.3"},
                                      {"started", "2026-12-15T10:00:00+08:00"},
                                      {"boilers", Json::array()}}));
    EXPECT_EQ(late.On("torvane/s1/status").at(0).payload, "online");
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    boilers = {"l1", "l2"};
  }
  ASSERT_TRUE(probe.WaitFor([](auto& got) { return got.size() >= 2; }, 10s));
  EXPECT_EQ(Payload(probe.Received()[1])["boilers"], Json({"l1", "l2"}));
  std::this_thread::sleep_for(1500ms);  // unchanged: not published again
  EXPECT_EQ(probe.Received().size(), 2u);
  // A new connection publishes it again, even to a broker that lost it.
  ASSERT_TRUE(probe.Publish("torvane/s1/info", "", true));
  std::this_thread::sleep_for(1500ms);  // the broker has saved its state
  broker.Stop(true);
  ASSERT_TRUE(testing::WaitFor([&] { return !rig.link->connected(); }, 10s));
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(testing::WaitFor([&] { return rig.link->connected(); }, 20s));
  MqttProbe again(broker.port(), "torvane/s1/info");
  ASSERT_TRUE(again.WaitFor([](auto& got) { return got.size() >= 1; }, 10s));
  EXPECT_EQ(Payload(again.Received()[0])["boilers"], Json({"l1", "l2"}));
}

TEST(MqttLink, StoresWhileTheBrokerIsAwayAndAcrossARestart) {
  MqttBroker broker;
  ASSERT_TRUE(broker.Start());
  Rig rig;
  rig.Start(Settings(broker, "heartbeat = 3600\n"));
  ASSERT_TRUE(testing::WaitFor([&] { return rig.link->connected(); }, 10s));
  MqttProbe probe(broker.port(), "torvane/s1/#", "", "", "probe-1");
  std::this_thread::sleep_for(1500ms);  // the broker has saved the probe's session
  broker.Stop(true);
  ASSERT_TRUE(testing::WaitFor([&] { return !rig.link->connected(); }, 10s));
  std::vector<std::string> times;
  for (int i = 0; i < 300; ++i) {
    times.push_back(FormatRfc3339(rig.clock.Now()));
    rig.link->OnReadings("l1", rig.clock.Now(), {{"l1_n", i}});
    if (i % 100 == 50) rig.link->OnDriveState({"l1", "xhb1", i > 100, false, false, i, 0, 0}, rig.clock.Now());
    rig.clock.Advance(1s);
    if (i == 150) {
      // A restart in the middle of the outage.
      rig.link.reset();
      rig.Start(Settings(broker, "heartbeat = 3600\n"));
    }
  }
  ASSERT_TRUE(testing::WaitFor([&] { return rig.link->figures().queued == 303; }, 10s))
      << rig.link->figures().queued;
  // A few retries (after 1 s and 2 s): one line for them all.
  EXPECT_FALSE(rig.link->WaitDrained(3500ms));
  EXPECT_EQ(testing::CountOf(rig.lines.text(), "连接失败"), 1u) << "one line, not one per retry:\n"
                                                                << rig.lines.text();

  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(rig.link->WaitDrained(60s)) << rig.lines.text();
  // The broker has them all; the probe gets them a moment later, among the
  // status and info messages of the reconnections.
  auto stored = [](const std::vector<MqttReceived>& got) {
    size_t n = 0;
    for (auto& r : got) n += r.topic == "torvane/s1/rtd/l1" || r.topic == "torvane/s1/drives/l1";
    return n;
  };
  ASSERT_TRUE(probe.WaitFor([&](auto& got) { return stored(got) >= 303; }, 10s)) << stored(probe.Received());
  std::vector<int> seen;
  int drives = 0;
  for (auto& r : probe.Received()) {
    if (r.topic == "torvane/s1/drives/l1") {
      ++drives;
      continue;
    }
    if (r.topic != "torvane/s1/rtd/l1") continue;
    Json j = Payload(r);
    const int n = j["l1_n"].get<int>();
    seen.push_back(n);
    EXPECT_EQ(j["time"], times[static_cast<size_t>(n)]);
  }
  EXPECT_EQ(drives, 3);
  ASSERT_EQ(seen.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
  EXPECT_EQ(rig.link->figures().queued, 0u);
}

// A broker that dies without a word (frozen: the connection stays open, no
// reset, no answer) is counted as gone within seconds, not at the end of
// the keep-alive; the outage is said once when it starts, however many
// reconnect attempts fail, and once when it ends.
TEST(MqttLink, SilentlyDeadBrokerIsToldWithinSecondsAndSaidOnce) {
  MqttBroker broker;
  ASSERT_TRUE(broker.Start());
  Rig rig;
  rig.Start(Settings(broker, "keepalive = 60\n"));
  ASSERT_TRUE(testing::WaitFor([&] { return rig.link->connected(); }, 10s));
  std::this_thread::sleep_for(2500ms);  // quiet, answered probes: still up
  ASSERT_TRUE(rig.link->connected()) << rig.lines.text();

  broker.Freeze();
  const auto cut = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::WaitFor([&] { return !rig.link->connected(); }, 10s));
  EXPECT_LE(std::chrono::steady_clock::now() - cut, 5s);
  // Attempts that reach the frozen broker's backlog and time out (3 s here).
  std::this_thread::sleep_for(5s);
  broker.Freeze(false);
  ASSERT_TRUE(testing::WaitFor([&] { return rig.link->connected(); }, 15s)) << rig.lines.text();
  const std::string said = rig.lines.text();
  EXPECT_EQ(testing::CountOf(said, "MQTT 连接断开（" + broker.url() + "）：代理 "), 1u) << said;
  EXPECT_EQ(testing::CountOf(said, "秒没有应答"), 1u) << said;
  EXPECT_EQ(testing::CountOf(said, "连接失败"), 0u) << said;
  EXPECT_EQ(testing::CountOf(said, "MQTT 已连接"), 2u) << said;
}

// The queue's disk takes nothing for a while: one console and error-log line
// when it begins and one when it ends, what was lost counted by kind, and
// the drive state that could not be kept sent once the disk takes it again,
// with no new report from the board.
TEST(MqttLink, DiskThatTakesNothingIsSaidOnceAndTheLostDriveStateIsSentAgain) {
  MqttBroker broker;
  ASSERT_TRUE(broker.Start());
  MqttProbe probe(broker.port(), "torvane/s1/#");
  Rig rig;
  std::atomic<bool> full{false};
  rig.queueSteps = [&](const char* step) {
    return full.load() && std::string(step) == "append.write" ? ENOSPC : 0;
  };
  rig.Start(Settings(broker));
  ASSERT_TRUE(testing::WaitFor([&] { return rig.link->connected(); }, 10s)) << rig.lines.text();
  DriveState d{"l1", "xhb1", true, false, false, 3000, 5000, 2550};
  rig.link->OnDriveState(d, rig.clock.Now());
  ASSERT_TRUE(rig.link->WaitDrained(10s));
  full = true;
  d.sdpl = 3500;
  rig.link->OnDriveState(d, rig.clock.Now());
  rig.link->OnDriveState(d, rig.clock.Now());  // reported again: the same state
  for (int i = 0; i < 3; ++i) {
    rig.link->OnEvent({"2026-12-15T10:00:03+08:00", "cmd", "mqtt", "l1_xhb1", "start", "", "accepted"});
  }
  ASSERT_TRUE(testing::WaitFor([&] { return rig.link->figures().lost[2] == 3; }, 10s));
  EXPECT_GE(rig.link->figures().lost[1], 1u);
  full = false;
  ASSERT_TRUE(probe.WaitFor([](auto& got) {
    for (auto& r : got) {
      if (r.topic == "torvane/s1/drives/l1" && Json::parse(r.payload)["sdpl"] == 3500) return true;
    }
    return false;
  }, 10s)) << rig.lines.text();
  EXPECT_EQ(probe.On("torvane/s1/events").size(), 0u);
  const std::string text = rig.lines.text();
  const auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("MQTT 队列无法写入"), 1u) << text;
  EXPECT_EQ(count("MQTT 队列已恢复写入"), 1u) << text;
  EXPECT_NE(rig.services.errText.text().find("MQTT 队列无法写入"), std::string::npos);
}

TEST(MqttLink, WrongPasswordIsOneClearLineAndTheLinkKeepsTrying) {
  MqttBroker broker("site1", "right-Pass#1");
  ASSERT_TRUE(broker.Start());
  Rig rig;
  rig.Start(Settings(broker, "user = site1\npassword = wrong-Pass#2\n"));
  ASSERT_TRUE(testing::WaitFor(
      [&] { return testing::CountOf(broker.Log(), "New connection from") >= 3; }, 20s))
      << broker.Log();
  const std::string lines = rig.lines.text();
  EXPECT_EQ(testing::CountOf(lines, "用户名或密码错误"), 1u) << lines;
  EXPECT_EQ(lines.find("wrong-Pass#2"), std::string::npos);
  EXPECT_FALSE(rig.link->connected());
  EXPECT_EQ(rig.link->figures().connects, 0u);
}

TEST(MqttLink, TlsIsVerifiedAgainstTheConfiguredCa) {
  TempDir certs;
  MqttBroker::Tls tls;
  ASSERT_TRUE(testing::MakeTestCertificates(certs.path(), "site-ca", &tls));
  MqttBroker::Tls other;
  TempDir otherDir;
  ASSERT_TRUE(testing::MakeTestCertificates(otherDir.path(), "other-ca", &other));
  MqttBroker broker;
  broker.UseTls(tls);
  ASSERT_TRUE(broker.Start()) << broker.Log();

  Rig good;
  good.Start(Settings(broker, "ca_file = " + tls.caFile + "\n"));
  ASSERT_TRUE(testing::WaitFor([&] { return good.link->connected(); }, 10s)) << good.lines.text();
  good.link->OnEvent({"2026-12-15T10:00:03+08:00", "cmd", "mqtt", "l1_xhb1", "start", "", "accepted"});
  EXPECT_TRUE(good.link->WaitDrained(10s));

  Rig wrong;
  wrong.Start(Settings(broker, "ca_file = " + other.caFile + "\n"));
  ASSERT_TRUE(testing::WaitFor([&] { return wrong.lines.text().find("TLS") != std::string::npos; }, 10s));
  EXPECT_NE(wrong.lines.text().find("ca_file"), std::string::npos) << wrong.lines.text();
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(wrong.link->connected());
  EXPECT_EQ(testing::CountOf(wrong.lines.text(), "握手失败"), 1u) << wrong.lines.text();
}

// A broker that asks for client certificates: the site's certificate from the
// broker's CA is let in; none, one from another CA and a key with a
// passphrase each give one line that names what to fix, and the link keeps
// trying without repeating it.
TEST(MqttLink, ClientCertificatesWhenTheBrokerAsks) {
  TempDir certs, otherDir;
  MqttBroker::Tls tls, other;
  ASSERT_TRUE(testing::MakeTestCertificates(certs.path(), "site-ca", &tls));
  ASSERT_TRUE(testing::MakeTestCertificates(otherDir.path(), "other-ca", &other));
  const std::string locked = certs.File("locked.key");
  ASSERT_EQ(std::system(("/usr/bin/openssl pkey -in " + tls.clientKeyFile +
                         " -aes256 -passout pass:Secr3t -out " + locked)
                            .c_str()),
            0);
  tls.requireClientCert = true;
  MqttBroker broker;
  broker.UseTls(tls);
  ASSERT_TRUE(broker.Start()) << broker.Log();

  const std::string ca = "ca_file = " + tls.caFile + "\n";
  Rig good;
  good.Start(Settings(broker, ca + "cert_file = " + tls.clientCertFile + "\nkey_file = " +
                                  tls.clientKeyFile + "\n"));
  ASSERT_TRUE(testing::WaitFor([&] { return good.link->connected(); }, 10s)) << good.lines.text();
  good.link->OnEvent({"2026-12-15T10:00:03+08:00", "cmd", "mqtt", "l1_xhb1", "start", "", "accepted"});
  EXPECT_TRUE(good.link->WaitDrained(10s));

  // The broker's refusals may come as its alert or as a reset before the
  // alert is read: the line names the cause either way.
  struct Case {
    std::string keys;
    std::string line;  // a part of the one line the console shows
  };
  const Case cases[] = {
      {"", "代理要求"},
      {"cert_file = " + other.clientCertFile + "\nkey_file = " + other.clientKeyFile + "\n",
       "不认可本站的客户端证书"},
      {"cert_file = " + tls.clientCertFile + "\nkey_file = " + locked + "\n", "key_file 不是可用的私钥"},
      {"cert_file = " + other.clientCertFile + "\nkey_file = " + tls.clientKeyFile + "\n",
       "cert_file 与 key_file 不是一对"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.Start(Settings(broker, ca + c.keys));
    ASSERT_TRUE(testing::WaitFor([&] { return rig.lines.text().find("TLS") != std::string::npos; }, 10s))
        << c.line << rig.lines.text();
    std::this_thread::sleep_for(2500ms);  // two more attempts at least
    const std::string lines = rig.lines.text();
    EXPECT_FALSE(rig.link->connected()) << c.line;
    EXPECT_EQ(testing::CountOf(lines, c.line), 1u) << lines;
    EXPECT_EQ(testing::CountOf(lines, "连接失败"), 1u) << lines;
    EXPECT_EQ(lines.find("Secr3t"), std::string::npos);
  }
}

// The [mqtt] section: defaults, and a clear line for every wrong key that
// never repeats the password.
TEST(MqttSettings, DefaultsAndProblems) {
  IniFile none;
  std::vector<std::string> problems;
  EXPECT_FALSE(MqttSettingsFromIni(none, &problems).enabled);

  IniFile ini;
  ASSERT_EQ(ini.LoadText("[mqtt]\nurl = mqtt://10.0.0.5\nsite = s7\nuser = u\npassword = Secr3t!\n", "a"), nullptr);
  MqttSettings s = MqttSettingsFromIni(ini, &problems);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(s.port, 1883);
  EXPECT_EQ(s.prefix, "torvane/s7");
  EXPECT_EQ(s.clientId, "torvane-s7");
  EXPECT_EQ(s.heartbeat, 60);
  EXPECT_EQ(s.queueLimit, uint64_t{64} << 20);
  EXPECT_EQ(s.protocol, 5);
  EXPECT_EQ(s.Describe().find("Secr3t!"), std::string::npos);
  EXPECT_NE(s.Describe().find("password=***"), std::string::npos);

  struct Case {
    std::string body;
    std::string problem;  // a part of the one expected line
  };
  const Case cases[] = {
      {"url = http://h:1\nsite = a\n", "url 格式错误"},
      {"url = mqtt://h:0\nsite = a\n", "url 格式错误"},
      {"url = mqtt://u:Secr3t!@h:1883\nsite = a\n", "url 不能含用户名或密码"},
      {"site = a\n", "缺少 url"},
      {"url = mqtt://h\n", "缺少 site"},
      {"url = mqtt://h\nsite = a/b\n", "site 不能含"},
      {"url = mqtt://h\nsite = a\nprefix = x/#\n", "prefix 不能含"},
      {"url = mqtts://h\nsite = a\n", "需要 ca_file"},
      {"url = mqtts://h\nsite = a\nca_file = /nonexistent/ca.crt\n", "ca_file 无法读取"},
      {"url = mqtts://h\nsite = a\nca_file = /etc/hostname\ncert_file = /etc/hostname\n",
       "须同时设置"},
      {"url = mqtts://h\nsite = a\nca_file = /etc/hostname\ncert_file = /etc/hostname\n"
       "key_file = /nonexistent/k.pem\n",
       "key_file 无法读取"},
      {"url = mqtt://h\nsite = a\ncert_file = /etc/hostname\nkey_file = /etc/hostname\n",
       "只用于 mqtts://"},
      {"url = mqtt://h\nsite = a\nkeepalive = 2\n", "keepalive"},
      {"url = mqtt://h\nsite = a\nheartbeat = x\n", "heartbeat"},
      {"url = mqtt://h\nsite = a\nqueue_limit = 12Q\n", "queue_limit"},
      {"url = mqtt://h\nsite = a\nprotocol = 4\n", "protocol"},
      {"url = mqtt://h\nsite = a\ndeadband.l1_wd = -1\n", "deadband.l1_wd"},
      {"url = mqtt://h\nsite = a\npasword = Secr3t!\n", "未知的键 pasword"},
      {"url = mqtt://h\nsite = a\npassword = Secr3t!\n", "没有 user"},
  };
  for (const Case& c : cases) {
    IniFile f;
    ASSERT_EQ(f.LoadText("[mqtt]\n" + c.body, "c"), nullptr);
    std::vector<std::string> p;
    MqttSettingsFromIni(f, &p);
    ASSERT_EQ(p.size(), 1u) << c.body;
    EXPECT_NE(p[0].find(c.problem), std::string::npos) << p[0];
    EXPECT_EQ(p[0].find("Secr3t!"), std::string::npos) << p[0];
  }
  IniFile q;
  ASSERT_EQ(q.LoadText("[mqtt]\nurl = mqtt://h:1884\nsite = a\nqueue_limit = 8M\nprotocol = 3.1.1\ndeadband.L1_WD = 2.5\n", "q"), nullptr);
  s = MqttSettingsFromIni(q, &problems);
  EXPECT_EQ(s.port, 1884);
  EXPECT_EQ(s.queueLimit, uint64_t{8} << 20);
  EXPECT_EQ(s.protocol, 4);
  EXPECT_EQ(s.deadband.at("l1_wd"), 2.5);
}

}  // namespace
}  // namespace torvane
