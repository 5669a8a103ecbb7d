/*
 * Lays out boilers, their readings and their drives as Modbus addresses, and tells which addresses
 * moved between two layouts. ModbusSettingsFromIni reads the options and the pinned addresses;
 * BuildModbusMap places the items by rule or pin, drops those that clash and ends with Index,
 * which Find and Touches depend on. The finished map is shared through ModbusMapStore and written
 * as CSV. That CSV can be read back later and compared with a new map, so its column order and
 * type texts are part of the comparison.
 */
#include "modbus/modbus_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <set>

#include "config/ini_file.h"
#include "funcs/csv.h"
#include "funcs/decode.h"
#include "funcs/replace_file.h"
#include "funcs/text.h"
#include "gl/guolu.h"
#include "platform/file_io.h"

namespace torvane {

namespace {

// The offsets inside a board's block of 1000 do not overlap. Drives end at 10 + 4×7 + 3 = 41,
// int16 readings run from 100 to 100 + 257 = 357, and floats, two registers each, from 400 to 400
// + 2×257 + 1 = 915. Eight headers of 32 slots take slots 0 to 255, which leaves 256 and 257 for
// power and energy. Changing one constant means checking all these sums again.
constexpr int kBlockSize = 1000;
constexpr int kRuleMaxAddr = 64;  // 64 × 1000 + 999 is the last block that fits
constexpr int kSlotsPerHeader = 32;
constexpr int kSlotPower = 256;
constexpr int kSlotEnergy = 257;
constexpr int kIntAt = 100;
constexpr int kFloatAt = 400;
constexpr int kDriveAt = 10;

// A whole number from 0 to 65535, or none.
std::optional<int> Address(std::string_view s) {
  std::optional<int32_t> v = ParseDecimalInt32(Trim(s));
  if (!v || *v < 0 || *v > 65535) return std::nullopt;
  return *v;
}

std::string DriveText(MbWhat w) {
  switch (w) {
    case MbWhat::kRunning: return "运行";
    case MbWhat::kAlarm: return "故障";
    case MbWhat::kStopped: return "命令停止";
    case MbWhat::kKnown: return "状态有效";
    case MbWhat::kSdpl: return "设定频率";
    case MbWhat::kSxpl: return "上限频率";
    case MbWhat::kXxpl: return "下限频率";
    case MbWhat::kRun: return "启停（写1启动，写0停止）";
    default: return "";
  }
}

}  // namespace

bool ModbusSettings::MayWrite(const std::string& ip) const {
  if (!allowWrite) return false;
  for (const std::string& p : allow) {
    if (StartsWith(ip, p)) return true;
  }
  return false;
}

// A value that cannot be used is reported and the default stays; only a malformed listen address
// switches the server off. The pins are read even without a [modbus] section. `problems` may be
// null.
ModbusSettings ModbusSettingsFromIni(const IniFile& ini, std::vector<std::string>* problems) {
  ModbusSettings s;
  auto problem = [&](const std::string& key, const std::string& text) {
    if (problems) problems->push_back(key + ": " + text);
  };
  const std::vector<std::string> sections = ini.Sections();
  s.enabled = std::find(sections.begin(), sections.end(), "modbus") != sections.end();
  for (const std::string& key : ini.Keys("modbus.map")) s.pins[key] = Trim(ini.Get("modbus.map", key));
  if (!s.enabled) return s;
  // `out` must hold the default on entry: it is kept when the key is missing or out of range, and
  // the message names it as the value taken.
  auto integer = [&](const char* key, int lo, int hi, int& out) {
    if (!ini.HasKey("modbus", key)) return;
    const std::string v = Trim(ini.Get("modbus", key));
    std::optional<int32_t> n = ParseDecimalInt32(v);
    if (!n || *n < lo || *n > hi) {
      problem(key, fmt::format("\"{}\"应为{}…{}的整数，取{}", v, lo, hi, out));
      return;
    }
    out = *n;
  };
  if (ini.HasKey("modbus", "listen")) s.listen = Trim(ini.Get("modbus", "listen"));
  const size_t colon = s.listen.rfind(':');
  std::optional<int32_t> port =
      colon == std::string::npos ? std::nullopt : ParseDecimalInt32(s.listen.substr(colon + 1));
  if (!port || *port < 1 || *port > 65535) {
    problem("listen", fmt::format("\"{}\"不是 地址:端口（如0.0.0.0:502）", s.listen));
    s.enabled = false;
  } else {
    s.host = s.listen.substr(0, colon);
    if (s.host.empty()) s.host = "0.0.0.0";
    s.port = *port;
  }
  integer("unit", 1, 255, s.unit);
  integer("idleTimeout", 1, 86400, s.idleSeconds);
  integer("maxClients", kModbusMinClients, 1000, s.maxClients);
  // Read as a number first, so that a value such as 2 is reported and leaves writing off.
  int write = 0;
  integer("allowWrite", 0, 1, write);
  s.allowWrite = write == 1;
  const std::string order = ToUpperAscii(Trim(ini.Get("modbus", "wordOrder")));
  if (order == "CDAB") {
    s.order = WordOrder::kCDAB;
  } else if (!order.empty() && order != "ABCD") {
    problem("wordOrder", fmt::format("\"{}\"应为ABCD或CDAB，取ABCD", order));
  }
  // The local machine is on the list whatever the file says; allowWrite still decides whether
  // anybody may write.
  s.allow.push_back("127.0.0.1");
  for (const std::string& item : Split(ini.Get("modbus", "allow"), ',')) {
    const std::string p = Trim(item);
    if (p.empty()) continue;  // an empty item would admit everybody: not taken
    if (p.find('*') != std::string::npos) {
      problem("allow", fmt::format("{}含有\"*\"：各项是客户端地址的开头部分，不是通配符", p));
      continue;
    }
    s.allow.push_back(p);
  }
  return s;
}

// Copies the few texts the map needs, so BuildModbusMap works without the live boiler. Without
// header texts the headers stay as MapBoiler sets them up.
MapBoiler MapBoilerOf(const GuoLu& g) {
  MapBoiler b;
  b.code = g.code;
  b.addr = g.addr;
  if (auto h = g.HeaderTexts()) b.headers = *h;
  for (const auto& d : g.Drives()) b.drives.emplace_back(d->id, d->sbdm);
  return b;
}

// These texts also go into PlaceKey and are matched with the saved CSV. Written as "4" instead of
// "04", each item of an older file would be reported as gone.
const char* TableCode(MbTable t) {
  switch (t) {
    case MbTable::kCoil: return "01";
    case MbTable::kDiscrete: return "02";
    case MbTable::kHolding: return "03";
    case MbTable::kInput: return "04";
  }
  return "";
}

std::string TypeName(MbType t, WordOrder order) {
  switch (t) {
    case MbType::kBit: return "bit";
    case MbType::kUint16: return "uint16";
    case MbType::kInt16: return "int16";
    case MbType::kFloat32: return order == WordOrder::kCDAB ? "float32 CDAB" : "float32 ABCD";
  }
  return "";
}

// Sorts the entries and maps every address they cover to their index, so both registers of a float
// lead to the same entry. Has to run again after any change to `entries`, because sorting or
// inserting makes the stored indexes wrong.
void ModbusMap::Index() {
  std::sort(entries.begin(), entries.end(), [](const MbEntry& a, const MbEntry& b) {
    return std::pair(static_cast<int>(a.table), a.address) < std::pair(static_cast<int>(b.table), b.address);
  });
  for (auto& m : at_) m.clear();
  for (size_t i = 0; i < entries.size(); ++i) {
    const MbEntry& e = entries[i];
    for (uint32_t k = 0; k < e.Width(); ++k) {
      at_[static_cast<int>(e.table)][static_cast<uint16_t>(e.address + k)] = i;
    }
  }
}

// The address may be the second register of a float; the caller tells by comparing it with the
// entry's own address. The pointer is good as long as `entries` is not changed.
const MbEntry* ModbusMap::Find(MbTable table, uint16_t address) const {
  const auto& m = at_[static_cast<int>(table)];
  auto it = m.find(address);
  return it == m.end() ? nullptr : &entries[it->second];
}

// True if any address from `address` to address + count - 1 is mapped. The sum is 32 bits wide, so
// a range reaching past 65535 does not wrap round; a count of 0 touches nothing.
bool ModbusMap::Touches(MbTable table, uint16_t address, uint32_t count) const {
  const auto& m = at_[static_cast<int>(table)];
  auto it = m.lower_bound(address);
  return it != m.end() && it->first < address + count;
}

std::string ModbusMap::Csv() const {
  // The literal is split after the byte order mark because a hex escape takes all hex digits that
  // follow, and the "a" of "address" is one.
  std::string out = "\xEF\xBB\xBF" "address,function,type,key,label,unit,scale,access\r\n";
  for (const MbEntry& e : entries) {
    out += fmt::format("{},{},{},{},{},{},{},{}\r\n", e.address, TableCode(e.table),
                       CsvField(TypeName(e.type, order)), CsvField(e.key), CsvField(e.label),
                       CsvField(e.unit), fmt::format("{}", e.type == MbType::kFloat32 ? 1.0 : e.scale), e.writable ? "RW" : "R");
  }
  return out;
}

// Items are placed in a fixed order (boards as given, then status, readings and drives), and the
// first to claim an address keeps it. Later ones that clash are reported and left out; the rest of
// the map is still built.
ModbusMap BuildModbusMap(const std::vector<MapBoiler>& boilers, const LabelTable& labels,
                         const ModbusSettings& settings, std::vector<std::string>* problems) {
  ModbusMap map;
  map.order = settings.order;
  auto problem = [&](const std::string& text) {
    if (problems) problems->push_back(text);
  };
  // Pins that matched a board or reading, malformed ones included, so that these are not reported
  // a second time as unknown at the end.
  std::set<std::string> pinUsed;
  // Who holds each address so far, per table.
  std::array<std::map<uint16_t, std::string>, 5> taken;
  auto add = [&](MbEntry e, int address) {
    const int width = e.Width();
    // Checked as int before narrowing to 16 bits. A float at 65535 would need 65536 as well and is
    // refused.
    if (address < 0 || address + width - 1 > 65535) {
      problem(fmt::format("[modbus.map] {}: 地址{}超出0…65535，此项不在点表中", e.key, address));
      return;
    }
    auto& t = taken[static_cast<int>(e.table)];
    // The whole width is checked before any of it is claimed; a refused item leaves no half-taken
    // addresses behind.
    for (int k = 0; k < width; ++k) {
      auto it = t.find(static_cast<uint16_t>(address + k));
      if (it != t.end()) {
        problem(fmt::format("[modbus.map] {}: 功能码{}地址{}已被{}占用，此项不在点表中", e.key,
                            TableCode(e.table), address + k, it->second));
        return;
      }
    }
    for (int k = 0; k < width; ++k) t[static_cast<uint16_t>(address + k)] = e.key;
    e.address = static_cast<uint16_t>(address);
    map.entries.push_back(std::move(e));
  };
  const LabelTable noLabels;
  for (const MapBoiler& b : boilers) {
    // By rule board 12 starts at 12000. A pin replaces the start of the block, and the offsets
    // inside it stay the same.
    int base = b.addr * kBlockSize;
    if (auto pin = settings.pins.find(ToLowerAscii(b.code)); pin != settings.pins.end()) {
      pinUsed.insert(pin->first);
      std::optional<int> at = Address(pin->second);
      // The whole block has to fit, so the highest start is 64536. A bad pin leaves the board out
      // altogether, where a bad pin of a reading falls back to the rule.
      if (!at || *at + kBlockSize - 1 > 65535) {
        problem(fmt::format("[modbus.map] {}: \"{}\"应为0…{}的起始地址", b.code, pin->second,
                            65535 - kBlockSize + 1));
        continue;
      }
      base = *at;
    } else if (b.addr < 1 || b.addr > kRuleMaxAddr) {
      problem(fmt::format("[modbus.map] {}: 地址{}的控制板没有按规则的地址块（仅1…{}），请在[modbus.map]中"
                          "指定，如 {} = 0",
                          b.code, b.addr, kRuleMaxAddr, b.code));
      continue;
    }
    auto status = [&](MbTable t, MbType ty, MbWhat w, const std::string& key, const std::string& label,
                      const std::string& unit, int offset) {
      MbEntry e;
      e.table = t;
      e.type = ty;
      e.what = w;
      e.key = key;
      e.label = label;
      e.unit = unit;
      e.gl = b.code;
      add(std::move(e), base + offset);
    };
    status(MbTable::kInput, MbType::kUint16, MbWhat::kComm, b.code + "_comm",
           "通讯状态（0未知 1正常 2中断）", "", 0);
    status(MbTable::kInput, MbType::kUint16, MbWhat::kAge, b.code + "_age",
           "距上次应答的秒数（65535: 从未应答或更久）", "s", 1);
    // The same offset and key as the input register above do not clash: addresses are counted per
    // table.
    status(MbTable::kDiscrete, MbType::kBit, MbWhat::kCommGood, b.code + "_comm", "通讯正常", "", 0);

    // Readings: the first header naming each, at its byte offset.
    std::vector<std::pair<std::string, int>> readings;  // name, slot
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
      const DatHeader hdr = ParseDatHeader(b.headers[i]);
      if (hdr.err) continue;
      for (const DatItem& item : hdr.items) {
        if (item.kind != DatItem::Kind::kByte && item.kind != DatItem::Kind::kWord) continue;
        if (item.text.find(':') == std::string::npos) continue;  // unnamed
        if (!seen.insert(item.name).second) continue;
        // A larger offset would run into the next header's slots: offset 40 of header 0 is slot
        // 40, which is offset 8 of header 1.
        if (item.offset >= kSlotsPerHeader) continue;
        // Slots depend on header and byte offset, not on how many readings come before, so naming
        // another byte does not shift the rest. Header 2, offset 5 is slot 69: on board 1, int16
        // at 1169 and float at 1538.
        readings.emplace_back(item.name, i * kSlotsPerHeader + static_cast<int>(item.offset));
      }
    }
    readings.emplace_back(b.code + "_sc_gl", kSlotPower);
    readings.emplace_back(b.code + "_sc_nl", kSlotEnergy);
    for (const auto& [name, slot] : readings) {
      int intAt = base + kIntAt + slot;
      int floatAt = base + kFloatAt + 2 * slot;
      // A reading's pins are absolute addresses, not offsets in the block, and both must be given
      // and valid; otherwise neither is used.
      if (auto pin = settings.pins.find(ToLowerAscii(name)); pin != settings.pins.end()) {
        pinUsed.insert(pin->first);
        std::vector<std::string> parts = Split(pin->second, ',');
        std::optional<int> a = parts.size() == 2 ? Address(parts[0]) : std::nullopt;
        std::optional<int> f = parts.size() == 2 ? Address(parts[1]) : std::nullopt;
        if (!a || !f) {
          problem(fmt::format("[modbus.map] {}: \"{}\"应为 int16地址, float32地址（如 5100, 5300），"
                              "按规则取{}, {}",
                              name, pin->second, intAt, floatAt));
        } else {
          intAt = *a;
          floatAt = *f;
        }
      }
      auto lit = labels.find(ToLowerAscii(name));
      const ReadingLabel label = lit == labels.end() ? ReadingLabel{} : lit->second;
      // One entry is reused for the three forms of a reading; add takes a copy, so the fields set
      // later do not reach those already placed.
      MbEntry e;
      e.key = name;
      e.gl = b.code;
      e.label = label.label;
      e.unit = label.unit;
      e.what = MbWhat::kReading;
      e.table = MbTable::kInput;
      e.type = MbType::kInt16;
      e.scale = label.scale;
      add(e, intAt);
      e.type = MbType::kFloat32;  // keeps the scale: the server converts by it
      add(e, floatAt);
      e.table = MbTable::kDiscrete;
      e.type = MbType::kBit;
      e.what = MbWhat::kQuality;
      e.label = label.label.empty() ? "质量（1正常）" : label.label + " 质量（1正常）";
      e.unit.clear();
      e.scale = 1;
      // The quality bit has the number of the int16 register, in the table of discrete inputs, and
      // moves with it when that is pinned.
      add(e, intAt);
    }

    for (const auto& [id, sbdm] : b.drives) {
      // With a higher id the drive addresses would leave the range kept for eight drives.
      if (id < 0 || id > 7) continue;
      auto drive = [&, sbdm = sbdm](MbTable t, MbType ty, MbWhat w, const std::string& item,
                                             int offset) {
        MbEntry e;
        e.table = t;
        e.type = ty;
        e.what = w;
        e.key = fmt::format("{}_{}_{}", b.code, sbdm, item);
        // The drive's [labels] line names it ("l1_xhb1 = 1#循环泵").
        auto named = labels.find(ToLowerAscii(b.code + "_" + sbdm));
        e.label = (named != labels.end() && !named->second.label.empty() ? named->second.label : sbdm) + " " +
                  DriveText(w);
        e.gl = b.code;
        e.sbdm = sbdm;
        if (t == MbTable::kHolding) {
          e.unit = "Hz";
          // Frequencies are in hundredths: a register of 4550 is 45.5 Hz.
          e.scale = 0.01;
        }
        e.writable = settings.allowWrite && (t == MbTable::kHolding || t == MbTable::kCoil);
        add(std::move(e), base + offset);
      };
      // Four addresses per drive, one per coil: drive 2 has its state bits at offsets 18 to 21,
      // its frequencies at 18 to 20 and its run coil at 12.
      drive(MbTable::kDiscrete, MbType::kBit, MbWhat::kRunning, "runing", kDriveAt + 4 * id);
      drive(MbTable::kDiscrete, MbType::kBit, MbWhat::kAlarm, "warning", kDriveAt + 4 * id + 1);
      drive(MbTable::kDiscrete, MbType::kBit, MbWhat::kStopped, "stoped", kDriveAt + 4 * id + 2);
      drive(MbTable::kDiscrete, MbType::kBit, MbWhat::kKnown, "known", kDriveAt + 4 * id + 3);
      drive(MbTable::kHolding, MbType::kUint16, MbWhat::kSdpl, "sdpl", kDriveAt + 4 * id);
      drive(MbTable::kHolding, MbType::kUint16, MbWhat::kSxpl, "sxpl", kDriveAt + 4 * id + 1);
      drive(MbTable::kHolding, MbType::kUint16, MbWhat::kXxpl, "xxpl", kDriveAt + 4 * id + 2);
      drive(MbTable::kCoil, MbType::kBit, MbWhat::kRun, "run", kDriveAt + id);
    }
  }
  // Also names the pins of readings on a board that was left out above, since its readings were
  // never looked at.
  for (const auto& [key, value] : settings.pins) {
    if (!pinUsed.count(key)) {
      problem(fmt::format("[modbus.map] {}: 没有此锅炉或读数，此行不起作用", key));
    }
  }
  map.Index();
  return map;
}

