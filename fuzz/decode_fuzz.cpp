// libFuzzer target: decoding headers and replies, correction formulas, integer
// texts and the thermocouple conversion.
//
// Input: one byte n, then n % 64 reply bytes, then the header text, a NUL,
// and a formula text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "funcs/clock.h"
#include "funcs/decode.h"
#include "funcs/log_writers.h"
#include "rdoReader/rdo.h"

using namespace torvane;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool SameMaps(const DatMap& a, const DatMap& b) {
  return a == b;
}

// The built-in thermocouple table, loaded once.
std::vector<int32_t>& RdoTable() {
  static std::vector<int32_t>* va = [] {
    ErrLog quietErr(Clock::Real(), WriteFn());
    DebugLog quietDebug(Clock::Real(), WriteFn());
    auto* made = new std::vector<int32_t>;  // for the whole run
    loadRdoCsv_str(RdoTableText(), *made, quietErr, quietDebug);
    return made;
  }();
  return *va;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  RdoTable();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t n = data[0] % 64;
  data++, size--;
  if (n > size) n = size;
  std::span<const uint8_t> reply(data, n);
  std::string_view rest(reinterpret_cast<const char*>(data + n), size - n);
  size_t nul = rest.find('\0');
  std::string_view header = rest.substr(0, nul);
  std::string_view formula =
      nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);

  // Decoding from the text and from the parsed header agree, counters included.
  DatErrTimes c1, c2;
  DatMap m1, m2;
  DatHeader hdr = ParseDatHeader(header);
  for (int round = 0; round < 3; ++round) {
    ErrorRef e1 = DecodeDat(reply, header, m1, c1, 1);
    ErrorRef e2 = DecodeDat(reply, hdr, m2, c2, 1);
    Check((e1 == nullptr) == (e2 == nullptr));
    if (e1) Check(e1->message() == e2->message() && m1.empty() && m2.empty());
    Check(SameMaps(m1, m2) && c1 == c2);
  }
  if (!hdr.err) {
    for (const auto& [name, v] : m1) {
      Check(!name.empty());
      if (const int32_t* i = std::get_if<int32_t>(&v)) {
        Check(*i >= -32768 && *i <= 65535);
        int32_t corrected = calc(*i, formula);
        int32_t wd = CalcRdoWd(RdoTable(), corrected);
        Check(wd >= 0 && wd <= 13720);
      } else {
        const std::string& s = std::get<std::string>(v);
        Check(s == kDatMarkX || s == kDatMarkHash);
      }
    }
  }

  // Integer texts: a number printed in decimal reads back as itself.
  int32_t x = parseInt(formula);
  Check(parseInt(std::to_string(x)) == x);
  int32_t y = calc(x, header);
  (void)y;
  return 0;
}
