#include "tx485/rtd.h"

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace torvane {
namespace {

TEST(RtdTest, EmptyTableIsEmptyObject) {
  Rtd t;
  EXPECT_EQ(t.StringJson(), "{}");
  EXPECT_FALSE(t.Get("l1_sb1_sdpl").has_value());
}

TEST(RtdTest, OverwriteKindChangeCaseAndByteOrder) {
  Rtd t;
  t.Set("l1_gls_ll", 12).Set("l1_gls_ll", 34);  // second value wins, key once
  t.Set("l1_pl", 500);
  t.Set("l1_pl", "-X-");  // a reading that turned into the fault marker
  t.Set("l2_pl", "-#-");
  t.Set("l2_pl", -7);        // and back to a number
  t.Set("L1_gls_ll", true);  // differs only in case: its own entry
  t.Set("l10_sb1_stoped", false);
  t.Set("comReadTimeout", std::string("40ms"));
  t.Set("com", std::string_view("COM1"));
  t.Set("l1_f40_res", "");

  EXPECT_EQ(t.StringJson(),
            R"({"L1_gls_ll":true,"com":"COM1","comReadTimeout":"40ms","l10_sb1_stoped":false,)"
            R"("l1_f40_res":"","l1_gls_ll":34,"l1_pl":"-X-","l2_pl":-7})");
  EXPECT_EQ(t.Size(), 8u);

  EXPECT_EQ(t.Get("l1_gls_ll"), RtdValue(34));
  EXPECT_EQ(t.Get("l1_pl"), RtdValue(std::string("-X-")));
  EXPECT_EQ(t.Get("L1_gls_ll"), RtdValue(true));
  EXPECT_FALSE(t.Get("l1_GLS_LL").has_value());
}

TEST(RtdTest, IntegerRangeAndGlobalShorthands) {
  Rtd gl_rtds;  // the table of this test, written as the process writes its own
  gl_rtds.SetRtd("l1_min", INT32_MIN);
  gl_rtds.SetRtd("l1_max", INT32_MAX);
  gl_rtds.SetConf("com", "COM3");
  EXPECT_EQ(gl_rtds.StringJson(), R"({"com":"COM3","l1_max":2147483647,"l1_min":-2147483648})");

  // A reading decoded as a number-or-marker variant goes in as its kind.
  using Reading = std::variant<int32_t, std::string>;
  gl_rtds.Set("l1_pl", Reading(std::string("-#-")));
  gl_rtds.SetRtd("l1_ll", Reading(120));
  EXPECT_EQ(gl_rtds.Get("l1_pl"), RtdValue(std::string("-#-")));
  EXPECT_EQ(gl_rtds.Get("l1_ll"), RtdValue(120));
}

struct EscapeCase {
  std::string in;
  std::string json;
};

TEST(RtdTest, StringEscapes) {
  const std::vector<EscapeCase> cases = {
      {"plain text 123", R"("plain text 123")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"锅炉 1#", "\"锅炉 1#\""},
      {"\xf0\x9f\x94\xa5", "\"\xf0\x9f\x94\xa5\""},           // U+1F525, four bytes
      {"a\xe2\x80\xa8z\xe2\x80\xa9", R"("a\u2028z\u2029")"},  // line/paragraph separators
      {"\xe2\x80\xa7", "\"\xe2\x80\xa7\""},                   // the neighbour stays as it is
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},                      // truncated at the end
      {"\xe4\xb8z", R"("\ufffd\ufffdz")"},                    // truncated before ASCII
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong, three bytes
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf5\x80", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.json) << "input bytes: " << c.in;
  }
  // Keys go through the same escaping.
  Rtd t;
  t.Set("k<\xff>", "v&");
  EXPECT_EQ(t.StringJson(), R"({"k\u003c\ufffd\u003e":"v\u0026"})");
}

// Random byte strings: the output is always valid JSON, and valid UTF-8 comes
// back unchanged when parsed.
TEST(RtdTest, RandomBytesAlwaysGiveValidJson) {
  std::mt19937 rng(20191026);
  const std::string alphabet =
      std::string("ab<>&\"\\\n\x01\x7f", 10) + "锅\xe2\x80\xa8\xf0\x9f\x94\xa5\xc3";
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    const int len = static_cast<int>(rng() % 12);
    for (int i = 0; i < len; ++i) {
      if (rng() % 4 == 0) {
        s += static_cast<char>(rng() % 256);
      } else {
        s += alphabet[rng() % alphabet.size()];
      }
    }
    std::string out;
    AppendJsonString(out, s);
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(out)) << out;
    const std::string back = parsed.get<std::string>();
    if (back.find("\xef\xbf\xbd") == std::string::npos) {
      EXPECT_EQ(back, s) << out;
    }
  }
}

