// Every way master mode ends by itself ends the process promptly, whatever
// its background tasks are waiting for at that moment.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

struct ExitCase {
  const char* name;
  const char* ini;  // nullptr: no INI file at all
  const char* expect;
};

TEST(MasterExit, EveryExitPathEndsPromptly) {
  const ExitCase cases[] = {
      {"missing INI", nullptr, "启动失败，缺少配置文件"},
      {"unreadable INI", "[common\n", "启动失败，配置文件无法读取"},
      {"bad start-485", "start-485 = COM1\n", "无效参数:start-485server=COM1"},
      {"bad start-485 list", "start-485 = COM1:1;2\n", "无效参数:start-485server=COM1:1;2"},
  };
  for (const ExitCase& c : cases) {
    testing::TempDir dir;
    if (c.ini) testing::WriteFileText(dir.File("torvane.ini"), c.ini);
    for (int run = 0; run < 200; ++run) {
      auto r = testing::RunProcess(testing::TorvaneBin(), {},
                                   testing::ProcessOptions().Cwd(dir.path()).Timeout(3000ms));
      ASSERT_FALSE(r.timed_out) << c.name << ": run " << run << " hung";
      ASSERT_EQ(r.status, 1) << c.name << ": run " << run << "\n" << r.out << r.err;
      ASSERT_NE(r.out.find(c.expect), std::string::npos) << c.name << "\n" << r.out;
    }
  }
}

}  // namespace
}  // namespace torvane
