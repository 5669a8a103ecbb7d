// Reply decoding by headers, fault markers, correction formulas, integer
// texts and appending to history files.
#include "funcs/decode.h"

#include <gtest/gtest.h>

#include <climits>

#include <filesystem>
#include <string>
#include <vector>

#include "funcs/append_file.h"
#include "funcs/log_writers.h"
#include "support/fake_clock.h"
#include "support/test_util.h"

namespace torvane {
namespace {

using ::torvane::testing::FileSizeLimit;
using ::torvane::testing::ReadFileText;
using ::torvane::testing::TempDir;

DatValue I(int32_t v) {
  return DatValue(v);
}
DatValue S(std::string_view s) {
  return DatValue(std::string(s));
}

// Decodes with fresh counters; fails the test on a decoding error.
DatMap Decode(const Bytes& res, std::string_view header, DatErrTimes* counters = nullptr,
              int64_t maxTimes = 5) {
  DatErrTimes local;
  DatMap out;
  ErrorRef err = DecodeDat(res, header, out, counters ? *counters : local, maxTimes);
  EXPECT_EQ(err, nullptr) << fmt::format("{}", err);
  return out;
}

TEST(DecodeDat, WorkedExample) {
  const std::string header = "1-, l1_gls_ll:2, l1_glgs_wd:2A, l1_glhs_wd:2a, 1i, 2";
  const Bytes res = {0x01, 0x2C, 0x01, 0x02, 0x9E, 0x5A, 0x02, 0xF6, 0xEF, 0xFE};
  DatErrTimes counters;
  const DatMap normal = {
      {"l1_gls_ll", I(300)}, {"l1_glgs_wd", I(670)}, {"l1_glhs_wd", I(602)}, {"d07", I(-10)}};
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(Decode(res, header, &counters, 5), normal) << "reply " << i;
    EXPECT_EQ(counters["d08"], i);
  }
  DatMap marked = normal;
  marked["d08"] = S("-X-");
  EXPECT_EQ(Decode(res, header, &counters, 5), marked);
  EXPECT_EQ(Decode(res, header, &counters, 5), marked);
  EXPECT_EQ(counters["d08"], 7);
  EXPECT_EQ(counters.size(), 1u);
}

TEST(DecodeDat, ReadingRulesByLengthAndTypeLetter) {
  struct Case {
    std::string item;
    Bytes res;
    int32_t want;
  };
  const std::vector<Case> cases = {
      {"2", {0x34, 0x12}, 4660},   {"2A", {0x34, 0x12}, 13330},  {"2i", {0xFF, 0xFF}, -1},
      {"2u", {0xFF, 0xFF}, 65535}, {"2I", {0x80, 0x00}, -32768}, {"2i", {0x00, 0x80}, -32768},
      {"2U", {0x80, 0x00}, 32768}, {"2Z", {0xFF, 0xFE}, 65534},  {"2", {0xEF, 0xFF}, -17},
      {"2A", {0xFE, 0xED}, 65261}, {"1", {0x80}, -128},          {"1u", {0x80}, 128},
      {"1I", {0xFF}, -1},          {"1A", {0xFF}, 255},          {"1i", {0x7F}, 127},
      {"2", {0xEE, 0xFF}, -18},
  };
  for (const Case& c : cases) {
    DatMap m = Decode(c.res, c.item);
    ASSERT_EQ(m.size(), 1u) << c.item;
    EXPECT_EQ(m["d00"], I(c.want)) << c.item << " on " << ToHex(c.res);
  }
}

TEST(DecodeDat, ItemGrammarIsSearchedLeftmostWithNamePreferred) {
  struct Case {
    std::string piece;
    std::string name;
    uint64_t length;
    char type;
  };
  const std::vector<Case> cases = {
      {"xyz2", "d00", 2, 0}, {"ab:2xyz", "ab", 2, 'x'},   {"2:3", "2", 3, 0},
      {"a:b:2", "b", 2, 0},  {"10", "d00", 1, 0},         {"  x:1-  ", "x", 1, '-'},
      {"12", "d00", 12, 0},  {"_A9:21i", "_A9", 21, 'i'}, {"名称:2A", "d00", 2, 'A'},
      {"a-b:2", "b", 2, 0},  {"x:-2", "d00", 2, 0},       {"x:2--", "x", 2, '-'},
  };
  for (const Case& c : cases) {
    DatHeader h = ParseDatHeader(c.piece);
    ASSERT_EQ(h.err, nullptr) << c.piece;
    ASSERT_EQ(h.items.size(), 1u);
    EXPECT_EQ(h.items[0].name, c.name) << c.piece;
    EXPECT_EQ(h.items[0].length, c.length) << c.piece;
    EXPECT_EQ(h.items[0].type, c.type) << c.piece;
  }
}

TEST(DecodeDat, OtherLengthsAndSkipsAdvanceTheOffset) {
  Bytes res(23);
  for (size_t i = 0; i < res.size(); ++i) res[i] = static_cast<uint8_t>(i);
  // 3, 4 and 12 bytes are stepped over; default names follow the offsets in hex.
  EXPECT_EQ(Decode(res, "3,1,4,1,12,1"), (DatMap{{"d03", I(3)}, {"d08", I(8)}, {"d15", I(21)}}));
  // x:1- stores nothing under x; a repeated name keeps the later value.
  EXPECT_EQ(Decode(res, "x:1-, x:1, y:2, x:2A"), (DatMap{{"x", I(0x0405)}, {"y", I(0x0302)}}));
  // Lengths past the reply's end store nothing and are no failure.
  EXPECT_EQ(Decode(res, "1, 99"), (DatMap{{"d00", I(0)}}));
  EXPECT_EQ(Decode(res, "22-, 1u, 5-"), (DatMap{{"d16", I(22)}}));
}

TEST(DecodeDat, FaultMarkersCountPerNameAcrossReadings) {
  DatErrTimes counters;
  const Bytes markX_low = {0xEF, 0xFE}, markX_high = {0xFE, 0xEF}, markHash = {0xEE, 0xFE};
  const Bytes normal = {0x01, 0x00};
  // The first five markers of a name store nothing, whatever came between.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(Decode(i % 2 ? markX_low : markHash, "t:2", &counters).empty());
    EXPECT_EQ(Decode(normal, "t:2", &counters), (DatMap{{"t", I(1)}}));
  }
  // Both kinds count together; high-byte-first items see FE EF.
  EXPECT_EQ(Decode(markX_high, "t:2A", &counters), (DatMap{{"t", S("-X-")}}));
  EXPECT_EQ(Decode(markHash, "t:2", &counters), (DatMap{{"t", S("-#-")}}));
  EXPECT_EQ(Decode(normal, "t:2", &counters), (DatMap{{"t", I(1)}}));
  EXPECT_EQ(counters["t"], 7);
  // Swapped byte order is no marker; one-byte items have none.
  EXPECT_EQ(Decode(markX_low, "u:2A", &counters), (DatMap{{"u", I(0xEFFE)}}));
  EXPECT_EQ(Decode({0xFE}, "v:1u", &counters), (DatMap{{"v", I(0xFE)}}));
  EXPECT_EQ(counters.count("u") + counters.count("v"), 0u);
  // The sign rule does not apply to markers; txErrMaxTimes 0 shows the first.
  DatErrTimes fresh;
  EXPECT_EQ(Decode(markX_high, "w:2I", &fresh, 0), (DatMap{{"w", S("-X-")}}));
}

