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

// Samples the table every 250 ms for `span`: every value seen per key.
std::map<std::string, std::set<std::string>> Sample(testing::MasterPlant& plant,
                                                    std::chrono::seconds span, size_t* samples) {
  std::map<std::string, std::set<std::string>> seen;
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
    std::this_thread::sleep_for(250ms);
  }
  return seen;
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
  std::map<std::string, std::string> wrong;  // key: the wrong values seen
  for (const auto& [key, values] : Sample(plant, 30s, &samples)) {
    auto it = reference.find(key);
    if (it == reference.end()) continue;
    for (const std::string& v : values) {
      if (!it->second.count(v) && v != "\"-X-\"") wrong[key] += v + " ";
    }
  }
  EXPECT_GT(samples, 50u);
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong) << "\n" << plant.Diagnostics();
  // The faults did happen, and readings kept coming.
  const std::string sim = plant.SimOut();
  for (const char* fault : {"故障:late", "故障:repeat", "故障:echo", "故障:before"}) {
    EXPECT_NE(sim.find(fault), std::string::npos) << fault;
  }
}

}  // namespace
}  // namespace torvane