namespace {

using Placed = std::map<std::string, uint16_t>;  // "<key> <function> <type>" → address

// The key alone is not unique: a board's "_comm" is both a bit and a register, and a reading has
// an int16 and a float under the same function. An example is "l1_comm 04 uint16".
std::string PlaceKey(const std::string& key, const std::string& function, const std::string& type) {
  return key + " " + function + " " + type;
}

Placed PlacedOf(const ModbusMap& m) {
  Placed p;
  for (const MbEntry& e : m.entries) {
    // The float's word order is not part of where it is.
    p[PlaceKey(e.key, TableCode(e.table), e.type == MbType::kFloat32 ? "float32" : TypeName(e.type, m.order))] =
        e.address;
  }
  return p;
}

// Lists what moved or vanished, in the order of the keys. Items found only in `after` are not
// named, as no client can have used them before.
std::vector<std::string> Moves(const Placed& before, const Placed& after) {
  std::vector<std::string> out;
  for (const auto& [what, address] : before) {
    auto it = after.find(what);
    if (it == after.end()) {
      out.push_back(fmt::format("{}: {} → 无", what, address));
    } else if (it->second != address) {
      out.push_back(fmt::format("{}: {} → {}", what, address, it->second));
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> MapMoves(const ModbusMap& before, const ModbusMap& after) {
  return Moves(PlacedOf(before), PlacedOf(after));
}

// Uses the first four columns: address, function, type and key. Records that are broken, too short
// or without a valid address are skipped, so a damaged file gives fewer moves rather than an
// error.
std::vector<std::string> MapMovesFromCsv(std::string_view beforeCsv, const ModbusMap& after) {
  if (StartsWith(beforeCsv, "\xEF\xBB\xBF")) beforeCsv.remove_prefix(3);
  Placed before;
  CsvReader r(beforeCsv);
  std::vector<std::string> f;
  bool header = true;
  for (CsvReader::Result res; (res = r.Next(f)) != CsvReader::Result::kEnd;) {
    if (res != CsvReader::Result::kRecord || f.size() < 4) continue;
    if (header) {
      header = false;
      continue;
    }
    std::optional<int> a = Address(f[0]);
    if (!a) continue;
    // Drops the word order as PlacedOf does; otherwise changing ABCD to CDAB would report each
    // float as gone.
    const std::string type = StartsWith(f[2], "float32") ? "float32" : f[2];
    before[PlaceKey(f[3], f[1], type)] = static_cast<uint16_t>(*a);
  }
  return Moves(before, PlacedOf(after));
}

// The lock covers just the copy of the pointer. A reader keeps the map it got, even when Set puts
// a new one in place meanwhile.
std::shared_ptr<const ModbusMap> ModbusMapStore::Get() const {
  MutexLock lock(mu_);
  return map_;
}

void ModbusMapStore::Set(std::shared_ptr<const ModbusMap> map) {
  MutexLock lock(mu_);
  map_ = std::move(map);
}

std::string LastMapPath(const std::string& dirData) { return JoinPath(dirData, "modbus-map.csv"); }

bool SaveLastMap(const std::string& dirData, const ModbusMap& map) {
  // Synced before it replaces the last one: a power cut leaves one or the other whole.
  return ReplaceFile(LastMapPath(dirData), map.Csv()).empty();
}

// No value when the file cannot be opened, as before the first save. Binary mode keeps the byte
// order mark and line ends as they were written.
std::optional<std::string> ReadLastMap(const std::string& dirData) {
  std::ifstream in(LastMapPath(dirData), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace torvane