// The parsed header and the text count in one table, against one limit.
TEST(DecodeDat, ParsedAndTextHeadersShareTheCountersAndLimit) {
  DatErrTimes errtimes;
  const int64_t txErrMaxTimes = 1;
  const Bytes res = {0xEF, 0xFE};
  DatMap out;
  const DatHeader parsed = ParseDatHeader("decode_test_global:2");
  ASSERT_EQ(DecodeDat(res, parsed, out, errtimes, txErrMaxTimes), nullptr);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(DecodeDat(res, "decode_test_global:2", out, errtimes, txErrMaxTimes), nullptr);
  EXPECT_EQ(out, (DatMap{{"decode_test_global", S("-X-")}}));
  EXPECT_EQ(errtimes["decode_test_global"], 2);
}

TEST(DecodeDat, FormatFailuresAndHeadersThatDoNotFit) {
  struct Case {
    std::string header;
    size_t reply_size;
    std::string error;
  };
  // Items are counted from 1, as in every message.
  const std::vector<Case> cases = {
      {"", 23, "第1数据项格式错误:"},
      {"1,,2", 23, "第2数据项格式错误:"},
      {"1, 2, ", 23, "第3数据项格式错误:"},
      {"0", 23, "第1数据项格式错误:0"},
      {"a:2, abc ", 23, "第2数据项格式错误:abc"},
      {"x:2, 22-, y:2", 23, "第3数据项超出回复长度23:y:2"},
      {"22-, 1", 23, ""},
      {"22-, 2", 23, "第2数据项超出回复长度23:2"},
      {"1", 0, "第1数据项超出回复长度0:1"},
  };
  for (const Case& c : cases) {
    // Markers in front of the failing piece are not counted.
    Bytes res(c.reply_size, 0xFE);
    if (res.size() >= 2) res[0] = 0xEF;
    DatErrTimes counters;
    DatMap out = {{"stale", I(1)}};
    ErrorRef err = DecodeDat(res, c.header, out, counters, 0);
    if (c.error.empty()) {
      EXPECT_EQ(err, nullptr) << c.header;
      continue;
    }
    ASSERT_NE(err, nullptr) << c.header;
    EXPECT_EQ(err->message(), c.error);
    EXPECT_TRUE(out.empty()) << c.header;
    EXPECT_TRUE(counters.empty()) << c.header;
    // The parsed form fails the same way.
    EXPECT_EQ(DecodeDat(res, ParseDatHeader(c.header), out, counters, 0)->message(), c.error);
  }
}

