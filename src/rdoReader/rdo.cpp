#include "rdoReader/rdo.h"

#include <charconv>

#include "funcs/log_writers.h"
#include "funcs/text.h"

namespace torvane {

namespace {

constexpr std::string_view kTypeKTable =
#include "rdoReader/type_k_table.inc"
    ;

std::vector<int32_t> ReservedTable() {
  std::vector<int32_t> v;
  v.reserve(1400);
  return v;
}

// Reads a trimmed decimal integer; the error text is empty on success.
bool ReadInt(std::string_view field, int32_t* out, std::string* err) {
  std::string_view s = TrimView(field);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, *out);
  if (ec == std::errc::result_out_of_range) {
    *err = fmt::format("数值超出范围:\"{}\"", TrimView(field));
    return false;
  }
  if (ec != std::errc() || p != end) {
    *err = fmt::format("不是整数:\"{}\"", TrimView(field));
    return false;
  }
  return true;
}

}  // namespace

std::vector<int32_t> rdoVa = ReservedTable();

std::string_view RdoTableText() {
  return kTypeKTable;
}

void loadRdoCsv_str(std::string_view text, std::vector<int32_t>& va, ErrLog& err, DebugLog& debug) {
  int32_t firstT = 0, firstE = 0, lastT = 0, lastE = 0;
  int i = 0;
  while (!text.empty()) {
    // Rows end with a line feed; a last row without one still counts.
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);

    size_t comma = line.find(',');
    std::string_view f0 = line.substr(0, comma);
    std::string_view f1 =
        comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
    // Only the second field counts: "t,E,extra" reads E from "E,extra" as the
    // split would give its second piece.
    f1 = f1.substr(0, f1.find(','));

    int32_t t = 0;
    std::string why;
    if (!ReadInt(f0, &t, &why) || t != i) {
      err.Printf("热电偶数据异常:第{}行温度为{}，{}", i, t, why);
      return;
    }
    int32_t e = 0;
    if (!ReadInt(f1, &e, &why)) {
      err.Printf("热电偶数据异常:第{}行:{}", i, why);
      return;
    }
    va.push_back(e);
    if (i == 0) {
      firstT = t;
      firstE = e;
    }
    lastT = t;
    lastE = e;
    ++i;
  }
  debug.Printf("热电偶加载成功:{}/{}~{}/{}\n", firstT, firstE, lastT, lastE);
}

BinarySearchResult BinarySearch(std::span<const int32_t> dats, int32_t target) {
  const size_t n = dats.size();
  if (target > dats[n - 1]) return {0, n - 1, dats[n - 1], false};
  if (target < dats[0]) return {0, 0, dats[0], false};
  size_t lo = 0, hi = n - 1;
  int steps = 0;
  for (;;) {
    size_t d = hi - lo;
    size_t mid = lo + d / 2;
    if (d == 1) return {steps, lo, dats[lo], false};
    if (d == 0) return {steps, hi, dats[hi], false};
    if (dats[lo] == target) return {steps, lo, target, true};
    if (dats[hi] == target) return {steps, hi, target, true};
    if (dats[mid] == target) return {steps, mid, target, true};
    if (dats[mid] < target) {
      lo = mid;
    } else {
      hi = mid;
    }
    ++steps;
  }
}

int32_t CalcRdoWd(std::span<const int32_t> va, int32_t mVy, DebugLog* debug) {
  if (va.empty()) return 0;
  if (mVy < va.front()) return 0;
  if (mVy > va.back()) return static_cast<int32_t>(10 * (va.size() - 1));
  BinarySearchResult r = BinarySearch(va, mVy);
  const int32_t t = static_cast<int32_t>(r.index);
  if (r.found) {
    int32_t wd = 10 * t;
    if (debug) debug->Println("rdo find", mVy, t, wd);
    return wd;
  }
  if (r.index + 1 >= va.size()) return 10 * t;  // a one-entry table
  // The fraction between the two rows, in single precision.
  int64_t num = static_cast<int64_t>(mVy) - va[r.index];
  int64_t den = static_cast<int64_t>(va[r.index + 1]) - va[r.index];
  if (den <= 0) return 10 * t;  // a table that does not rise here
  float f = static_cast<float>(num) / static_cast<float>(den);
  int32_t wd = 10 * t + static_cast<int32_t>(f * 10.0f);
  if (debug) debug->Println("rdo calc", mVy, t, num, den, f, wd);
  return wd;
}

}  // namespace torvane
