/*
 * Pins the command line at two levels. ParseWith runs FlagSet in process over tables of arguments
 * and compares the result, the variables, the leftover arguments and the error text. The binary
 * tests then start the real program through RunProcess and compare its exit status and output
 * streams, in an empty temporary folder where a missing INI file matters. Both levels expect the
 * same error wording, and kVersionText is the one copy that the program's -v output and
 * VersionText() are both held to.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/app.h"
#include "main/flags.h"
#include "support/test_util.h"

namespace torvane {
namespace {

using testing::ProcessOptions;
using testing::RunProcess;
using testing::TempDir;
using testing::TorvaneBin;

// The starting values double as defaults: a case that expects "dflt" or 1 shows that parsing left
// that variable untouched.
struct Parsed {
  FlagSet::Result result;
  bool v = false;
  std::string s = "dflt";
  int32_t n = 1;
  std::string error;
  std::vector<std::string> rest;
};

// Registers three flags, one of each kind, by the address of p's fields, so Parse fills p
// directly. Each call starts from a new Parsed and FlagSet, and no case can inherit values from
// the one before.
Parsed ParseWith(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet f("t");
  f.Bool("v", &p.v, "version");
  f.String("start-kzb", &p.s, "sim");
  f.Int("redis-db", &p.n, "db");
  p.result = f.Parse(args, &p.error);
  p.rest = f.Rest();
  return p;
}

// One dash or two mean the same, and a value follows the first = or is the next argument, so
// --start-kzb=a=b gives "a=b". Parsing stops at the first argument that is no flag: "x" and a lone
// "-" stay in the rest, while "--" is dropped. Anything after that point, such as -redis-db=3, is
// left unparsed and n keeps 1.
TEST(FlagSet, Dialect) {
  using R = FlagSet::Result;
  struct Case {
    std::vector<std::string> args;
    R result;
    bool v;
    std::string s;
    int32_t n;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, R::kOk, false, "dflt", 1, {}},
      {{"-v"}, R::kOk, true, "dflt", 1, {}},
      {{"--v"}, R::kOk, true, "dflt", 1, {}},
      {{"-v=true"}, R::kOk, true, "dflt", 1, {}},
      {{"-v", "--v=false"}, R::kOk, false, "dflt", 1, {}},
      {{"-v=1"}, R::kOk, true, "dflt", 1, {}},
      {{"-start-kzb=COM2:1"}, R::kOk, false, "COM2:1", 1, {}},
      {{"--start-kzb", "COM2:1"}, R::kOk, false, "COM2:1", 1, {}},
      {{"-start-kzb="}, R::kOk, false, "", 1, {}},
      {{"--start-kzb=a=b"}, R::kOk, false, "a=b", 1, {}},
      {{"--start-kzb", "-v"}, R::kOk, false, "-v", 1, {}},  // the next argument is the value
      {{"--redis-db=3"}, R::kOk, false, "dflt", 3, {}},
      {{"-redis-db", "0x10"}, R::kOk, false, "dflt", 16, {}},
      {{"--redis-db=-2"}, R::kOk, false, "dflt", -2, {}},
      {{"-v", "--", "-redis-db=3"}, R::kOk, true, "dflt", 1, {"-redis-db=3"}},
      {{"x", "-v"}, R::kOk, false, "dflt", 1, {"x", "-v"}},
      {{"-v", "-", "-redis-db=3"}, R::kOk, true, "dflt", 1, {"-", "-redis-db=3"}},
      {{"-v", "false"}, R::kOk, true, "dflt", 1, {"false"}},  // a flag never takes the next
                                                              // argument
  };
  for (const auto& c : cases) {
    Parsed p = ParseWith(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.result, c.result) << where << " " << p.error;
    EXPECT_EQ(p.v, c.v) << where;
    EXPECT_EQ(p.s, c.s) << where;
    EXPECT_EQ(p.n, c.n) << where;
    EXPECT_EQ(p.rest, c.rest) << where;
  }
}

// Messages name a flag with a single dash however it was typed, but bad syntax quotes the argument
// as given. 99999999999 lies beyond the int32_t maximum of 2147483647 and is refused like any
// other malformed number. Help needs no registered flag and leaves the error empty.
TEST(FlagSet, ErrorsAndHelp) {
  using R = FlagSet::Result;
  struct Case {
    std::vector<std::string> args;
    R result;
    std::string error;
  } cases[] = {
      {{"-h"}, R::kHelp, ""},
      {{"-help"}, R::kHelp, ""},
      {{"--help"}, R::kHelp, ""},
      {{"--redis-db=x"}, R::kError, "invalid value \"x\" for flag -redis-db: parse error"},
      {{"--redis-db=99999999999"},
       R::kError,
       "invalid value \"99999999999\" for flag -redis-db: parse error"},
      {{"-nope"}, R::kError, "flag provided but not defined: -nope"},
      {{"-v=yes"}, R::kError, "invalid boolean value \"yes\" for -v: parse error"},
      {{"--start-kzb"}, R::kError, "flag needs an argument: -start-kzb"},
      {{"---v"}, R::kError, "bad flag syntax: ---v"},
      {{"-=x"}, R::kError, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Parsed p = ParseWith(c.args);
    EXPECT_EQ(p.result, c.result) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.error, c.error);
  }
}

// Compared byte for byte, so a change to the program's version text has to be repeated here. The
// text ends without a line feed, and -v must not add one.
const char kVersionText[] =
    "torvane 0.9.0.191026\n版本变更记录："
    "\n\t添加每个锅炉的输出功率、总输出能量:锅炉初始化时启动自动存储输出能量的保存"
    "\n\t固定读时间变长，"
    "\n\tbug:频率设定值未上报redis"
    "\n\t嵌入热电偶数据表"
    "\n\t0.7 添加数据对传功能:12,45#炉分别对传数据 http://ip/gl/rtd1245?gl=<gldm>"
    "\n\t485通讯日志按日滚动"
    "\n\t0.6 添加通讯异常处理：主机端连续ini.common.txErrMaxTimes次485错误后显示数据断线，"
    "浏览器连续3次http异常显示断线"
    "\n\t1,2#炉基本功能测试ok"
    "\n\tbug-只与1#通讯"
    "\n\t检测并清除串口干扰数据@190926"
    "\n\t调整日志";

// The real binary: exit statuses and what reaches each stream.
TEST(TorvaneBinary, StartModesAndExitCodes) {
  TempDir dir;  // no INI file here
  // Status 0 is for the version, which wins over --start-kzb in either order; 2 is for help and
  // bad options; 1 is for the service commands. For install, the options are checked before the
  // platform: --httpd=:8080/gl gets as far as the Windows-only message, 80/gl does not.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;         // exact standard output, when not "*"
    std::string err_starts;  // first line of the error output
  } cases[] = {
      {{"-v"}, 0, kVersionText, ""},
      {{"--v"}, 0, kVersionText, ""},
      {{"-v", "--start-kzb=COM2:1"}, 0, kVersionText, ""},
      {{"--start-kzb=COM2:1", "-v=true"}, 0, kVersionText, ""},
      {{"--redis-db=x"}, 2, "", "invalid value \"x\" for flag -redis-db: parse error\nUsage of"},
      {{"--nosuch"}, 2, "", "flag provided but not defined: -nosuch\nUsage of"},
      {{"--httpd=80/gl"}, 2, "", "invalid value \"80/gl\" for flag -httpd: 格式错误\nUsage of"},
      {{"-h"}, 2, "", "Usage of torvane:\n  -httpd value\n"},
      {{"-help"}, 2, "", "Usage of torvane:\n"},
      {{"--help"}, 2, "", "Usage of torvane:\n"},
      // The Windows service commands answer, and start nothing, elsewhere.
      {{"-service", "install"}, 1, "", "-service: 服务只在 Windows 上可用"},
      {{"--service", "status"}, 1, "", "-service: 服务只在 Windows 上可用"},
      {{"-service", "install", "--httpd=:8080/gl"}, 1, "", "-service: 服务只在 Windows 上可用"},
      // A service is never installed with options master mode refuses.
      {{"-service", "install", "--httpd=80/gl"}, 1, "",
       "-service install: invalid value \"80/gl\" for flag -httpd: 格式错误\n"},
      {{"-service", "install", "--nosuch"}, 1, "",
       "-service install: flag provided but not defined: -nosuch\n"},
      {{"-service", "install", "-h"}, 1, "", "-service install: -h 不是主站选项\n"},
  };
  for (const auto& c : cases) {
    auto r = RunProcess(TorvaneBin(), c.args, ProcessOptions().Cwd(dir.path()));
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << where << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << where;
    // Compares only as many bytes as the expected prefix has, so the usage text may go on after
    // it. An empty prefix matches whatever was written.
    EXPECT_EQ(r.err.substr(0, c.err_starts.size()), c.err_starts) << where;
  }
}

TEST(TorvaneBinary, UsageListsEveryOptionWithItsHelpText) {
  auto r = RunProcess(TorvaneBin(), {"-h"});
  const char* expected[] = {
      "  -httpd value\n    \t启动HttpServer [127.0.0.1:80/gl] (default :80/gl@html)\n",
      "  -start-kzb string\n    \t以控制板模拟器模式启动<串口号:控制板地址>\n    \t\t"
      "如以控制板模式启动，连接COM2口模拟1#控制板： --start-kzb=COM2:1\n",
      "  -v\n    \t查询版本号\n",
      "  -rdo string\n    \tK型热电偶分度表.xlsx文件 (default \"rdo.xlsx\")\n",
      "  -start-hdr string\n    \t从【torvane.xlsx:固定读回复】中生成数据解析配置项\n",
      "  -start-485 string\n    \t以485主机模式启动<串口号:连接的控制板地址列表>\n    \t\t"
      "如以485主机模式启动，连接COM1口与1#,2#控制板通讯： --start-485=COM1:1,2 (default "
      "\"COM1:1,2\")\n",
      "  -redis string\n    \tredis地址及端口",
      "  -redis-db int\n    \tredis数据库号 (default 1)\n",
      "  -redis-pass string\n    \tredis连接密码\n",
  };
  size_t pos = 0;
  for (const char* e : expected) {
    // Searching on from the previous match makes the order of the options count as well as their
    // presence. The -redis entry stops before the end of its line, leaving what follows the help
    // text open.
    size_t at = r.err.find(e, pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order:\n" << e << "\nin:\n" << r.err;
    pos = at;
  }
}

TEST(TorvaneBinary, MasterModeWithoutIniFile) {
  TempDir dir;
  // An option such as --rdo does not select another mode, so both argument lists must end in the
  // same way.
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, std::vector<std::string>{"--rdo=other.xlsx"}}) {
    auto r = RunProcess(TorvaneBin(), args, ProcessOptions().Cwd(dir.path()));
    EXPECT_EQ(r.status, 1);
    const std::string head = "\n\n\n\n\n---start torvane-v0.9.0.191026----------";
    ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
    // The banner holds the current time, which cannot be compared. The search starts behind the
    // fixed head, finds the dashes that close the banner line, and everything from there on is
    // compared exactly.
    size_t end = r.out.find("--\n", head.size());
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(r.out.substr(end),
              "--\ntorvane\ntorvane\ntorvane\ntorvane.ini\n启动失败，缺少配置文件: torvane.ini\n");
  }
}

// StartBanner takes the time as a parameter, so the whole banner can be checked here, including
// the time field that the binary test has to skip.
TEST(VersionText, EndsWithoutLineFeed) {
  EXPECT_EQ(VersionText(), kVersionText);
  EXPECT_EQ(StartBanner("2019-10-26T08:30:05+08:00"),
            "\n\n\n\n\n---start torvane-v0.9.0.191026----------2019-10-26T08:30:05+08:00--\n");
}

}  // namespace
}  // namespace torvane
