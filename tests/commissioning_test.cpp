// Commissioning a site with the real binary: the configuration check
// (-check) on the demo's files and on copies of them with one mistake each,
// and the plan's keys against what a running master writes.
#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <signal.h>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/master_plant.h"
#include "support/pty_board.h"
#include "support/redis_server.h"
#include "support/test_util.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::ReadFileText;

// The demo's INI files in a folder of their own, each line `from` of
// `file` replaced by `to` (or `to` appended when `from` is empty).
struct Site {
  testing::TempDir dir;
  Site() {
    for (const char* f : {"torvane.ini", "formular.ini"}) {
      testing::WriteFileText(dir.File(f), ReadFileText(testing::SourceDir() + "/demo/" + f));
    }
  }
  void Change(const std::string& file, const std::string& from, const std::string& to) {
    std::string text = ReadFileText(dir.File(file));
    if (from.empty()) {
      text += "\n" + to + "\n";
    } else {
      const size_t at = text.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      text.replace(at, from.size(), to);
    }
    testing::WriteFileText(dir.File(file), text);
  }
  testing::ProcessResult Check(bool json = false) {
    std::vector<std::string> args = {"-check"};
    if (json) args.push_back("-json");
    return testing::RunProcess(testing::TorvaneBin(), args,
                               testing::ProcessOptions().Cwd(dir.path()).Timeout(10000ms));
  }
};

