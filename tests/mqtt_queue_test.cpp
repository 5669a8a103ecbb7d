// The MQTT link's on-disk queue: order, restarts, torn records, and room made
// by dropping the oldest readings only.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/test_util.h"
#include "updata/mqtt_queue.h"

namespace torvane {
namespace {

using testing::TempDir;

MqttMessage Msg(MqttClass cls, const std::string& payload) {
  return {cls, false, "t/" + std::to_string(static_cast<int>(cls)), "", payload};
}

// Reads every undelivered message from the head, consuming as it goes when asked.
std::vector<std::string> Drain(MqttDiskQueue& q, bool consume) {
  std::vector<std::string> out;
  MqttDiskQueue::Pos at = q.Head();
  MqttMessage m;
  while (q.Read(&at, &m)) {
    out.push_back(m.payload);
    if (consume) q.Consume(at, m.cls);
  }
  return out;
}

TEST(MqttDiskQueue, KeepsOrderAcrossRestartsAndForgetsOnlyWhatWasDelivered) {
  TempDir dir;
  {
    MqttDiskQueue q(dir.File("q"), 1 << 20, 4096);
    ASSERT_EQ(q.Open(), nullptr);
    for (int i = 0; i < 200; ++i) {
      MqttMessage m = Msg(i % 7 == 0 ? MqttClass::kDrive : MqttClass::kReading, "m" + std::to_string(i));
      if (i == 3) m.correlation = std::string("\0\x01id", 4);
      ASSERT_EQ(q.Push(m), nullptr);
    }
    EXPECT_EQ(q.messages(), 200u);
    // The first 150 are acknowledged: spread over several segments.
    MqttDiskQueue::Pos at = q.Head();
    MqttMessage m;
    for (int i = 0; i < 150; ++i) {
      ASSERT_TRUE(q.Read(&at, &m));
      EXPECT_EQ(m.payload, "m" + std::to_string(i));
      if (i == 3) {
        EXPECT_EQ(m.correlation, std::string("\0\x01id", 4));
      }
      q.Consume(at, m.cls);
    }
    ASSERT_EQ(q.Sync(), nullptr);
  }
  MqttDiskQueue q(dir.File("q"), 1 << 20, 4096);
  ASSERT_EQ(q.Open(), nullptr);
  EXPECT_EQ(q.messages(), 50u);
  std::vector<std::string> rest = Drain(q, true);
  ASSERT_EQ(rest.size(), 50u);
  EXPECT_EQ(rest.front(), "m150");
  EXPECT_EQ(rest.back(), "m199");
  EXPECT_EQ(q.messages(), 0u);
  // Delivered segments are gone: only the one being written stays.
  size_t segs = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.File("q"))) {
    segs += e.path().extension() == ".seg";
  }
  EXPECT_EQ(segs, 1u);
}

// A crash in the middle of a write leaves part of a record; bytes that are
// not a record at all (a damaged sector) read the same way.
TEST(MqttDiskQueue, TornTailIsCutOffAndAppendsGoOn) {
  for (const std::string& tail : {std::string("TVQ1\x40\x00\x00\x00", 8), std::string(30, 'x')}) {
    TempDir dir;
    {
      MqttDiskQueue q(dir.File("q"), 1 << 20);
      ASSERT_EQ(q.Open(), nullptr);
      for (int i = 0; i < 3; ++i) ASSERT_EQ(q.Push(Msg(MqttClass::kReading, "r" + std::to_string(i))), nullptr);
    }
    std::string seg;
    for (auto& e : std::filesystem::directory_iterator(dir.File("q"))) {
      if (e.path().extension() == ".seg") seg = e.path().string();
    }
    {
      std::ofstream f(seg, std::ios::app | std::ios::binary);
      f << tail;
    }
    MqttDiskQueue q(dir.File("q"), 1 << 20);
    ASSERT_EQ(q.Open(), nullptr);
    EXPECT_EQ(q.torn(), 1u);
    ASSERT_EQ(q.Push(Msg(MqttClass::kDrive, "d")), nullptr);
    EXPECT_EQ(Drain(q, false), (std::vector<std::string>{"r0", "r1", "r2", "d"}));
  }
}

TEST(MqttDiskQueue, WhenFullTheOldestReadingsGoNeverDriveStatesOrEvents) {
  TempDir dir;
  const uint64_t limit = 64 << 10;
  MqttDiskQueue q(dir.File("q"), limit, 4096);
  ASSERT_EQ(q.Open(), nullptr);
  const std::string pad(180, 'p');
  int drives = 0;
  for (int i = 0; i < 2000; ++i) {
    const bool drive = i % 50 == 0;
    drives += drive;
    ASSERT_EQ(q.Push(Msg(drive ? MqttClass::kDrive : (i % 50 == 1 ? MqttClass::kEvent : MqttClass::kReading),
                         std::to_string(i) + pad)),
              nullptr);
    ASSERT_LE(q.bytes(), limit);
  }
  EXPECT_GT(q.dropped(), 1000u);
  std::vector<std::string> left = Drain(q, false);
  EXPECT_EQ(left.size() + q.dropped(), 2000u);
  // Every drive state and event is there, all in their order; the readings
  // left are the newest ones.
  std::vector<int> order, readings;
  int seenDrives = 0;
  for (const std::string& p : left) {
    const int i = std::stoi(p);
    order.push_back(i);
    if (i % 50 == 0) ++seenDrives;
    if (i % 50 > 1) readings.push_back(i);
  }
  EXPECT_EQ(seenDrives, drives);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  ASSERT_FALSE(readings.empty());
  EXPECT_EQ(readings.back(), 1999);
  size_t run = 0;
  for (int i = readings.front(); i < 2000; ++i) run += i % 50 > 1;
  EXPECT_EQ(run, readings.size()) << "the readings left are all of the newest ones";
}

// A queue full of drive states: a new reading has nothing older to push out
// and is dropped itself; drive states are still taken.
TEST(MqttDiskQueue, FullOfDriveStatesDropsTheNewReading) {
  TempDir dir;
  MqttDiskQueue q(dir.File("q"), 64 << 10, 4096);
  ASSERT_EQ(q.Open(), nullptr);
  const std::string pad(500, 'd');
  for (int i = 0; i < 140; ++i) ASSERT_EQ(q.Push(Msg(MqttClass::kDrive, pad)), nullptr);
  const uint64_t before = q.messages();
  ASSERT_EQ(q.Push(Msg(MqttClass::kReading, "r")), nullptr);
  EXPECT_EQ(q.dropped(), 1u);
  ASSERT_EQ(q.Push(Msg(MqttClass::kDrive, "d")), nullptr);
  EXPECT_EQ(q.messages(), before + 1);
}

}  // namespace
}  // namespace torvane
