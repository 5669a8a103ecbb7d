// The whole master against a simulator that misbehaves on purpose: replies
// late, twice, behind an echo of the request or behind a noise byte, at
// random on about a third of the requests. The simulator's readings are the
// same on every read, so any value served under a wrong name differs from
// what a clean line gives: no such value may ever reach the table.
#include <chrono>
#include <map>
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

TEST(FaultyLine, NoWrongValueEverReachesTheTable) {
  // What a clean line gives.
  std::map<std::string, Json> reference;
  {
    testing::MasterPlant clean;
    ASSERT_TRUE(clean.WaitReady(kSettled, 60000ms)) << clean.Diagnostics();
    std::this_thread::sleep_for(3s);  // the limit registers read too
    const Json table = Json::parse(clean.Get("/gl/rtd").body);
    for (const auto& [key, value] : table.items()) {
      if (!Moving(key)) reference[key] = value;
    }
  }
  ASSERT_GT(reference.size(), 50u);

  testing::MasterPlant plant(
      "", "", {},
      {"--kzb-faults=late=0.1@300ms,repeat=0.1,echo=0.1,before=0.1,seed=11"});
  ASSERT_TRUE(plant.WaitReady(kSettled, 90000ms)) << plant.Diagnostics();
  std::map<std::string, std::string> wrong;  // key: first wrong value seen
  size_t samples = 0;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    testing::HttpReply r = plant.Get("/gl/rtd");
    if (r.status == 200) {
      ++samples;
      const Json table = Json::parse(r.body);
      for (const auto& [key, value] : table.items()) {
        auto it = reference.find(key);
        if (it == reference.end() || value == it->second || value == "-X-") continue;
        wrong.emplace(key, value.dump() + " instead of " + it->second.dump());
      }
    }
    std::this_thread::sleep_for(250ms);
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