// Writers replace values of different kinds and lengths while a reader
// serialises: every value the reader sees is one that a writer stored whole,
// and the keys stay in byte order. Runs under ThreadSanitizer too.
TEST(RtdTest, CachedRenderingFollowsEveryChange) {
  Rtd t;
  EXPECT_EQ(*t.Json(), "{}");
  t.Set("l1_yl", 520);
  auto a = t.Json();
  EXPECT_EQ(*a, t.StringJson());
  EXPECT_EQ(t.Json(), a);  // no change: the same rendering
  t.Set("l1_yl", 520);     // the same value again: still no change
  EXPECT_EQ(t.Json(), a);
  const struct {
    const char* key;
    RtdValue value;
  } changes[] = {
      {"l1_yl", 521},                      // a new value
      {"l1_yl", std::string("-X-")},      // a new kind
      {"l1_yl", 521},                      // back
      {"com", std::string("COM1")},       // a new key
      {"l1_sb1_warning", true},            // a flag
      {"l1_sb1_warning", false},
  };
  for (const auto& c : changes) {
    const std::string before = *t.Json();
    t.Set(c.key, c.value);
    EXPECT_EQ(*t.Json(), t.StringJson()) << c.key;
    EXPECT_NE(*t.Json(), before) << c.key;
  }
}

TEST(RtdTest, ReaderNeverSeesTornValue) {
  Rtd t;
  constexpr int kWriters = 3;
  constexpr int kKeys = 40;
  constexpr int kRounds = 300;
  // A value is either an int n, "-X-", or a text of n copies of one letter
  // followed by "#n", so a torn text would not match its own length tag.
  auto text_value = [](int w, int n) {
    return std::string(static_cast<size_t>(n % 50 + 1), static_cast<char>('a' + w)) + "#" +
           std::to_string(n % 50 + 1);
  };
  for (int w = 0; w < kWriters; ++w)
    for (int k = 0; k < kKeys; ++k) t.Set("l" + std::to_string(w) + "_k" + std::to_string(k), 0);

  std::atomic<int> running{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int n = 0; n < kRounds; ++n) {
        for (int k = 0; k < kKeys; ++k) {
          const std::string key = "l" + std::to_string(w) + "_k" + std::to_string(k);
          switch ((n + k) % 3) {
            case 0:
              t.Set(key, n);
              break;
            case 1:
              t.Set(key, "-X-");
              break;
            default:
              t.Set(key, text_value(w, n));
              break;
          }
        }
      }
      running.fetch_sub(1);
    });
  }
  int reads = 0;
  while (running.load() > 0 || reads < 5) {
    const std::string text = reads % 2 ? t.StringJson() : *t.Json();
    auto doc = nlohmann::ordered_json::parse(text);
    ASSERT_EQ(doc.size(), static_cast<size_t>(kWriters * kKeys));
    std::string prev;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      ASSERT_LT(prev, it.key());
      prev = it.key();
      const auto& v = it.value();
      if (v.is_number_integer()) {
        ASSERT_GE(v.get<int>(), 0);
        ASSERT_LT(v.get<int>(), kRounds);
        continue;
      }
      ASSERT_TRUE(v.is_string()) << v.dump();
      const std::string s = v.get<std::string>();
      if (s == "-X-") continue;
      const size_t hash = s.find('#');
      ASSERT_NE(hash, std::string::npos) << s;
      ASSERT_EQ(std::to_string(hash), s.substr(hash + 1)) << s;
      ASSERT_EQ(s.find_first_not_of(s[0]), hash) << s;
    }
    ++reads;
  }
  for (auto& th : writers) th.join();
  EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace torvane
