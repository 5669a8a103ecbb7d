// libFuzzer target: the INI reader (IniFile::LoadText) and its integers.
//
// Input: INI text. A failed load leaves the file as it was; a text that
// loads is written back section by section and reads back the same; every
// integer reads back from its decimal and hexadecimal forms.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "config/ini_file.h"
#include "funcs/text.h"

using namespace torvane;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Names the text's section headers may give (a superset is fine: only names
// the file reports as present are looked at).
std::set<std::string> SectionNames(std::string_view text) {
  std::set<std::string> names{""};
  for (const std::string& raw : Split(text, '\n')) {
    std::string_view line = TrimView(raw);
    if (line.empty() || line[0] != '[') continue;
    size_t close = line.find(']');
    if (close == std::string_view::npos) continue;
    names.insert(ToLowerAscii(TrimView(line.substr(1, close - 1))));
  }
  return names;
}

void CheckInts(const IniFile& ini, const std::string& section, const std::string& key) {
  std::optional<int64_t> v = ini.GetInt(section, key);
  if (!v) return;
  Check(ParseAutoBaseInt(std::to_string(*v)) == v);
  if (*v >= 0) {
    Check(ParseAutoBaseInt(fmt::format("0x{:x}", *v)) == v);
    Check(ParseAutoBaseInt(fmt::format("0{:o}", *v)) == v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  IniFile ini;
  Check(ini.LoadText("[keep]\nk = v\n", "base") == nullptr);
  ErrorRef err = ini.LoadText(text, "fuzz");
  if (err) {
    Check(!err->message().empty());
    Check(ini.Keys("keep") == std::vector<std::string>{"k"} && ini.Get("keep", "k") == "v");
    for (const std::string& name : SectionNames(text)) {
      if (name != "keep") Check(!ini.HasSection(name) || name.empty());
    }
    return 0;
  }

  // Written back as "[section]" and key=`value` lines, it reads the same.
  std::string out;
  for (const std::string& section : SectionNames(text)) {
    if (!ini.HasSection(section)) continue;
    out += "[" + section + "]\n";
    std::vector<std::string> keys = ini.Keys(section);
    Check(std::set<std::string>(keys.begin(), keys.end()).size() == keys.size());
    for (const std::string& key : keys) {
      Check(!key.empty() && key == ToLowerAscii(key) && ini.HasKey(section, key));
      Check(ini.HasKey(section, ToUpperAscii(key)));
      const std::string value = ini.Get(section, key);
      Check(value.find('\n') == std::string::npos);
      out += key + "=`" + value + "`\n";
      CheckInts(ini, section, key);
    }
  }
  IniFile again;
  Check(again.LoadText(out, "again") == nullptr);
  for (const std::string& section : SectionNames(text)) {
    if (!ini.HasSection(section)) continue;
    Check(again.HasSection(section));
    Check(again.Keys(section) == ini.Keys(section));
    for (const std::string& key : ini.Keys(section)) {
      Check(again.Get(section, key) == ini.Get(section, key));
    }
  }
  return 0;
}