TEST(DecodeDat, ParsedHeaderDecodesLikeTheText) {
  const std::vector<std::string> headers = {
      "1-, l1_gls_ll:2, l1_glgs_wd:2A, l1_glhs_wd:2a, 1i, 2",
      "12-, l1_yx_ztw:1, l1_bj_ztw:1, l1_xhb1_pl:2, 2A, 2i, 1u", "a:2,a:2A,a:1,3,b:2I"};
  Bytes res(23);
  for (int round = 0; round < 50; ++round) {
    for (size_t i = 0; i < res.size(); ++i) {
      res[i] = static_cast<uint8_t>((round * 131 + i * 37) % 256);
      if (round % 3 == 0 && i % 2 == 1) res[i] = i % 4 == 1 ? 0xEF : 0xFE;
    }
    for (const std::string& h : headers) {
      DatHeader parsed = ParseDatHeader(h);
      DatErrTimes c1, c2;
      DatMap m1, m2;
      for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(DecodeDat(res, h, m1, c1, 1), nullptr);
        ASSERT_EQ(DecodeDat(res, parsed, m2, c2, 1), nullptr);
        EXPECT_EQ(m1, m2);
        EXPECT_EQ(c1, c2);
      }
    }
  }
}

TEST(DecodeDat, DebugLogShowsTheReplyAndEachItem) {
  std::string text;
  testing::FakeClock clock;
  DebugLog debug(&clock, [&](std::string_view s) { text += s; });
  DatMap out;
  DatErrTimes counters;
  ASSERT_EQ(DecodeDat(Bytes{0x0A, 0x2C, 0x01}, "1-, flow:2", out, counters, 5, &debug), nullptr);
  EXPECT_NE(text.find("0a2c01"), std::string::npos) << text;
  EXPECT_NE(text.find("flow:2"), std::string::npos) << text;
  EXPECT_NE(text.find("0x12c 300"), std::string::npos) << text;
}

