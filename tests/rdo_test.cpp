// The built-in type K table, its loader, the halving search and the
// conversion of microvolts to tenths of a degree.
#include "rdoReader/rdo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "funcs/log_writers.h"
#include "funcs/text.h"
#include "support/fake_clock.h"

namespace torvane {
namespace {

// An error log and a debug log whose text the test reads.
struct LogCapture {
  std::string err, debug;
  testing::FakeClock clock;
  ErrLog errLog{&clock, [this](std::string_view s) { err += s; }};
  DebugLog debugLog{&clock, [this](std::string_view s) { debug += s; }};
};

std::vector<int32_t> BuiltInTable(LogCapture& logs) {
  std::vector<int32_t> va;
  loadRdoCsv_str(RdoTableText(), va, logs.errLog, logs.debugLog);
  return va;
}

std::vector<int32_t> BuiltInTable() {
  LogCapture quiet;
  return BuiltInTable(quiet);
}

TEST(RdoTable, PublishedPointsAndStrictRise) {
  std::vector<std::string> lines = Split(RdoTableText(), '\n');
  ASSERT_EQ(lines.back(), "");  // every row ends with a line feed
  lines.pop_back();
  ASSERT_EQ(lines.size(), 1373u);
  EXPECT_EQ(lines.front(), "0,0");
  EXPECT_EQ(lines.back(), "1372,54886");

  LogCapture logs;
  std::vector<int32_t> va = BuiltInTable(logs);
  EXPECT_EQ(logs.err, "");
  EXPECT_NE(logs.debug.find("热电偶加载成功:0/0~1372/54886"), std::string::npos) << logs.debug;
  ASSERT_EQ(va.size(), 1373u);
  const std::vector<std::pair<int, int32_t>> published = {
      {0, 0},      {1, 39},      {10, 397},     {100, 4096},   {101, 4138},
      {200, 8138}, {500, 20644}, {1000, 41276}, {1200, 48838}, {1372, 54886}};
  for (auto [t, e] : published) EXPECT_EQ(va[t], e) << t << " degC";
  for (size_t t = 1; t < va.size(); ++t) ASSERT_LT(va[t - 1], va[t]) << t << " degC";
}

// The process's list is reserved for the whole table, so that loading it at
// the start of the bus master never moves it; a list loaded like it converts.
TEST(RdoTable, BuiltInTableFitsTheReservedList) {
  EXPECT_GE(rdoVa.capacity(), 1400u);
  std::vector<int32_t> va;
  va.reserve(rdoVa.capacity());
  LogCapture quiet;
  loadRdoCsv_str(RdoTableText(), va, quiet.errLog, quiet.debugLog);
  ASSERT_EQ(va.size(), 1373u);
  EXPECT_EQ(CalcRdoWd(va, 4116), 1004);
}

TEST(RdoTable, BadRowStopsLoading) {
  struct Case {
    std::string text;
    size_t loaded;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"0,0\n1,39\n3,119\n4,158\n", 2, "热电偶数据异常:第2行温度为3，"},
      {"0,0\n1, x\n2,79\n", 1, "热电偶数据异常:第1行:"},
      {"0,0\nabc,5\n", 1, "热电偶数据异常:第1行温度为0，"},
      {"0,0\n1\n", 1, "热电偶数据异常:第1行:"},
      {" 0 , 0 \n 1 ,39\n2,79", 3, ""},  // blanks around fields; last row without line feed
  };
  for (const Case& c : cases) {
    LogCapture logs;
    std::vector<int32_t> va;
    loadRdoCsv_str(c.text, va, logs.errLog, logs.debugLog);
    EXPECT_EQ(va.size(), c.loaded) << c.text;
    if (c.error.empty()) {
      EXPECT_EQ(logs.err, "");
    } else {
      EXPECT_NE(logs.err.find(c.error), std::string::npos) << logs.err;
    }
  }
}

TEST(BinarySearch, FindsEntriesAndReportsTheLowerNeighbour) {
  const std::vector<int32_t> va = BuiltInTable();
  for (size_t t = 0; t < va.size(); ++t) {
    BinarySearchResult r = BinarySearch(va, va[t]);
    ASSERT_TRUE(r.found) << t;
    ASSERT_EQ(r.index, t);
    ASSERT_EQ(r.value, va[t]);
    ASSERT_LE(r.steps, 11);
    if (t + 1 < va.size()) {
      BinarySearchResult between = BinarySearch(va, va[t] + 1);
      if (va[t] + 1 < va[t + 1]) {
        ASSERT_FALSE(between.found);
        ASSERT_EQ(between.index, t);
      }
    }
  }
  EXPECT_EQ(BinarySearch(va, -1).index, 0u);
  EXPECT_FALSE(BinarySearch(va, -1).found);
  BinarySearchResult above = BinarySearch(va, 60000);
  EXPECT_EQ(above.index, 1372u);
  EXPECT_EQ(above.value, 54886);
  EXPECT_FALSE(above.found);
  EXPECT_EQ(above.steps, 0);

  // Two entries: no match at index 0 for every target between them, the
  // second entry included.
  const std::vector<int32_t> two = {10, 20};
  for (int32_t target = 10; target <= 20; ++target) {
    BinarySearchResult r = BinarySearch(two, target);
    EXPECT_FALSE(r.found) << target;
    EXPECT_EQ(r.index, 0u) << target;
    EXPECT_EQ(r.value, 10);
  }
  const std::vector<int32_t> one = {5};
  EXPECT_EQ(BinarySearch(one, 5).index, 0u);
  EXPECT_FALSE(BinarySearch(one, 5).found);
}

TEST(CalcRdoWd, TenthsOfADegreeWithTruncationAndClamping) {
  const std::vector<int32_t> va = BuiltInTable();
  LogCapture quiet;
  const std::vector<std::pair<int32_t, int32_t>> cases = {
      {0, 0},         {38, 9},        {39, 10},           {-100, 0},      {INT32_MIN, 0},
      {54886, 13720}, {60000, 13720}, {INT32_MAX, 13720}, {4096, 1000},   {4116, 1004},
      {4137, 1009},   {4138, 1010},   {20644, 5000},      {41276, 10000}, {54885, 13719},
  };
  for (auto [uv, wd] : cases) EXPECT_EQ(CalcRdoWd(va, uv, &quiet.debugLog), wd) << uv << " uV";

  // Every voltage of the range: the whole degrees are those of the row just
  // below, the tenths never reach the next row.
  size_t t = 0;
  for (int32_t uv = 0; uv <= va.back(); ++uv) {
    while (t + 1 < va.size() && va[t + 1] <= uv) ++t;
    int32_t wd = CalcRdoWd(va, uv, &quiet.debugLog);
    ASSERT_EQ(wd / 10, static_cast<int32_t>(t)) << uv << " uV";
    if (uv == va[t]) {
      ASSERT_EQ(wd % 10, 0) << uv << " uV";
    }
  }

  const std::vector<int32_t> empty;
  EXPECT_EQ(CalcRdoWd(empty, 100), 0);
}

TEST(CalcRdoWd, DebugLinesForFoundAndInterpolatedVoltages) {
  const std::vector<int32_t> va = BuiltInTable();
  LogCapture logs;
  CalcRdoWd(va, 4096, &logs.debugLog);
  CalcRdoWd(va, 4116, &logs.debugLog);
  CalcRdoWd(va, 60000, &logs.debugLog);
  EXPECT_NE(logs.debug.find("rdo find 4096 100 1000"), std::string::npos) << logs.debug;
  EXPECT_NE(logs.debug.find("rdo calc 4116 100 20 42 0.47619"), std::string::npos) << logs.debug;
  EXPECT_EQ(logs.debug.find("60000"), std::string::npos) << logs.debug;
}

}  // namespace
}  // namespace torvane
