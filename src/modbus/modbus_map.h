// The register map of the Modbus TCP face (点表): which register or bit
// carries which reading, status or drive value, derived from the
// configuration by one rule, so that the server, `torvane -modbus-map` and
// GET /gl/modbus-map.csv say the same.
//
// The rule (docs/modbus.md): each boiler has a block of 1000 addresses at
// 1000 × its bus address (boards 1 to 64; others by a pin). In a block, with
// `slot` = 32 × header position (res40 = 0 … res47 = 7) + the reading's byte
// offset in the reply (the output power and energy take slots 256 and 257):
//
//   input registers (04)   +0 communication (0 unknown, 1 good, 2 lost)
//                          +1 seconds since the board last answered
//                          +100 + slot       the reading as int16 (raw, the label's scale)
//                          +400 + 2 × slot   the reading as float32 (engineering units)
//   discrete inputs (02)   +0 communication good
//                          +10 + 4 × drive   running, alarm, stopped by command, state known
//                          +100 + slot       the reading's quality is good
//   holding registers (03) +10 + 4 × drive   set, upper limit, lower limit frequency
//   coils (01)             +10 + drive       running; writing 1 starts, 0 stops
//
// `drive` is the drive's position in bpqFc (0 to 7). A label added, a reading
// added elsewhere in a header or a board added moves no address.
// [modbus.map] pins a board's block ("l70 = 5000") or a reading's two
// registers ("l1_lt_wd = 5100, 5300": int16 with its quality bit, float32).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/labels.h"
#include "platform/mutex.h"

namespace torvane {

class GuoLu;
class IniFile;

// The four tables of the protocol, by their read function codes.
enum class MbTable : uint8_t { kCoil = 1, kDiscrete = 2, kHolding = 3, kInput = 4 };
enum class MbType : uint8_t { kBit, kUint16, kInt16, kFloat32 };
// What an entry carries.
enum class MbWhat : uint8_t {
  kComm,          // input register: 0 unknown, 1 good, 2 lost
  kAge,           // input register: seconds since the last answer
  kCommGood,      // discrete input
  kReading,       // int16 or float32
  kQuality,       // discrete input: the reading is good
  kRunning,       // discrete input
  kAlarm,         // discrete input
  kStopped,       // discrete input: stopped by command
  kKnown,         // discrete input: the drive's state was read and is current
  kSdpl,          // holding register
  kSxpl,          // holding register
  kXxpl,          // holding register
  kRun,           // coil: running; written: start or stop
};

// Float word order: ABCD sends the high word first, CDAB the low word first.
enum class WordOrder : uint8_t { kABCD, kCDAB };

// The [modbus] section:
//   [modbus]
//   listen = 0.0.0.0:502
//   unit = 1
//   wordOrder = ABCD        ; or CDAB
//   idleTimeout = 60        ; seconds without a request after which a client is closed
//   maxClients = 64
//   allowWrite = 0          ; 1: drive commands through coils and holding registers
//   allow = 192.168.1.      ; address prefixes that may write (127.0.0.1 always may)
struct ModbusSettings {
  bool enabled = false;  // the section is there
  std::string listen = "0.0.0.0:502";
  std::string host = "0.0.0.0";
  int port = 502;
  int unit = 1;
  WordOrder order = WordOrder::kABCD;
  int idleSeconds = 60;
  int maxClients = 64;
  bool allowWrite = false;
  std::vector<std::string> allow;  // "127.0.0.1" first, then the [modbus] allow items
  // [modbus.map]: key (lower case) → value as written.
  std::map<std::string, std::string> pins;

  // Whether a client at `ip` may write (allowWrite and a prefix of allow).
  bool MayWrite(const std::string& ip) const;
};

inline constexpr int kModbusMinClients = 16;

// [modbus] and [modbus.map] of `ini`; problems as "key: text" lines.
ModbusSettings ModbusSettingsFromIni(const IniFile& ini, std::vector<std::string>* problems);

// One board as the map sees it: code, address, the eight headers and the
// drives by position.
struct MapBoiler {
  std::string code;
  uint8_t addr = 0;
  std::array<std::string, 8> headers;
  std::vector<std::pair<int, std::string>> drives;  // (position in bpqFc, drive code)
};

// A live boiler's definitions as they stand.
MapBoiler MapBoilerOf(const GuoLu& g);

struct MbEntry {
  uint16_t address = 0;
  MbTable table = MbTable::kInput;
  MbType type = MbType::kUint16;
  MbWhat what = MbWhat::kReading;
  std::string key;    // table key ("l1_lt_wd", "l1_xhb1_sdpl") or status name ("l1_comm")
  std::string label;  // the [labels] text, or what the entry is
  std::string unit;
  double scale = 1;   // engineering value = register × scale (int16, frequencies)
  bool writable = false;
  std::string gl;     // boiler code
  std::string sbdm;   // drive code (drive entries)
  uint16_t Width() const { return type == MbType::kFloat32 ? 2 : 1; }
};

class ModbusMap {
 public:
  WordOrder order = WordOrder::kABCD;
  // By table, then address.
  std::vector<MbEntry> entries;

  // The entry covering `address` of `table` (a float's second register
  // too); null when none does.
  const MbEntry* Find(MbTable table, uint16_t address) const;
  // Whether any entry of `table` lies in [address, address + count).
  bool Touches(MbTable table, uint16_t address, uint32_t count) const;
  // The map as the integrator's CSV: UTF-8 with a BOM, CRLF lines, the
  // columns address, function, type, key, label, unit, scale, access.
  std::string Csv() const;
  // Sorts the entries and builds the index (after filling `entries`).
  void Index();

 private:
  // Per table: address → entry index, each register of an entry.
  std::array<std::map<uint16_t, size_t>, 5> at_;
};

// "04", "02", "03", "01".
const char* TableCode(MbTable t);
// "uint16", "int16", "float32 ABCD", "bit".
std::string TypeName(MbType t, WordOrder order);

// The map of `boilers` by the rule and the pins of `settings`, labels from
// `labels`. Problems (an address out of range, two entries on one address, a
// pin that does not read or names nothing) as lines; what they concern is
// left out of the map.
ModbusMap BuildModbusMap(const std::vector<MapBoiler>& boilers, const LabelTable& labels,
                         const ModbusSettings& settings, std::vector<std::string>* problems);

// What moved between two maps, a line each: an entry whose address changed
// ("l1_lt_wd 04 float32: 1400 → 1432") or that is gone ("l2_yl 04 int16:
// 2110 → 无").
std::vector<std::string> MapMoves(const ModbusMap& before, const ModbusMap& after);
// The same against a map as its CSV (the last one the service wrote).
std::vector<std::string> MapMovesFromCsv(std::string_view beforeCsv, const ModbusMap& after);

// The map in use: replaced whole by a reload.
class ModbusMapStore {
 public:
  std::shared_ptr<const ModbusMap> Get() const EXCLUDES(mu_);
  void Set(std::shared_ptr<const ModbusMap> map) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::shared_ptr<const ModbusMap> map_ GUARDED_BY(mu_) = std::make_shared<const ModbusMap>();
};

// The file under the data folder that keeps the last map served, which
// -check compares the configuration's with; written whole (a new file put
// in place), read whole (none: there is no such file).
std::string LastMapPath(const std::string& dirData);
bool SaveLastMap(const std::string& dirData, const ModbusMap& map);
std::optional<std::string> ReadLastMap(const std::string& dirData);


}  // namespace torvane
