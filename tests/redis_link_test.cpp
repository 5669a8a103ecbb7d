#include "updata/redis_link.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/services_rig.h"
#include "support/redis_server.h"
#include "support/pty_board.h"
#include "support/tcp_proxy.h"
#include "tx485/logs.h"
#include "updata/redis_out.h"
#include "updata/redis_settings.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::RedisServer;

RedisSettings SettingsFor(const RedisServer& server) {
  RedisSettings s;
  s.addr = server.addr();
  s.db = 3;
  s.password = server.password();
  return s;
}

// The console lines a client wrote, one string each.
struct ConsoleLines {
  std::mutex mu;
  std::vector<std::string> lines;
  WriteFn Fn() {
    return [this](std::string_view t) {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(t);
    };
  }
  // The lines' texts after their time, in order.
  std::vector<std::string> Said() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }
};

// Services for the clients of these tests: the real clock unless a test
// moves it, logs that collect.
struct Rig : testing::ServicesRig {
  Rig() { clock.UseRealIntervals(); }
};

TEST(RedisLinkTest, SplitHostPort) {
  struct Case {
    const char* addr;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:6379", true, "127.0.0.1", 6379},
      {"[::1]:6380", true, "::1", 6380},
      {"redis.local:1", true, "redis.local", 1},
      {"127.0.0.1", false, "", 0},
      {":6379", false, "", 0},
      {"h:0", false, "", 0},
      {"h:70000", false, "", 0},
      {"h:63a", false, "", 0},
      {"h:", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string host;
    int port = 0;
    ASSERT_EQ(SplitHostPort(c.addr, &host, &port), c.ok) << c.addr;
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

TEST(RedisLinkTest, MirrorExpiresAfterMinuteAndEncodesValues) {
  RedisServer server;
  ASSERT_TRUE(server.Start());
  Rig rig;
  RedisClient client(SettingsFor(server), rig.services);

  const std::map<std::string, RtdValue> rtd = {
      {"l1_glgs_wd", 652},           {"l1_neg", -40},
      {"l1_pl", std::string("-X-")}, {"l1_name", std::string("锅炉 <1>")},
      {"l1_sb1_stoped", true},       {"l1_sb1_runing", false},
  };
  EXPECT_EQ(client.UpdateGlRtd(rtd), nullptr);
  const std::map<std::string, std::string> want = {
      {"l1_glgs_wd", "652"},   {"l1_neg", "-40"},      {"l1_pl", "-X-"},
      {"l1_name", "锅炉 <1>"}, {"l1_sb1_stoped", "1"}, {"l1_sb1_runing", "0"},
  };
  for (const auto& [key, value] : want) {
    EXPECT_EQ(server.Command({"GET", key}), value) << key;
    const int ttl = std::stoi(server.Command({"TTL", key}));
    EXPECT_GE(ttl, 55) << key;
    EXPECT_LE(ttl, 60) << key;
  }
  // Database 3 only.
  EXPECT_EQ(server.Command({"GET", "l1_glgs_wd"}, 0), "(nil)");

  // A plain SET removes the expiry a mirrored key had.
  EXPECT_EQ(client.SetEx60("l1_sb1_sxpl", 4800), nullptr);
  EXPECT_EQ(server.Command({"TTL", "l1_sb1_sxpl"}), "60");
  EXPECT_EQ(client.SetNoExpiry("l1_sb1_sxpl", 4500), nullptr);
  EXPECT_EQ(server.Command({"TTL", "l1_sb1_sxpl"}), "-1");
  EXPECT_EQ(server.Command({"GET", "l1_sb1_sxpl"}), "4500");
  EXPECT_EQ(client.SetNoExpiry("l1_sb1_warning", false), nullptr);
  using Reading = std::variant<int32_t, std::string>;
  EXPECT_EQ(client.UpdateGlRtd(std::map<std::string, Reading>{{"l1_ll", 17}, {"l1_yl", "-X-"}}),
            nullptr);
  EXPECT_EQ(server.Command({"GET", "l1_ll"}), "17");
  EXPECT_EQ(server.Command({"GET", "l1_yl"}), "-X-");
  EXPECT_EQ(server.Command({"GET", "l1_sb1_warning"}), "0");

  // A host name instead of the numeric address reaches the same server.
  RedisSettings by_name = SettingsFor(server);
  by_name.addr = "localhost:" + std::to_string(server.port());
  RedisClient named(by_name, rig.services);
  EXPECT_EQ(named.SetNoExpiry("by_name", "ok"), nullptr);
  EXPECT_EQ(server.Command({"GET", "by_name"}), "ok");

  // An error reply is reported and the connection stays usable.
  EXPECT_NE(client.Pipeline({{"INCR", "l1_pl"}}), nullptr);
  EXPECT_EQ(client.SetEx60("after_error", "x"), nullptr);
}

// Reads the server has processed between two INFO calls, minus what the INFO
// calls themselves cost.
TEST(RedisLinkTest, ThirtyEntriesTakeOneRoundTrip) {
  RedisServer server;
  ASSERT_TRUE(server.Start());
  Rig rig;
  RedisClient client(SettingsFor(server), rig.services);
  ASSERT_EQ(client.SetNoExpiry("warm", 1), nullptr);  // connection open, AUTH and SELECT done

  auto reads = [&] { return server.Info("stats", "total_reads_processed"); };
  const long long a = reads();
  const long long b = reads();
  const long long info_cost = b - a;

  std::map<std::string, RtdValue> rtd;
  for (int i = 0; i < 30; ++i) rtd["l2_d" + std::to_string(i)] = i * 7;
  EXPECT_EQ(client.UpdateGlRtd(rtd), nullptr);
  const long long c = reads();
  EXPECT_EQ(c - b - info_cost, 1) << "reads for the pipelined mirror";

  for (int i = 0; i < 30; ++i) client.SetEx60("l3_d" + std::to_string(i), i);
  const long long d = reads();
  EXPECT_EQ(d - c - info_cost, 30) << "reads for one SET at a time";

  EXPECT_EQ(server.Command({"DBSIZE"}), "61");
  const std::string stats = server.Command({"INFO", "commandstats"});
  EXPECT_NE(stats.find("cmdstat_set:calls=61,"), std::string::npos) << stats;
}

// With the server down every write fails at once between attempts; the
// attempts follow a pause of 1 s doubling up to 30 s, and writing works again
// once the server is back. The console and the link's state tell each
// outage once, however many attempts fail.
TEST(RedisLinkTest, DownServerSkipsWritesAndRecovers) {
  testing::ServicesRig rig;
  FakeClock& clock = rig.clock;
  RedisServer server;  // not started: the port refuses
  ConsoleLines console;
  RedisClient client(SettingsFor(server), rig.services, console.Fn());
  EXPECT_FALSE(client.link().tried);

  ErrorRef err = client.SetEx60("k", 1);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err, ErrRedisUnavailable);  // a real attempt
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(client.SetEx60("k", 2), ErrRedisUnavailable);  // skipped, no attempt
  clock.Advance(999ms);
  EXPECT_EQ(client.SetEx60("k", 3), ErrRedisUnavailable);
  clock.Advance(1ms);
  EXPECT_EQ(client.SetEx60("k", 4), nullptr);
  EXPECT_EQ(server.Command({"GET", "k"}), "4");
  EXPECT_FALSE(client.link().down);

  server.Stop();
  err = client.SetEx60("k", 5);  // the open connection breaks
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err, ErrRedisUnavailable);
  err = client.SetEx60("k", 6);  // connects afresh at once: refused
  EXPECT_NE(err, ErrRedisUnavailable);
  for (auto pause : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    clock.Advance(pause - 1ms);
    EXPECT_EQ(client.SetEx60("k", 7), ErrRedisUnavailable) << pause.count();
    clock.Advance(1ms);
    err = client.SetEx60("k", 8);
    EXPECT_NE(err, nullptr);
    EXPECT_NE(err, ErrRedisUnavailable) << pause.count();
  }
  const RedisClient::LinkState down = client.link();
  EXPECT_TRUE(down.tried && down.down);
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(client.SetEx60("k", 9), ErrRedisUnavailable);
  clock.Advance(30s);
  EXPECT_EQ(client.SetEx60("k", 10), nullptr);
  EXPECT_EQ(server.Command({"GET", "k"}), "10");
  EXPECT_EQ(server.Command({"TTL", "k"}), "60");
  EXPECT_FALSE(client.link().down);
  EXPECT_GT(client.link().since, down.since);  // the end of the outage
  const std::vector<std::string> said = console.Said();
  ASSERT_EQ(said.size(), 4u) << ::testing::PrintToString(said);
  const std::string addr = "（" + server.addr() + "）";
  EXPECT_EQ(said[0].rfind("Redis 无法连接" + addr + "：", 0), 0u) << said[0];
  EXPECT_EQ(said[1], "Redis 连接恢复" + addr + "\n");
  EXPECT_EQ(said[2].rfind("Redis 连接中断" + addr + "：", 0), 0u) << said[2];
  EXPECT_EQ(said[3], "Redis 连接恢复" + addr + "\n");
}

// Keys without expiry are written again, latest values, on every new
// connection: a server restarted without its data, or one that missed a
// change while it was away, gets them back with the next write.
TEST(RedisLinkTest, LastingKeysAreWrittenAgainOnEachNewConnection) {
  testing::ServicesRig rig;
  rig.clock.UseRealIntervals();
  RedisServer server;
  ASSERT_TRUE(server.Start());
  RedisClient client(SettingsFor(server), rig.services);
  RedisOut out([&client] { return &client; });
  out.SetNoExpiry("l1_gfj_sdpl", 3000);
  out.SetNoExpiry("l1_gfj_sdpl", 3500);
  out.SetNoExpiry("l1_gfj_sxpl", 5000);
  ASSERT_TRUE(out.Flush(3000ms));
  EXPECT_EQ(server.Command({"GET", "l1_gfj_sdpl"}), "3500");

  server.Stop();
  ASSERT_TRUE(server.Start());  // no persistence: nothing kept
  server.Command({"SET", "l1_gfj_sdpl", "3000"});  // an older value, say
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        out.SetEx60("l1_f40_rtime", "x");  // the next reading
        if (!out.Flush(3000ms)) return false;
        return server.Command({"GET", "l1_gfj_sdpl"}) == "3500";
      },
      10000ms));
  EXPECT_EQ(server.Command({"GET", "l1_gfj_sxpl"}), "5000");
  EXPECT_EQ(server.Command({"TTL", "l1_gfj_sdpl"}), "-1");
}

