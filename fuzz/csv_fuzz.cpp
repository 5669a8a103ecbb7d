// libFuzzer target: the CSV reader, and the two files read with it at start:
// the drive-control log pl.csv (replayed into the drive settings) and the
// energy file l1-zscnl.csv (its largest total is taken up again).
//
// Input: the text of a file; it is read as CSV, then stored as both files of
// a boiler with four drives, which is then initialised from them.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_rig.h"
#include "funcs/csv.h"

using namespace torvane;
using namespace torvane::fuzzing;

namespace {

const char kIni[] =
    "[kzb:1]\n"
    "bpqFc = sb1:40-30-5601-5602, sb2:41-31--, xhb1:42-32-5603-, gs:43-33-5604-5605\n";

std::string Quoted(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : fields[i]) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

void ReadAll(std::string_view text) {
  CsvReader reader(text);
  std::vector<std::string> f;
  size_t line = 0, rounds = 0;
  for (;;) {
    Check(++rounds <= text.size() + 1);  // every record moves on
    CsvReader::Result r = reader.Next(f);
    if (r == CsvReader::Result::kEnd) break;
    Check(reader.line() > line);
    line = reader.line();
    if (r == CsvReader::Result::kBad) {
      Check(f.empty() && !reader.error().empty());
      continue;
    }
    Check(!f.empty() && reader.error().empty());
    // The record written with every field quoted reads back as itself.
    const std::string again = Quoted(f);
    CsvReader back(again);
    std::vector<std::string> g;
    Check(back.Next(g) == CsvReader::Result::kRecord && g == f);
    Check(back.Next(g) == CsvReader::Result::kEnd);
  }
  Check(reader.Next(f) == CsvReader::Result::kEnd && f.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ReadAll(text);

  // The rig and its configuration once per process; the boiler per input.
  static GlRig& rig = *[] {
    auto* r = new GlRig;
    Check(r->ini.LoadText(kIni, "fuzz.ini") == nullptr);
    return r;
  }();
  WriteFile(Shared::Get().File("pl.csv"), text);
  WriteFile(Shared::Get().File("l1-zscnl.csv"), text);
  GuoLu gl(1, rig.Context());
  gl.code = "l1";
  gl.InitLoadZscnl();
  gl.InitLoadMetaConfig();
  gl.InitLoadSettingDat();

  auto [total, time] = gl.Zscnl();
  Check(std::isfinite(total) && total >= 0);
  Check(total > 0 || !time);
  Check(gl.Drives().size() == 4);
  return 0;
}
