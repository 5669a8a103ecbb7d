// The register map's address rule: what moves an address and what does
// not, pins and their problems, the moves a reload or -check names, and the
// integrator's CSV.
#include <gtest/gtest.h>

#include <algorithm>

#include "config/ini_file.h"
#include "modbus/modbus_map.h"

namespace torvane {
namespace {

MapBoiler Boiler(uint8_t addr, std::array<std::string, 8> headers,
                 std::vector<std::pair<int, std::string>> drives = {}) {
  const std::string code = "l" + std::to_string(addr);
  for (std::string& h : headers) {
    for (size_t at = h.find("l1_"); at != std::string::npos; at = h.find("l1_", at + 1)) h.replace(at, 2, code);
  }
  return MapBoiler{code, addr, std::move(headers), std::move(drives)};
}

ModbusSettings Settings(const std::string& ini, std::vector<std::string>* problems = nullptr) {
  IniFile f;
  EXPECT_EQ(f.LoadText(ini, "torvane.ini"), nullptr);
  return ModbusSettingsFromIni(f, problems);
}

// Address of `key`'s entry of `table` and `type` ("int16", "float32", "bit", "uint16"); -1: none.
int At(const ModbusMap& m, MbTable table, MbType type, const std::string& key) {
  for (const MbEntry& e : m.entries) {
    if (e.table == table && e.type == type && e.key == key) return e.address;
  }
  return -1;
}

const std::array<std::string, 8> kHeaders = {"1-, l1_yl:2U, l1_yw:2U", "1-, l1_gls_ll:2U, l1_lt_wd:2U", "", "15-, l1_yx_ztw:1u",
                                             "1-, l1_yl:2U, l1_yw:2U", "", "", ""};

TEST(ModbusMap, TheRulePlacesByBoardHeaderAndOffsetAndNothingElse) {
  const ModbusSettings s = Settings("[modbus]\n");
  const ModbusMap m = BuildModbusMap({Boiler(1, kHeaders, {{0, "xhb1"}, {2, "gfj"}})}, {}, s, nullptr);
  EXPECT_EQ(At(m, MbTable::kInput, MbType::kUint16, "l1_comm"), 1000);
  EXPECT_EQ(At(m, MbTable::kInput, MbType::kUint16, "l1_age"), 1001);
  EXPECT_EQ(At(m, MbTable::kInput, MbType::kInt16, "l1_yl"), 1101);        // res40, offset 1
  EXPECT_EQ(At(m, MbTable::kInput, MbType::kFloat32, "l1_yl"), 1402);
  EXPECT_EQ(At(m, MbTable::kDiscrete, MbType::kBit, "l1_yl"), 1101);
  EXPECT_EQ(At(m, MbTable::kInput, MbType::kInt16, "l1_lt_wd"), 1100 + 32 + 3);  // res41, offset 3
  EXPECT_EQ(At(m, MbTable::kInput, MbType::kInt16, "l1_yx_ztw"), 1100 + 96 + 15);
  EXPECT_EQ(At(m, MbTable::kInput, MbType::kInt16, "l1_sc_nl"), 1100 + 257);
  EXPECT_EQ(At(m, MbTable::kHolding, MbType::kUint16, "l1_gfj_sdpl"), 1010 + 8);  // position 2
  EXPECT_EQ(At(m, MbTable::kCoil, MbType::kBit, "l1_gfj_run"), 1012);
  EXPECT_EQ(At(m, MbTable::kDiscrete, MbType::kBit, "l1_gfj_known"), 1010 + 8 + 3);
  // res44 repeats res40: one entry, placed by res40.
  EXPECT_EQ(m.Find(MbTable::kInput, 1100 + 128 + 1), nullptr);
  EXPECT_NE(m.Find(MbTable::kInput, 1403), nullptr);  // a float's second register
  EXPECT_TRUE(m.Touches(MbTable::kInput, 1090, 12));
  EXPECT_FALSE(m.Touches(MbTable::kInput, 0, 1000));

  // A label, a reading elsewhere in a header, a board at the end: nothing moves.
  std::array<std::string, 8> more = kHeaders;
  more[1] += ", l1_glgs_wd:2U";
  LabelTable labels;
  labels["l1_yl"] = ReadingLabel{"炉压力", "kPa", 0.1, {}, {}};
  const ModbusMap later = BuildModbusMap(
      {Boiler(1, more, {{0, "xhb1"}, {2, "gfj"}}), Boiler(2, kHeaders)}, labels, s, nullptr);
  EXPECT_TRUE(MapMoves(m, later).empty());
  EXPECT_EQ(MapMovesFromCsv(m.Csv(), later), std::vector<std::string>{});

  // A reading moved in its header, a drive gone: named.
  std::array<std::string, 8> moved = kHeaders;
  moved[0] = "3-, l1_yl:2U, l1_yw:2U";
  const std::vector<std::string> moves = MapMoves(m, BuildModbusMap({Boiler(1, moved, {{0, "xhb1"}})}, {}, s, nullptr));
  auto has = [&](const std::string& line) { return std::find(moves.begin(), moves.end(), line) != moves.end(); };
  EXPECT_TRUE(has("l1_yl 04 int16: 1101 → 1103")) << moves.size();
  EXPECT_TRUE(has("l1_yl 04 float32: 1402 → 1406"));
  EXPECT_TRUE(has("l1_gfj_sdpl 03 uint16: 1018 → 无"));
}

TEST(ModbusMap, PinsSettingsAndTheirProblems) {
  std::vector<std::string> problems;
  const ModbusSettings s = Settings(
      "[modbus]\nlisten = 0.0.0.0:1502\nunit = 0\nwordOrder = dcba\nallowWrite = 1\nallow = 10.0.*, 192.168.1.\n"
      "[modbus.map]\nl70 = 5000\nl1_lt_wd = 100, 200\nl1_yw = 1101, 300\nl9_x = 1\n",
      &problems);
  EXPECT_EQ(s.port, 1502);
  EXPECT_EQ(s.unit, 1);
  EXPECT_EQ(s.order, WordOrder::kABCD);
  EXPECT_TRUE(s.MayWrite("127.0.0.1"));
  EXPECT_TRUE(s.MayWrite("192.168.1.7"));
  EXPECT_FALSE(s.MayWrite("10.0.0.1"));  // "*" is no wildcard: that item is dropped
  EXPECT_EQ(problems.size(), 3u);        // unit, wordOrder, allow

  problems.clear();
  const ModbusMap m = BuildModbusMap({Boiler(1, kHeaders), Boiler(70, kHeaders), Boiler(65, kHeaders)}, {}, s, &problems);
  EXPECT_EQ(At(m, MbTable::kInput, MbType::kUint16, "l70_comm"), 5000);
  EXPECT_EQ(At(m, MbTable::kInput, MbType::kInt16, "l70_yl"), 5101);
  EXPECT_EQ(At(m, MbTable::kInput, MbType::kInt16, "l1_lt_wd"), 100);
  EXPECT_EQ(At(m, MbTable::kInput, MbType::kFloat32, "l1_lt_wd"), 200);
  EXPECT_EQ(At(m, MbTable::kInput, MbType::kUint16, "l65_comm"), -1);  // above 64, no pin
  EXPECT_EQ(At(m, MbTable::kInput, MbType::kInt16, "l1_yw"), -1);       // pinned onto l1_yl
  auto named = [&](const std::string& part) {
    for (const std::string& p : problems) {
      if (p.find(part) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(named("l65")) << problems.size();
  EXPECT_TRUE(named("地址1101已被l1_yl占用"));
  EXPECT_TRUE(named("l9_x"));

  // The CSV: BOM, header, one row per entry, RW on drives only with allowWrite.
  const std::string csv =
      BuildModbusMap({Boiler(1, kHeaders, {{0, "xhb1"}})}, {{"l1_yl", ReadingLabel{"炉压力, 主", "kPa", 0.1, {}, {}}}}, s, nullptr)
          .Csv();
  EXPECT_EQ(csv.rfind("\xEF\xBB\xBF" "address,function,type,key,label,unit,scale,access\r\n", 0), 0u);
  EXPECT_NE(csv.find("\r\n1101,04,int16,l1_yl,\"炉压力, 主\",kPa,0.1,R\r\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\r\n1402,04,float32 ABCD,l1_yl,\"炉压力, 主\",kPa,1,R\r\n"), std::string::npos);
  EXPECT_NE(csv.find("\r\n1010,03,uint16,l1_xhb1_sdpl,xhb1 设定频率,Hz,0.01,RW\r\n"), std::string::npos);
}

}  // namespace
}  // namespace torvane