// One mistake each, as a site engineer makes them in Notepad: one problem
// line naming the file, the line (found by `at` within the changed text),
// the section, the key and what is wrong.
TEST(ConfigCheck, OneMistakeOneLine) {
  struct Case {
    const char* name;
    const char* file;
    std::string from, to;
    std::string at;    // text of the line the problem is on ("" for none)
    std::string rest;  // the line after "问题: <file> 第<n>行 "
  } cases[] = {
      {"ignored text in an item", "formular.ini", "l1_gls_ll:2U,", "l1_gls_ll:2U x,", "x,",
       "[kzb:1] res41: 第2数据项\"l1_gls_ll:2U x\"有被忽略的字符"},
      {"items beyond the reply", "formular.ini", "res42 = 1-, l1_fy:2U, l1_pyl:2U",
       "res42 = 1-, l1_fy:2U, l1_pyl:2U, 9-, l1_more:2u, l1_last:8u", "res42",
       "[kzb:1] res42: 解析项共24字节，超出回复的23字节"},
      {"header that does not parse", "formular.ini", "res42 = 1-, l1_fy:2U, l1_pyl:2U",
       "res42 = 1-, fy:xU", "res42", "[kzb:1] res42: 第2数据项格式错误:fy:xU"},
      {"name twice in a header", "formular.ini", "l1_fy:2U, l1_pyl:2U", "l1_fy:2U, l1_fy:2U, l1_pyl:2U", "l1_fy",
       "[kzb:1] res42: 名称l1_fy在同一解析项中出现两次"},
      {"formula that does not parse", "formular.ini", "l1_yl = *10,/16", "l1_yl = *10,/x16", "l1_yl",
       "[formular] l1_yl: 公式\"*10,/x16\"的第2段\"/x16\"不是运算符"},
      {"formula of a name no header has", "formular.ini", "l1_yl = *10,/16",
       "l1_yl = *10,/16\nl1_ylx = *2", "l1_ylx", "[formular] l1_ylx: 没有解析项产生此名称"},
      {"drive code twice", "formular.ini", "gfj:42-32-014a-0152\n\n[kzb:2]",
       "xhb1:43-33-014b-0153\n\n[kzb:2]", "xhb1:43", "[kzb:1] bpqFc: 变频器xhb1重复"},
      {"one read code for two drives", "formular.ini", "xhb2:41-31-0149-0151, gfj:42-32-014a-0152\n\n[kzb:2]",
       "xhb2:40-31-0149-0151, gfj:42-32-014a-0152\n\n[kzb:2]", "xhb2:40",
       "[kzb:1] bpqFc: 变频器xhb1和xhb2的固定读功能码都是40"},
      {"drive entry that does not parse", "formular.ini", "gfj:42-32-014a-0152\n\n[kzb:2]",
       "gfj:42\n\n[kzb:2]", "gfj:42", "[kzb:1] bpqFc: 第3项格式错误: gfj:42（\":\"后应有4个以-分隔的字段，有1个；应为"},
      // A register of three digits read as 0x0015; a code of three left the
      // set frequency with none.
      {"limit register of three digits", "formular.ini", "xhb1:40-30-0148-0150", "xhb1:40-30-0148-015", "xhb1:40",
       "[kzb:1] bpqFc: 第1项格式错误: xhb1:40-30-0148-015（下限寄存器\"015\"不是四位十六进制数"},
      {"function code of three digits", "formular.ini", "xhb1:40-30-0148-0150", "xhb1:40-300-0148-0150", "xhb1:40",
       "[kzb:1] bpqFc: 第1项格式错误: xhb1:40-300-0148-0150（设定频率功能码\"300\"不是两位十六进制数"},
      {"registers without their leading 0", "formular.ini", "xhb1:40-30-0148-0150", "xhb1:40-30-148-150", "xhb1:40",
       "[kzb:1] bpqFc: 第1项格式错误: xhb1:40-30-148-150（上限寄存器\"148\"不是四位十六进制数"},
      {"drive list with full-width commas", "formular.ini", "xhb1:40-30-0148-0150, xhb2",
       "xhb1:40-30-0148-0150，xhb2", "xhb1:40",
       "[kzb:1] bpqFc: 全角逗号\"，\"不分隔列表的各项（用半角逗号\",\"）；是否应为: xhb1:40-30-0148-0150, xhb2:"},
      {"reply check it cannot read", "formular.ini", "rdoDats = l1_lt_wd",
       "rdoDats = l1_lt_wd\nreplyCheck = crc fc", "replyCheck",
       "[kzb:1] replyCheck: 无效的值 crc fc，按 auto 处理"},
      {"thermocouple name no header has", "formular.ini", "rdoDats = l1_lt_wd", "rdoDats = l1_lt_wdx", "rdoDats",
       "[kzb:1] rdoDats: l1_lt_wdx不是此控制板任何解析项的名称"},
      {"label limit that is not a number", "formular.ini", "l1_yl = 炉压力, kPa, 0.1",
       "l1_yl = 炉压力, kPa, 0.1, high=x", "l1_yl", "[labels] l1_yl: high 不是数字：x"},
      // What a Chinese input method types: the line would show 1566 without
      // a unit and raise no alarm above 150.
      {"label with full-width commas", "formular.ini", "l1_lt_wd = 炉膛温度, ℃, 0.1",
       "l1_lt_wd = 炉膛温度，℃，0.1，high=150", "l1_lt_wd",
       "[labels] l1_lt_wd: 全角逗号\"，\"不分隔各项（标签、单位、比例和限值用半角逗号分隔），此行没有单位、比例和限值；"
       "是否应为: 炉膛温度, ℃, 0.1, high=150"},
      {"limits that contradict each other", "formular.ini", "l1_lt_wd = 炉膛温度, ℃, 0.1",
       "l1_lt_wd = 炉膛温度, ℃, 0.1, low=200, high=160", "l1_lt_wd",
       "[labels] l1_lt_wd: low=200 不小于 high=160"},
      {"label for a key no header produces", "formular.ini", "l1_lt_wd = 炉膛温度, ℃, 0.1",
       "l1_lt_wd = 炉膛温度, ℃, 0.1\nl1_sw = 水温, ℃, 0.1, low=100", "l1_sw",
       "[labels] l1_sw: 没有解析项产生此键，此标签和它的限值不会被使用；是否应为l1_yw?"},
      {"formula with full-width commas", "formular.ini", "l1_yl = *10,/16", "l1_yl = *10，/16", "l1_yl",
       "[formular] l1_yl: 全角逗号\"，\"不分隔列表的各项（用半角逗号\",\"）；是否应为: *10, /16"},
      {"comment after a value", "torvane.ini", "txErrMaxTimes = 5", "txErrMaxTimes = 7 ; seven", "txErrMaxTimes",
       "[common] txerrmaxtimes: 值\"7 ; seven\"中的\"; seven\"不是注释：注释只能单独成一行（以;或#开头），"
       "行尾的注释是值的一部分；请把它移到单独一行，值写作\"7\""},
      {"integer out of range", "torvane.ini", "txErrMaxTimes = 5", "txErrMaxTimes = -1", "txErrMaxTimes",
       "[common] txErrMaxTimes: txErrMaxTimes\"-1\"超出范围：应为0…1000的整数"},
      {"Redis address without a port", "torvane.ini", "", "[redis]\naddr = localhost", "addr",
       "[redis] addr: 地址\"localhost\"不是 主机:端口（端口1…65535），Redis无法连接；是否应为localhost:6379?"},
      {"Redis host that does not resolve", "torvane.ini", "", "[redis]\naddr = redis.invalid:6379", "addr",
       "[redis] addr: 主机名redis.invalid无法解析为地址"},
      {"Redis database that is no integer", "torvane.ini", "", "[redis]\ndb = one", "db",
       "[redis] db: db\"one\"不是整数：应为0…2147483647的整数"},
      {"wildcard in the allow-list", "torvane.ini", "", "[http]\nauth = 10.0.0.5, 192.168.1.*", "auth",
       "[http] auth: 192.168.1.*含有\"*\"：各项是客户端地址的开头部分，不是通配符，此项匹配不到任何客户端；"
       "是否应为192.168.1.?"},
      {"board not in start-485", "torvane.ini", "", "[kzb:3]\nres40 = 1-, l3_yl:2U", "[kzb:3]",
       "[kzb:3] : 控制板3不在start-485(COM1:1,2)中"},
      {"typo in a board key", "formular.ini", "rdoDats = l1_lt_wd", "rdoDat = l1_lt_wd", "rdoDat",
       "[kzb:1] rdodat: 未知的键rdodat，不会被读取；是否应为rdoDats?"},
      {"typo in a general key", "torvane.ini", "txErrMaxTimes = 5", "txErrMaxTime = 5", "txErrMaxTime",
       "[common] txerrmaxtime: 未知的键txerrmaxtime，不会被读取；是否应为txErrMaxTimes?"},
      {"unknown section", "torvane.ini", "", "[comon]\nx = 1", "[comon]",
       "[comon] : 未知的节[comon]，其中的键不会被读取；是否应为[common]?"},
      {"board section twice", "formular.ini", "rdoDats = l1_lt_wd", "rdoDats = l1_lt_wd\n[kzb:1]", "[kzb:1]",
       "[kzb:1] : 节[kzb:1]重复（第56行已有）"},
      {"key twice", "formular.ini", "rdoDats = l1_lt_wd", "rdoDats = l1_lt_wd\nrdoDats = l1_lt_wd", "\nrdoDats",
       "[kzb:1] rdodats: 键rdodats重复（第61行已有），此处的值覆盖它"},
      {"division by zero", "formular.ini", "l1_yl = *10,/16", "l1_yl = *10,/0", "l1_yl",
       "[formular] l1_yl: 公式\"*10,/0\"的第2段\"/0\"除以0"},
      {"formula with a decimal", "formular.ini", "l1_yl = *10,/16", "l1_yl = *0.1", "l1_yl",
       "[formular] l1_yl: 公式\"*0.1\"的第1段\"*0.1\"不是整数"},
      {"formula that overflows", "formular.ini", "l1_yl = *10,/16", "l1_yl = *100000", "l1_yl",
       "[formular] l1_yl: 公式\"*100000\"在读数65535时超出32位整数范围"},
      {"port the scan never tries", "torvane.ini", "start-485 = COM1:1,2", "start-485 = COM12:1,2", "start",
       "[] start-485: 端口COM12不在扫描范围COM1…COM9中"},
      {"serial device that is not there", "torvane.ini", "", "[serial]\nCOM3 = /dev/no-such-adapter", "COM3",
       "[serial] com3: 设备/dev/no-such-adapter不存在"},
      {"serial name that is no port", "torvane.ini", "", "[serial]\nCOMX = /dev/null", "COMX",
       "[serial] comx: comx不是串口名"},
      {"start-485 that does not parse", "torvane.ini", "start-485 = COM1:1,2", "start-485 = COM1", "start",
       "[] start-485: 无效参数:start-485server=COM1：应为 COMn:地址[,地址…]（地址1…255），如 COM1:1,2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    const std::string before = ReadFileText(site.dir.File(c.file));
    site.Change(c.file, c.from, c.to);
    std::string where;
    if (!c.at.empty()) {
      // The line of `at` within the changed text.
      const size_t changed = c.from.empty() ? before.size() + 1 : before.find(c.from);
      const size_t at = ReadFileText(site.dir.File(c.file)).find(c.at, changed);
      ASSERT_NE(at, std::string::npos);
      const std::string upTo = ReadFileText(site.dir.File(c.file)).substr(0, at + (c.at[0] == '\n'));
      where = fmt::format(" 第{}行", std::count(upTo.begin(), upTo.end(), '\n') + 1);
    }
    const std::string line = fmt::format("问题: {}{} {}", c.file, where, c.rest);
    testing::ProcessResult r = site.Check();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("\n" + line), std::string::npos) << line << "\n" << r.out;
    EXPECT_NE(r.out.find("\n1 个问题\n"), std::string::npos) << r.out;
  }
}

