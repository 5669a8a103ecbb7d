// The whole master against a simulator that misbehaves on purpose: replies
// late, twice, behind an echo of the request or behind a noise byte, at
// random on about a third of the requests. The simulator's readings are the
// same on every read, so any value served under a wrong name differs from
// what a clean line gives: no such value may ever reach the table.
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "funcs/text.h"
#include "support/master_plant.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Entries that change by themselves (times, raw bytes, the energy total).
bool Moving(const std::string& key) {
  return EndsWith(key, "_rtime") || EndsWith(key, "_res") || EndsWith(key, "_sc_nl");
}

const std::vector<std::string> kSettled = {"l1_f47_rtime", "l2_f47_rtime", "l1_xhb1_runing",
                                           "l2_gfj_runing", "l1_sc_gl", "l2_sc_gl"};

using Seen = std::map<std::string, std::set<std::string>>;

// Samples the table every 250 ms for `span`: every value seen per key. With
// `redis`, also the Redis mirror's values (under "redis:<key>").
Seen Sample(testing::MasterPlant& plant, std::chrono::seconds span, size_t* samples,
            bool redis = false) {
  Seen seen;
  std::vector<std::string> mirrored;
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    testing::HttpReply r = plant.Get("/gl/rtd");
    if (r.status == 200) {
      ++*samples;
      const Json table = Json::parse(r.body);
      for (const auto& [key, value] : table.items()) {
        if (!Moving(key)) seen[key].insert(value.dump());
      }
    }
    if (redis) {
      if (mirrored.empty()) {
        for (const std::string& k : Split(plant.redis().Command({"KEYS", "l*"}), '\n')) {
          if (!k.empty() && !Moving(k)) mirrored.push_back(k);
        }
      }
      if (!mirrored.empty()) {
        std::vector<std::string> argv{"MGET"};
        argv.insert(argv.end(), mirrored.begin(), mirrored.end());
        const std::vector<std::string> values = Split(plant.redis().Command(argv), '\n');
        for (size_t i = 0; i < values.size() && i < mirrored.size(); ++i) {
          if (values[i] != "(nil)") seen["redis:" + mirrored[i]].insert(values[i]);
        }
      }
    }
    std::this_thread::sleep_for(250ms);
  }
  return seen;
}

// Values seen that the reference never showed (the disconnected marker aside).
std::map<std::string, std::string> Wrong(const Seen& reference, const Seen& seen) {
  std::map<std::string, std::string> wrong;
  for (const auto& [key, values] : seen) {
    auto it = reference.find(key);
    if (it == reference.end()) continue;
    for (const std::string& v : values) {
      if (!it->second.count(v) && v != "\"-X-\"" && v != "-X-") wrong[key] += v + " ";
    }
  }
  return wrong;
}

TEST(FaultyLine, NoWrongValueEverReachesTheTable) {
  // What a clean line gives: the codes 44 to 47 share the names of 40 to 43
  // with values of their own, so a reading has one value per code.
  std::map<std::string, std::set<std::string>> reference;
  size_t samples = 0;
  {
    testing::MasterPlant clean;
    ASSERT_TRUE(clean.WaitReady(kSettled, 60000ms)) << clean.Diagnostics();
    reference = Sample(clean, 20s, &samples);
  }
  ASSERT_GT(reference.size(), 50u);

  testing::MasterPlant plant(
      "", "", {},
      "late=0.1@300ms,repeat=0.1,echo=0.1,before=0.1,seed=11");
  ASSERT_TRUE(plant.WaitReady(kSettled, 90000ms)) << plant.Diagnostics();
  samples = 0;
  const std::map<std::string, std::string> wrong = Wrong(reference, Sample(plant, 30s, &samples));
  EXPECT_GT(samples, 50u);
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong) << "\n" << plant.Diagnostics();
  // A board that sends no CRC and does not repeat the code is judged as
  // before: nothing learned, no reply refused for it.
  EXPECT_EQ(plant.TxLog().find("ReplyCheck:"), std::string::npos);
  EXPECT_EQ(plant.TxLog().find("TxCrc"), std::string::npos);
  EXPECT_EQ(plant.TxLog().find("TxFc"), std::string::npos);
  // The faults did happen, and readings kept coming.
  const std::string sim = plant.SimOut();
  for (const char* fault : {"故障:late", "故障:repeat", "故障:echo", "故障:before"}) {
    EXPECT_NE(sim.find(fault), std::string::npos) << fault;
  }
}

// A board that ends its replies with their CRC and repeats the code in byte
// 1, on a line that flips bits (data and CRC alike) and delivers replies too
// late for their own exchange, once the master has learned the board: every
// damaged or misplaced reply is refused and logged, none of its values reaches
// the table or Redis.
TEST(FaultyLine, ACheckingBoardsDamagedRepliesNeverReachTheTable) {
  const std::vector<std::string> crcBoard = {"--kzb-crc"};
  Seen reference;
  size_t samples = 0;
  {
    testing::MasterPlant clean("", "", {}, "", crcBoard);
    ASSERT_TRUE(clean.WaitReady(kSettled, 60000ms)) << clean.Diagnostics();
    reference = Sample(clean, 15s, &samples, true);
  }
  ASSERT_GT(reference.size(), 50u);

  // The line is clean for the first 80 requests (the boards are learned in
  // 8 fixed reads each), then 30 % of the replies have a bit flipped and 30 %
  // come 260 ms late, some behind a silent request.
  testing::MasterPlant plant("", "", {}, "from=80,flip=0.3,late=0.3@260ms,silent=0.1,seed=29",
                             crcBoard);
  ASSERT_TRUE(plant.WaitReady(kSettled, 90000ms)) << plant.Diagnostics();
  samples = 0;
  const std::map<std::string, std::string> wrong =
      Wrong(reference, Sample(plant, 45s, &samples, true));
  EXPECT_GT(samples, 50u);
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong) << "\n" << plant.Diagnostics();

  const std::string metrics = plant.Get("/gl/metrics").body;
  const std::string tx = plant.TxLog();
  EXPECT_NE(tx.find("ReplyCheck:1:learned crc, learned fc"), std::string::npos) << tx.substr(0, 4000);
  EXPECT_NE(metrics.find("torvane_reply_check_learned{boiler=\"l1\",check=\"crc\"} 1"),
            std::string::npos)
      << metrics;
  uint64_t counted = 0;
  for (const std::string& line : Split(metrics, '\n')) {
    if (StartsWith(line, "torvane_reply_check_failures_total{")) {
      counted += std::stoull(line.substr(line.rfind(' ') + 1));
    }
  }
  // Each refused reply has its line (and its failed read) in tx.log.
  const size_t logged = testing::CountOf(tx, "Warn.Crc:") + testing::CountOf(tx, "Warn.Fc:");
  EXPECT_GT(testing::CountOf(tx, "Warn.Crc:"), 0u);
  EXPECT_GT(counted, 0u);
  EXPECT_GE(logged, counted);
  EXPECT_GE(testing::CountOf(tx, ":TxCrc:") + 1,
            testing::CountOf(tx, "Warn.Crc:"));  // the last line may lag
  const std::string sim = plant.SimOut();
  for (const char* fault : {"故障:flip", "故障:late", "故障:silent"}) {
    EXPECT_NE(sim.find(fault), std::string::npos) << fault;
  }
}

}  // namespace
}  // namespace torvane
