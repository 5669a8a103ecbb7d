// libFuzzer target: a boiler's definition from its INI section, the drive
// list "bpqFc" above all.
//
// Input: the text after "[kzb:1]\nbpqFc = "; further lines may set the other
// keys of the section (res40.., rdoDats) or of [formular]. The boiler is
// initialised from it; its drives, written back as a drive list, give the
// same drives again.
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <re2/re2.h>

#include "fuzz_rig.h"

using namespace torvane;
using namespace torvane::fuzzing;

namespace {

// A function code as the list writes it: two digits, empty for none.
std::string Hex(uint32_t v) {
  return v ? fmt::format("{:02x}", v) : std::string();
}

std::string Reg(const std::optional<std::array<uint8_t, 2>>& r) {
  return r ? fmt::format("{:02x}{:02x}", (*r)[0], (*r)[1]) : std::string();
}

// The slots as a drive list ("" for an empty slot).
std::string DriveList(const GuoLu& gl) {
  std::string out;
  for (size_t i = 0; i < gl.bpqList->size(); ++i) {
    if (i) out += ',';
    const auto& b = (*gl.bpqList)[i];
    if (b) out += fmt::format("{}:{}-{}-{}-{}", b->sbdm, Hex(b->fc40), Hex(b->fc30),
                              Reg(b->fc56Sxpl), Reg(b->fc56Xxpl));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  GlRig rig;
  if (rig.ini.LoadText("[kzb:1]\nbpqFc = " + std::string(input), "fuzz.ini")) return 0;
  GuoLu gl(1, rig.Context());
  gl.Init();

  Check(gl.code == "l1" && gl.bpqList.has_value() && gl.tx50CmdLst.has_value());
  static const RE2 kCode("\\w+");
  size_t reads = 0;
  for (size_t i = 0; i < gl.bpqList->size(); ++i) {
    const auto& b = (*gl.bpqList)[i];
    if (!b) continue;
    Check(b->id == static_cast<int32_t>(i) && RE2::FullMatch(b->sbdm, kCode));
    Check(b->fc56 == (b->fc56Sxpl || b->fc56Xxpl));
    reads += (b->fc56Sxpl ? 1 : 0) + (b->fc56Xxpl ? 1 : 0);
    Check(gl.GetBpq(b->sbdm) != nullptr);
    Check(rig.rtd.Get(fmt::format("l1_{}_sdpl", b->sbdm)).has_value());
  }
  Check(gl.tx50CmdLst->size() == reads);

  // The drives written back as a list read back the same.
  const std::string list = DriveList(gl);
  GlRig rig2;
  Check(rig2.ini.LoadText("[kzb:1]\nbpqFc = " + list + "\n", "again.ini") == nullptr);
  GuoLu gl2(1, rig2.Context());
  gl2.InitLoadMetaConfig();
  Check(DriveList(gl2) == list);
  return 0;
}