// Mistakes that make more than one line, each named by the file it is in.
TEST(ConfigCheck, FilesThatDoNotReadAreNamed) {
  {
    Site site;  // the [formular] header deleted: its keys are above every section
    site.Change("formular.ini", "[formular]", "");
    testing::ProcessResult r = site.Check();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("问题: formular.ini 第15行 [] l1_yl: 未知的键l1_yl，不会被读取（它在所有节之前：是否缺少节头"),
              std::string::npos)
        << r.out;
  }
  {
    Site site;  // saved as UTF-16 by Notepad
    std::string text = "\xFF\xFE";
    for (char c : ReadFileText(site.dir.File("formular.ini"))) {
      text += c;
      text += '\0';
    }
    testing::WriteFileText(site.dir.File("formular.ini"), text);
    testing::ProcessResult r = site.Check(true);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\"file\": \"formular.ini\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("UTF-16编码，请另存为UTF-8编码"), std::string::npos) << r.out;
  }
  // No formular.ini, or an empty one: the boards have no headers, and that
  // is said once, of the file, not of each header it leaves empty.
  for (const bool empty : {false, true}) {
    Site site;
    std::filesystem::remove(site.dir.File("formular.ini"));
    if (empty) testing::WriteFileText(site.dir.File("formular.ini"), "; headers to come\n");
    testing::ProcessResult r = site.Check();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(std::string("\n问题: formular.ini [] : formular.ini") + (empty ? "是空的" : "不存在") +
                         "：控制板的解析项res40…res47、变频器、公式和标签都在此文件中"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n1 个问题\n"), std::string::npos) << r.out;
  }
  {
    Site site;  // no INI file: the folder looked in is named
    std::filesystem::remove(site.dir.File("torvane.ini"));
    testing::ProcessResult r = site.Check();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("缺少配置文件: torvane.ini（查找的文件夹: " + site.dir.path()), std::string::npos)
        << r.out;
  }
}

