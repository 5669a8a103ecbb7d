#include "updata/auto_save.h"

#include <filesystem>
#include <regex>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "funcs/append_file.h"
#include "support/fake_clock.h"
#include "support/gl_rig.h"
#include "support/services_rig.h"
#include "support/test_util.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// Boilers of a rig that outlives them.
std::vector<std::shared_ptr<GuoLu>> Boilers(std::vector<int> addrs) {
  static testing::GlRig* rig = new testing::GlRig;  // the boilers' surroundings, never used
  std::vector<std::shared_ptr<GuoLu>> list;
  for (int a : addrs) {
    auto gl = std::make_shared<GuoLu>(static_cast<uint8_t>(a), rig->Context());
    // Appended, not "l" + text: g++ 12 at -O3 warns falsely (-Wrestrict) on
    // a character string plus a temporary here.
    gl->code = "l";
    gl->code += std::to_string(a);
    list.push_back(gl);
  }
  return list;
}

TEST(AutoSaveTest, FileNameFromAddressList) {
  const struct {
    std::vector<int> addrs;
    const char* name;
  } cases[] = {
      {{1, 2}, "gl12-ls.dat"}, {{4, 5}, "gl45-ls.dat"}, {{5, 2}, "gl12-ls.dat"},
      {{3, 1}, "gl12-ls.dat"}, {{3}, "gl45-ls.dat"},    {{}, "gl45-ls.dat"},
  };
  for (const auto& c : cases) EXPECT_EQ(SnapshotFileName(Boilers(c.addrs)), c.name);
}

// Ticks lie on a fixed 60 s grid from the start; a snapshot that takes longer
// than a minute makes the ticks that fell due meanwhile disappear.
TEST(AutoSaveTest, FixedGridDropsTicksMissedWhileWriting) {
  testing::ServicesRig rig;
  FakeClock& clock = rig.clock;
  clock.Set(MakeLocalTime(2019, 10, 26, 8, 30, 0));
  Rtd& rtd = rig.rtd;
  std::stop_source stop;
  std::vector<std::string> lines;
  AutoSaveOptions opts(rig.services);
  opts.stop = stop.get_token();
  opts.append = [&](const std::string& path, std::string_view line) {
    EXPECT_EQ(path, "snap.dat");
    lines.emplace_back(line);
    if (lines.size() == 1) {
      rtd.Set("l1_glgs_wd", 652).Set("com", "COM1");
      clock.Advance(130s);  // a slow disk: the ticks at 2:00 and 3:00 pass
    }
    if (lines.size() == 3) stop.request_stop();
  };
  RunSnapshots("snap.dat", opts);

  const std::string zone = FormatRfc3339(clock.Now()).substr(19);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "2019-10-26T08:31:00" + zone + " {}\n");
  EXPECT_EQ(lines[1], "2019-10-26T08:34:00" + zone + R"( {"com":"COM1","l1_glgs_wd":652})" + "\n");
  EXPECT_EQ(lines[2], "2019-10-26T08:35:00" + zone + R"( {"com":"COM1","l1_glgs_wd":652})" + "\n");
}

// The task end to end with the real AppendFile: console line, file name from
// the boiler list, one line per tick appended.
TEST(AutoSaveTest, TaskWritesLinesIntoDataDirectory) {
  testing::TempDir dir;
  const auto boilers = Boilers({5, 2});
  const std::string path = dir.File("gl12-ls.dat");
  testing::WriteFileText(path, "old line\n");

  testing::ServicesRig rig(dir.path());
  FakeClock& clock = rig.clock;
  clock.Set(MakeLocalTime(2019, 10, 26, 8, 30, 0));
  Rtd& rtd = rig.rtd;
  rtd.Set("l2_sb1_stoped", true);
  std::stop_source stop;
  std::string console;
  int written = 0;
  AutoSaveOptions opts(rig.services);
  opts.dir4Dat = dir.path();
  opts.stop = stop.get_token();
  opts.console = [&](std::string_view text) { console += text; };
  opts.append = [&](const std::string& p, std::string_view line) {
    AppendFile(p, line, rig.err);
    if (++written == 2) stop.request_stop();
  };
  AutoSaveDat(opts, boilers);

  EXPECT_EQ(console, "start AutoSaveDat:  " + path + "\n");
  const std::string zone = FormatRfc3339(clock.Now()).substr(19);
  EXPECT_EQ(testing::ReadFileText(path),
            "old line\n"
            "2019-10-26T08:31:00" +
                zone + " {\"l2_sb1_stoped\":true}\n" + "2019-10-26T08:32:00" + zone +
                " {\"l2_sb1_stoped\":true}\n");
}

// A data directory that does not exist: one error-log line per tick, nothing
// created, the task carries on.
TEST(AutoSaveTest, MissingDataDirectoryLeavesErrorLogLines) {
  testing::TempDir dir;
  const auto boilers = Boilers({4, 5});
  testing::ServicesRig rig(dir.path());
  rig.clock.Set(Clock::WallTime{});

  std::stop_source stop;
  std::string console;
  int ticks = 0;
  AutoSaveOptions opts(rig.services);
  opts.dir4Dat = dir.File("missing");
  opts.stop = stop.get_token();
  opts.console = [&](std::string_view text) { console += text; };
  opts.append = [&](const std::string& p, std::string_view line) {
    AppendFile(p, line, rig.err);
    if (++ticks == 3) stop.request_stop();
  };
  AutoSaveDat(opts, boilers);
  const std::string errors = rig.errText.text();

  const std::string path = dir.File("missing/gl45-ls.dat");
  EXPECT_EQ(console, "start AutoSaveDat:  " + path + "\n");
  EXPECT_EQ(ticks, 3);
  std::vector<std::string> lines;
  for (const auto& l : Split(errors, '\n'))
    if (!l.empty()) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << errors;
  for (const auto& l : lines) {
    EXPECT_NE(l.find("打开文件失败："), std::string::npos) << l;
    EXPECT_NE(l.find(testing::LogEscaped(path)), std::string::npos) << l;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing")));
}

}  // namespace
}  // namespace torvane