// Collects the messages a subscriber receives.
class Inbox {
 public:
  RedisMessageFn Fn() {
    return [this](std::string_view channel, std::string_view payload) {
      std::lock_guard<std::mutex> lock(mu_);
      got_.push_back(std::string(channel) + "|" + std::string(payload));
      cv_.notify_all();
    };
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return got_.size() >= n; });
  }
  std::vector<std::string> got() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

// Publishes once `receivers` subscribers listen (waits up to 15 s).
bool PublishWhenSubscribed(const RedisServer& server, const std::string& payload,
                           int receivers = 1) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string n = server.Command({"PUBSUB", "NUMSUB", "gl_ctrl_req"});
    if (n == "gl_ctrl_req\n" + std::to_string(receivers)) {
      return server.Command({"PUBLISH", "gl_ctrl_req", payload}) == std::to_string(receivers);
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(RedisLinkTest, SubscriberComesBackAfterServerRestart) {
  RedisServer server;
  ASSERT_TRUE(server.Start());
  RedisSettings settings = SettingsFor(server);
  settings.min_pause = 100ms;
  Rig rig;
  ConsoleLines console;
  RedisClient client(settings, rig.services, console.Fn());
  Inbox inbox;
  std::jthread sub([&](std::stop_token st) { client.Subscribe("gl_ctrl_req", inbox.Fn(), st); });

  ASSERT_TRUE(PublishWhenSubscribed(server, "l1_sb1,start"));
  ASSERT_TRUE(inbox.WaitFor(1));

  server.Stop();
  std::this_thread::sleep_for(400ms);  // a few refused attempts
  // The subscription alone tells the outage: no command was sent.
  EXPECT_TRUE(client.link().down);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(PublishWhenSubscribed(server, "l1_sb1,mbpl,455"));
  ASSERT_TRUE(inbox.WaitFor(2));
  EXPECT_EQ(inbox.got(),
            (std::vector<std::string>{"gl_ctrl_req|l1_sb1,start", "gl_ctrl_req|l1_sb1,mbpl,455"}));
  EXPECT_FALSE(client.link().down);
  const std::vector<std::string> said = console.Said();
  ASSERT_EQ(said.size(), 2u) << ::testing::PrintToString(said);
  EXPECT_EQ(said[0].rfind("Redis 连接中断", 0), 0u) << said[0];
  EXPECT_EQ(said[1].rfind("Redis 连接恢复", 0), 0u) << said[1];

  const auto t0 = std::chrono::steady_clock::now();
  sub.request_stop();
  sub.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// A connection that goes silent without being closed (a dead link, a frozen
// relay) is noticed by the unanswered PING; the subscriber opens a new one.
TEST(RedisLinkTest, SubscriberNoticesSilentlyDeadConnection) {
  RedisServer server;
  ASSERT_TRUE(server.Start());
  testing::TcpProxy proxy(server.port());
  RedisSettings settings = SettingsFor(server);
  settings.addr = "127.0.0.1:" + std::to_string(proxy.port());
  settings.min_pause = 100ms;
  settings.ping_interval = 200ms;
  settings.ping_timeout = 300ms;
  Rig rig;
  RedisClient client(settings, rig.services);
  Inbox inbox;
  std::jthread sub([&](std::stop_token st) { client.Subscribe("gl_ctrl_req", inbox.Fn(), st); });

  ASSERT_TRUE(PublishWhenSubscribed(server, "l1_sb1,stop"));
  ASSERT_TRUE(inbox.WaitFor(1));

  proxy.Freeze();
  // The frozen connection still counts on the server; a second subscriber
  // appears only when the client gave up on the first and subscribed anew.
  ASSERT_TRUE(PublishWhenSubscribed(server, "xhb2,stop", 2));
  ASSERT_TRUE(inbox.WaitFor(2));
  EXPECT_EQ(inbox.got().back(), "gl_ctrl_req|xhb2,stop");
  EXPECT_GE(proxy.accepted(), 2);
}

// A server that dies without a word (frozen: the connection stays open, no
// reset, no answer) while nothing is written: the writer's PING after 2 s
// of quiet goes unanswered past the command timeout, and the connection
// figure and the link turn down within 5 s; said once when it starts (the
// reconnect attempts against the frozen server included) and once when it
// ends.
TEST(RedisLinkTest, SilentlyDeadServerIsToldWithinSecondsAndSaidOnce) {
  RedisServer server;
  ASSERT_TRUE(server.Start());
  Rig rig;
  ConsoleLines console;
  RedisClient client(SettingsFor(server), rig.services, console.Fn());
  RedisOut out([&client] { return &client; });
  out.SetEx60("k", RedisValue(1));
  ASSERT_TRUE(out.Flush(5s));
  ASSERT_TRUE(client.connected());

  server.Freeze();
  const auto cut = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::WaitFor([&] { return !client.connected() && client.link().down; }, 10s));
  EXPECT_LE(std::chrono::steady_clock::now() - cut, 5s);
  std::this_thread::sleep_for(4s);  // more PINGs, each a failed attempt
  EXPECT_FALSE(client.connected());
  server.Freeze(false);
  ASSERT_TRUE(testing::WaitFor([&] { return client.connected() && !client.link().down; }, 40s));
  const std::vector<std::string> said = console.Said();
  ASSERT_EQ(said.size(), 2u) << ::testing::PrintToString(said);
  EXPECT_EQ(said[0].rfind("Redis 连接中断（" + server.addr() + "）：", 0), 0u) << said[0];
  EXPECT_EQ(said[1], "Redis 连接恢复（" + server.addr() + "）\n");
}

TEST(RedisLinkTest, ConnectRedisCreatesOneClientAndNeverLogsThePassword) {
  RedisServer server("Sup3r-Secret-Pw");
  ASSERT_TRUE(server.Start());
  Rig rig;
  std::vector<RedisClient*> seen(8);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] {
        ConnectRedis(rig.services, SettingsFor(server));
        seen[i] = rdsc.get();
      });
    }
  }
  ASSERT_NE(seen[0], nullptr);
  for (auto* c : seen) EXPECT_EQ(c, seen[0]);

  // The process's writes go through the writer's queue: flushed before looking.
  UpdateGlRtd(DatMap{{"l1_sb1_pl", 3500}});
  ASSERT_TRUE(redisOut().Flush(std::chrono::seconds(10)));
  EXPECT_EQ(server.Command({"GET", "l1_sb1_pl"}), "3500");
  EXPECT_EQ(server.Command({"TTL", "l1_sb1_pl"}), "60");
  SetEx60("l1_sb1_runing", true);
  SetNoExpiry("l1_sb1_sdpl", 4200);
  ASSERT_TRUE(redisOut().Flush(std::chrono::seconds(10)));
  EXPECT_EQ(server.Command({"GET", "l1_sb1_runing"}), "1");
  EXPECT_EQ(server.Command({"TTL", "l1_sb1_runing"}), "60");
  EXPECT_EQ(server.Command({"GET", "l1_sb1_sdpl"}), "4200");
  EXPECT_EQ(server.Command({"TTL", "l1_sb1_sdpl"}), "-1");

  // A wrong password: the attempt fails, and neither password is written.
  RedisSettings wrong = SettingsFor(server);
  wrong.password = "Wrong-Pw-123";
  RedisClient bad(wrong, rig.services);
  ErrorRef err = bad.SetEx60("x", 1);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message().find("Wrong-Pw-123"), std::string::npos);

  const std::string logged = rig.debugText.text() + rig.errText.text();
  const std::string addr = server.addr();
  EXPECT_NE(logged.find("连接redis..." + addr), std::string::npos) << logged;
  EXPECT_NE(logged.find("redis connected " + addr + "/3"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("Sup3r-Secret-Pw"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("Wrong-Pw-123"), std::string::npos) << logged;
  EXPECT_NE(logged.find("redis不可用"), std::string::npos) << logged;
}

}  // namespace
}  // namespace torvane