TEST(Calc, FormulasApplyLeftToRightWithWrapAround) {
  struct Case {
    int32_t x;
    std::string formula;
    int32_t want;
  };
  const std::vector<Case> cases = {
      {7, "*10,/3,+-5", 18},
      {7, "*10", 70},
      {-7, "/2", -3},
      {7, "/-2", -3},
      {5, "/-1", -5},
      {INT32_MIN, "/-1", INT32_MIN},
      {INT32_MAX, "+1", INT32_MIN},
      {INT32_MIN, "-1", INT32_MAX},
      {65536, "*65536", 0},
      {100000, "*100000", 1410065408},
      {12, "+0x10,-1FH", -3},
      {12, "+ 4", 16},
      // Divisor 0 and empty pieces leave the running value unchanged.
      {9, "/0", 9},
      {9, "*2,,+1", 19},
      {9, ",", 9},
      {9, "", 9},
      // Unknown operators and a leading blank do nothing.
      {9, " +5", 9},
      {9, "x5,%2,=1", 9},
      // A bare operator reads its operand as 0; an unreadable operand is 0.
      {9, "+", 9},
      {9, "*", 0},
      {9, "+abc", 9},
      {9, "/abc", 9},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(calc(c.x, c.formula), c.want) << c.x << " " << c.formula;
  }
}

TEST(ParseInt, FormsAndLimits) {
  struct Case {
    std::string text;
    int32_t want;
  };
  const std::vector<Case> cases = {
      {" 0x1f ", 31},
      {"0X1F", 31},
      {"10h", 16},
      {"1FH", 31},
      {"0x", 0},
      {"h", 0},
      {"12a", 0},
      {"-7", -7},
      {"+7", 7},
      {"007", 7},
      {"0xffffffff", -1},
      {"0x80000000", INT32_MIN},
      {"7fffffffh", INT32_MAX},
      {"0x100000000", -1},
      {"0x0000000000000001", 1},
      {"123456789abcdefh", -1},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
      {"99999999999999999999999", INT32_MAX},
      {"-99999999999999999999999", INT32_MIN},
      {"", 0},
      {" \t ", 0},
      {"+", 0},
      {"-", 0},
      {"0x-1", 0},
      {"-1h", 0},
      {"1 2", 0},
      {"0x1g", 0},
      {"0x1fh", 0},
      {"+-1", 0},
      {"１２", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parseInt(c.text), c.want) << '"' << c.text << '"';
}

TEST(AppendFile, AppendsAndLogsFailures) {
  TempDir dir;
  std::string log;
  testing::FakeClock clock;
  ErrLog err(&clock, [&](std::string_view s) { log += s; });
  const std::string file = dir.File("history.dat");
  AppendFile(file, "a,1\n", err);
  AppendFile(file, "b,2\n", err);
  EXPECT_EQ(ReadFileText(file), "a,1\nb,2\n");

  const std::string missing = dir.File("no-such-folder/history.dat");
  AppendFile(missing, "c,3\n", err);
  EXPECT_NE(log.find("打开文件失败："), std::string::npos) << log;
  EXPECT_NE(log.find("no-such-folder"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// A disk that fills up in the middle of a line: the part that made it is cut
// off again, so the file never holds half a line before later ones.
TEST(AppendFile, AFailedAppendLeavesNoHalfLine) {
  TempDir dir;
  const std::string file = dir.File("pl.csv");
  std::string log;
  testing::FakeClock clock;
  ErrLog err(&clock, [&](std::string_view s) { log += s; });
  AppendFile(file, "a,1\n", err);
  {
    // The write stops at 6 bytes, as on a disk that has filled up.
    FileSizeLimit full(6);
    if (!full.active()) GTEST_SKIP() << "no file-size limit on this platform";
    AppendFile(file, "bbbbbbbb,2\n", err);
  }
  EXPECT_EQ(ReadFileText(file), "a,1\n");
  EXPECT_NE(log.find("写文件失败："), std::string::npos) << log;
  AppendFile(file, "c,3\n", err);
  EXPECT_EQ(ReadFileText(file), "a,1\nc,3\n");
}

}  // namespace
}  // namespace torvane