// The plan shows every section, secrets masked; drives the Redis channel
// sends to other boilers are pointed out without failing the check.
TEST(ConfigCheck, ThePlanShowsEverySetting) {
  Site site;
  site.Change("torvane.ini", "", "[redis]\naddr = 10.0.0.5:6379\nauth = s3cret\n[http]\nauth = 192.168.1.");
  testing::ProcessResult r = site.Check();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("  [redis]\n    addr = 10.0.0.5:6379\n    auth = ***\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  [http]\n    auth = 192.168.1.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  [labels]\n    l1_lt_wd = 炉膛温度, ℃, 0.1\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
  EXPECT_NE(r.out.find("提示: formular.ini [kzb:1] bpqFc: 变频器xhb1经Redis频道gl_ctrl_req的命令总是发往锅炉l4"),
            std::string::npos)
      << r.out;
  // The demo's labels agree with the power formula; a flow scaled by 0.1
  // makes the power shown ten times its flow and temperatures.
  EXPECT_EQ(r.out.find("_gls_ll: 输出功率"), std::string::npos) << r.out;
  {
    Site scaled;
    scaled.Change("formular.ini", "l1_gls_ll = 循环水流量, m³/h\n", "l1_gls_ll = 循环水流量, m³/h, 0.1\n");
    testing::ProcessResult s = scaled.Check();
    EXPECT_EQ(s.status, 0) << s.out;
    EXPECT_NE(s.out.find("提示: formular.ini [labels] l1_gls_ll: 输出功率按表中流量（m³/h）和温度（0.1 ℃）计算，流量的比例 "
                         "0.1 与温度的比例 0.1/0.1"),
              std::string::npos)
        << s.out;
    EXPECT_EQ(s.out.find("l2_gls_ll: 输出功率"), std::string::npos) << s.out;
  }
  testing::ProcessResult j = site.Check(true);
  EXPECT_NE(j.out.find("\"auth\": \"***\""), std::string::npos) << j.out;
  EXPECT_EQ(j.out.find("s3cret"), std::string::npos);
}

// A site that never runs -check sees the same problems when the service
// starts, as warnings: the service runs on.
TEST(ConfigCheck, TheServiceWarnsAtStart) {
  Site site;
  site.Change("torvane.ini", "txErrMaxTimes = 5", "txErrMaxTime = 5");
  std::map<std::string, std::string> env;
  for (int n = 1; n <= 9; ++n) env["TORVANE_COM" + std::to_string(n)] = site.dir.File("no-port");
  testing::ChildProcess master(
      testing::TorvaneBin(),
      {"--httpd=127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "/gl", "--redis=127.0.0.1:1"},
      env, site.dir.File("master.out"), site.dir.File("master.err"), site.dir.path());
  const std::string want =
      "配置警告: torvane.ini 第8行 [common] txerrmaxtime: 未知的键txerrmaxtime，不会被读取；是否应为txErrMaxTimes?";
  EXPECT_TRUE(testing::WaitFor(
      [&] { return ReadFileText(site.dir.File("master.out")).find(want) != std::string::npos; }, 10000ms))
      << ReadFileText(site.dir.File("master.out"));
  EXPECT_EQ(kill(master.pid(), 0), 0) << "the service ended";
  master.Stop();
}

// The demo's own files are clean, and the plan names every key the master
// then writes into its table.
TEST(ConfigCheck, DemoFilesAreCleanAndThePlanNamesEveryKey) {
  Site site;
  testing::ProcessResult r = site.Check(true);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  nlohmann::json plan = nlohmann::json::parse(r.out);
  EXPECT_TRUE(plan["problems"].empty()) << r.out;
  std::set<std::string> planned;
  for (const auto& k : plan["keys"]) planned.insert(k.get<std::string>());
  ASSERT_EQ(plan["boilers"].size(), 2u);
  EXPECT_EQ(plan["boilers"][0]["drives"][0]["bit"], "10000000");

  testing::MasterPlant plant;
  // One whole rotation of the eight codes for both boilers, and the drives'
  // state read.
  ASSERT_TRUE(plant.WaitReady({"l1_f47_rtime", "l2_f47_rtime", "l1_xhb1_runing", "l2_sc_gl",
                               "l1_sc_gl"},
                              60000ms))
      << plant.Diagnostics();
  nlohmann::json table = nlohmann::json::parse(plant.Get("/gl/rtd").body);
  std::vector<std::string> unplanned;
  for (const auto& [key, value] : table.items()) {
    if (!planned.count(key)) unplanned.push_back(key);
  }
  EXPECT_TRUE(unplanned.empty()) << ::testing::PrintToString(unplanned);
  std::vector<std::string> unwritten;
  for (const std::string& key : planned) {
    if (!table.contains(key)) unwritten.push_back(key);
  }
  EXPECT_TRUE(unwritten.empty()) << ::testing::PrintToString(unwritten);
}

// The probe finds exactly the simulator's address on a socat line, decodes
// its fixed read by the configured header, and releases the port.
TEST(BusProbe, FindsTheBoardAndDecodesItsRead) {
  testing::TempDir dir;
  testing::ChildProcess socat(
      "/usr/bin/socat",
      {"pty,raw,echo=0,link=" + dir.File("board"), "pty,raw,echo=0,link=" + dir.File("line")}, {},
      dir.File("socat.out"), dir.File("socat.err"));
  ASSERT_TRUE(testing::WaitFor(
      [&] { return std::filesystem::exists(dir.File("board")) && std::filesystem::exists(dir.File("line")); },
      5000ms));
  testing::ChildProcess sim(testing::TorvaneBin(), {"--start-kzb=COM2:5"},
                            {{"TORVANE_COM2", dir.File("board")}}, dir.File("sim.out"),
                            dir.File("sim.err"));
  testing::WriteFileText(dir.File("torvane.ini"),
                         "[kzb:5]\nres40 = 1-, l5_a:2U, l5_b:2u\n[formular]\nl5_a = *2\n");
  auto probe = [&](const std::string& range) {
    return testing::RunProcess(
        testing::TorvaneBin(), {"-probe", range},
        testing::ProcessOptions().Cwd(dir.path()).Env("TORVANE_COM3", dir.File("line")).Timeout(
            30000ms));
  };
  ASSERT_TRUE(testing::WaitFor([&] { return ReadFileText(dir.File("sim.out")).find("模拟5#") !=
                                            std::string::npos; },
                               5000ms));
  testing::ProcessResult r = probe("com3:3-7");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("地址   5: 应答\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 块控制板应答: 5\n"), std::string::npos) << r.out;
  // The simulator's counting pattern: bytes 1,2 = 07 40, bytes 3,4 = 08 40.
  EXPECT_NE(r.out.find("地址 5 固定读40: 050740084009400a400b400c400d400e400f4010401140\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  l5_a = 1856  公式 *2 -> 3712\n"), std::string::npos) << r.out;  // 0x0740
  EXPECT_NE(r.out.find("  l5_b = 16392\n"), std::string::npos) << r.out;                   // 0x4008
  for (int a : {3, 4, 6, 7}) {
    EXPECT_EQ(r.out.find(fmt::format("地址 {:>3}: 应答", a)), std::string::npos) << r.out;
  }
  EXPECT_NE(r.out.find("  回复带CRC: 否, 第1字节重复功能码: 否 (8 次固定读;"), std::string::npos) << r.out;
  {
    // A board that ends its replies with their CRC and repeats the code.
    sim.Stop();
    testing::ChildProcess crcSim(testing::TorvaneBin(), {"--start-kzb=COM2:5", "--kzb-crc"},
                                 {{"TORVANE_COM2", dir.File("board")}}, dir.File("sim2.out"),
                                 dir.File("sim2.err"));
    ASSERT_TRUE(testing::WaitFor(
        [&] { return ReadFileText(dir.File("sim2.out")).find("模拟5#") != std::string::npos; }, 5000ms));
    testing::ProcessResult c = probe("COM3:5-5");
    EXPECT_NE(c.out.find("  回复带CRC: 是, 第1字节重复功能码: 是 (8 次固定读;"), std::string::npos) << c.out;
    crcSim.Stop();
  }
  // No board in the range, a malformed value.
  r = probe("COM3:6-7");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("0 块控制板应答"), std::string::npos) << r.out;
  // A port that does not open: why, on the console.
  r = testing::RunProcess(testing::TorvaneBin(), {"-probe", "COM7"},
                          testing::ProcessOptions().Cwd(dir.path()).Env("TORVANE_COM7", dir.File("no-adapter"))
                              .Timeout(30000ms));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("打开串口失败: COM7 (" + dir.File("no-adapter") + ")：未找到端口: "), std::string::npos)
      << r.out;
  r = probe("COM3:9-2");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("无效参数:probe=COM3:9-2"), std::string::npos) << r.out;
}

// Run by an administrator in the service's folder, -check and -probe leave
// nothing there that the service's own user could not write: what they
// make takes the folder's owner.
TEST(Tools, RunAsRootLeaveNothingRootOwns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Site site;
  const uid_t uid = 65534;  // nobody
  const gid_t gid = 65534;
  for (const auto& e : std::filesystem::recursive_directory_iterator(site.dir.path())) {
    ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0) << e.path();
  }
  ASSERT_EQ(::chown(site.dir.path().c_str(), uid, gid), 0);
  testing::ProcessResult r = site.Check();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = testing::RunProcess(testing::TorvaneBin(), {"-probe", "COM7"},
                          testing::ProcessOptions()
                              .Cwd(site.dir.path())
                              .Env("TORVANE_COM7", site.dir.File("no-adapter"))
                              .Timeout(30000ms));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(std::filesystem::exists(site.dir.File("logs/tx.log"))) << r.out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(site.dir.path())) {
    struct stat st;
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
    EXPECT_EQ(st.st_uid, uid) << e.path();
    EXPECT_EQ(st.st_gid, gid) << e.path();
  }
}

}  // namespace
}  // namespace torvane
