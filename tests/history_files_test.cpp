// History files are written line by line and nothing written is lost: a line
// torn by a crash is cut off before the next one (never completed into a
// record nobody wrote), and a record that cannot be written yet is held and
// appended, in order, once the file can be written again.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "funcs/append_file.h"
#include "gl/guolu.h"
#include "httpd/handlers.h"
#include "support/fake_clock.h"
#include "support/gl_rig.h"
#include "support/master_plant.h"
#include "support/pty_board.h"
#include "tx485/logs.h"
#include "updata/drive_log.h"
#include "updata/event_log.h"
#include "updata/remote_cmd.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;

// An error log whose text the test reads.
struct ErrLogText {
  std::string text;
  testing::FakeClock clock;
  ErrLog log{&clock, [this](std::string_view s) { text += s; }};
};

TEST(AppendFile, TornLastLineIsCutBeforeTheNextLine) {
  struct Case {
    const char* name;
    const char* before;  // null: no file
    const char* append;
    const char* after;
    bool cut;
  } cases[] = {
      {"new file", nullptr, "b,2\n", "b,2\n", false},
      {"whole lines", "a,1\n", "b,2\n", "a,1\nb,2\n", false},
      {"torn record", "a,1\n2019-10-26 08:07:00,l1,xhb2,sdpl,45", "b,2\n", "a,1\nb,2\n", true},
      {"torn only line", "2019-10-26 08:07", "b,2\n", "b,2\n", true},
      {"torn long line", nullptr, "b,2\n", "a,1\nb,2\n", true},  // filled below
      // Appends that are not lines leave the file's end alone.
      {"not a line", "a,1\nx", "yz", "a,1\nxyz", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.File("pl.csv");
    if (c.before) WriteFileText(file, c.before);
    if (std::string(c.name) == "torn long line") {
      WriteFileText(file, "a,1\n" + std::string(5000, 'x'));  // longer than one read back
    }
    ErrLogText err;
    EXPECT_TRUE(AppendFile(file, c.append, err.log));
    EXPECT_EQ(ReadFileText(file), c.after);
    EXPECT_EQ(err.text.find("截断残行：") != std::string::npos, c.cut) << err.text;
  }
}

// The fragment of "…,sdpl,4500" cut short at 45 never reaches a replay, after
// any number of later records and restarts.
TEST(DriveControlLog, TornRecordIsNeverReplayed) {
  testing::GlRig rig;
  rig.Ini("[kzb:1]\nbpqFc = xhb1:40-30-0148-0150, xhb2:41-31-0149-0151\n");
  const std::string pl = rig.dir.File("pl.csv");
  WriteFileText(pl,
                "2019-10-26 08:00:00,l1,xhb2,sdpl,3000\n"
                "2019-10-26 08:07:00,l1,xhb2,sdpl,45");
  for (int restart = 0; restart < 3; ++restart) {
    SCOPED_TRACE(restart);
    GuoLu gl(1, rig.Context());
    gl.Init();
    EXPECT_EQ(gl.GetBpq("xhb2")->sdpl, 3000);
    EXPECT_EQ(gl.GetBpq("xhb1")->sdpl, restart == 0 ? 0 : 4000 + restart - 1);
    DriveLog driveLog(pl, rig.clock, rig.err);
    EXPECT_TRUE(save_bpqkz_log(driveLog, "l1", "xhb1", {"sdpl", std::to_string(4000 + restart)}));
  }
  const std::string text = ReadFileText(pl);
  EXPECT_EQ(text.find(",45"), std::string::npos) << text;
  EXPECT_EQ(text.substr(0, 38), "2019-10-26 08:00:00,l1,xhb2,sdpl,3000\n");
}

TEST(HeldAppender, RecordsThatCannotBeWrittenFollowInOrder) {
  TempDir dir;
  const std::string folder = dir.File("data");
  const std::string file = folder + "/pl.csv";  // the folder is missing at first
  const std::string other = dir.File("other.csv");
  ErrLogText err;
  HeldAppender held(err.log, 1h);  // no retries by the clock here
  EXPECT_FALSE(held.Append(file, "a\n"));
  EXPECT_FALSE(held.Append(file, "b\n"));
  EXPECT_TRUE(held.Append(other, "x\n")) << "another file is not held back";
  EXPECT_EQ(held.Held(), 2u);
  EXPECT_NE(err.text.find("记录未保存："), std::string::npos) << err.text;
  EXPECT_EQ(held.Retry(), 2u);

  std::filesystem::create_directories(folder);
  EXPECT_TRUE(held.Append(file, "c\n"));
  EXPECT_EQ(ReadFileText(file), "a\nb\nc\n");
  EXPECT_EQ(held.Held(), 0u);
  EXPECT_NE(err.text.find("记录已补存："), std::string::npos) << err.text;
}

TEST(HeldAppender, RetriedByItsOwnTaskWithoutANewRecord) {
  TempDir dir;
  const std::string folder = dir.File("data");
  const std::string file = folder + "/pl.csv";
  ErrLogText err;
  HeldAppender held(err.log, 20ms);
  EXPECT_FALSE(held.Append(file, "a\n"));
  EXPECT_FALSE(held.Append(file, "b\n"));
  std::filesystem::create_directories(folder);
  EXPECT_TRUE(testing::WaitFor([&] { return held.Held() == 0; }, 5000ms));
  EXPECT_EQ(ReadFileText(file), "a\nb\n");
}

// A file that cannot be written is said once when it begins to fail and once
// when it can be written again, however many retries come between.
TEST(HeldAppender, FailureAndRecoveryAreSaidOnce) {
  TempDir dir;
  const std::string folder = dir.File("data");
  const std::string file = folder + "/pl.csv";
  ErrLogText err;
  HeldAppender held(err.log, 5ms);
  EXPECT_FALSE(held.Append(file, "a\n"));
  EXPECT_FALSE(held.Append(file, "b\n"));
  std::this_thread::sleep_for(200ms);  // dozens of retries
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(testing::WaitFor([&] { return held.Held() == 0; }, 5000ms));
  held.Stop({});
  EXPECT_EQ(testing::CountOf(err.text, "打开文件失败"), 1u) << err.text;
  EXPECT_EQ(testing::CountOf(err.text, "文件恢复可写"), 1u) << err.text;
  EXPECT_EQ(ReadFileText(file), "a\nb\n");
}

// At a stop, held records are tried once more, then kept in the side file,
// and only when that fails too written out in full as not saved. Records
// that come after the stop take the same way at once.
TEST(HeldAppender, StopKeepsHeldRecordsInTheSideFileOrSaysThem) {
  struct Case {
    const char* name;
    bool fileWritableAtStop;
    bool sideWritable;
    const char* file;  // pl.csv afterwards (null: still a folder)
    const char* side;  // pl.csv.held afterwards (null: none or a folder)
    bool told;         // on the console as not saved
  } cases[] = {
      {"writable again", true, true, "a\nb\nc\n", nullptr, false},
      {"side file", false, true, nullptr, "a\nb\nc\n", false},
      {"nowhere", false, false, nullptr, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.File("pl.csv");
    // Folders in the files' places: no append succeeds, whoever runs it.
    std::filesystem::create_directory(file);
    if (!c.sideWritable) std::filesystem::create_directory(HeldSideFile(file));
    ErrLogText err;
    HeldAppender held(err.log, 1h);
    EXPECT_FALSE(held.Append(file, "a\n"));
    EXPECT_FALSE(held.Append(file, "b\n"));
    if (c.fileWritableAtStop) std::filesystem::remove(file);
    std::string console;
    held.Stop([&](std::string_view s) { console += s; });
    held.Append(file, "c\n");
    held.Stop([&](std::string_view s) { console += s; });  // a second stop changes nothing
    if (c.file) {
      EXPECT_EQ(ReadFileText(file), c.file);
    } else {
      EXPECT_TRUE(std::filesystem::is_directory(file));
    }
    if (c.side) {
      EXPECT_EQ(ReadFileText(HeldSideFile(file)), c.side);
    } else if (c.sideWritable) {
      EXPECT_FALSE(std::filesystem::exists(HeldSideFile(file)));
    }
    for (const char* line : {"a\n", "b\n", "c\n"}) {
      const std::string said = "停止时记录未保存：" + file + " " + line;
      EXPECT_EQ(console.find(said) != std::string::npos, c.told) << console;
      EXPECT_EQ(err.text.find("停止时记录未保存：") != std::string::npos, c.told) << err.text;
    }
  }
}

// A side file is merged into its file once: appended and removed (a merge
// cut short by a crash is in the crash harness, crash_files_test). Its torn
// last line is no record; a record equal to the file's last one is a record
// all the same; nothing is appended to the file before the side file's
// records.
TEST(HeldAppender, SideFileIsMergedOnce) {
  struct Case {
    const char* name;
    const char* file;
    const char* side;
    const char* merged;
  } cases[] = {
      {"merge", "a\nb\n", "c\nd\n", "a\nb\nc\nd\nx\n"},
      {"the same as the file's end", "a\nb\nc\nd\n", "c\nd\n", "a\nb\nc\nd\nc\nd\nx\n"},
      {"torn side", "a\n", "c\nd", "a\nc\nx\n"},
      {"no file", nullptr, "c\n", "c\nx\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.File("pl.csv");
    if (c.file) WriteFileText(file, c.file);
    WriteFileText(HeldSideFile(file), c.side);
    ErrLogText err;
    HeldAppender held(err.log, 1h);
    EXPECT_TRUE(held.Recover(file));
    EXPECT_FALSE(std::filesystem::exists(HeldSideFile(file)));
    EXPECT_TRUE(held.Append(file, "x\n"));
    EXPECT_EQ(ReadFileText(file), c.merged);
  }
  // A side file that cannot be merged yet is merged before the next record.
  TempDir dir;
  const std::string file = dir.File("pl.csv");
  std::filesystem::create_directory(file);
  WriteFileText(HeldSideFile(file), "c\n");
  ErrLogText err;
  HeldAppender held(err.log, 1h);
  EXPECT_FALSE(held.Recover(file));
  EXPECT_FALSE(held.Append(file, "x\n"));
  std::filesystem::remove(file);
  EXPECT_TRUE(held.Append(file, "y\n"));
  EXPECT_EQ(ReadFileText(file), "c\nx\ny\n");
}

// What is held is bounded: a record that must not be lost is refused before
// the work it records is done (CanKeep); a line that may be lost is dropped
// and counted.
TEST(HeldAppender, HeldRecordsAreBounded) {
  TempDir dir;
  const std::string file = dir.File("pl.csv");
  std::filesystem::create_directory(file);
  ErrLogText err;
  HeldAppender held(err.log, 1h, HeldLimits{2, 100});
  EXPECT_TRUE(held.CanKeep(60));
  EXPECT_FALSE(held.CanKeep(101));
  EXPECT_FALSE(held.Append(file, std::string(59, 'a') + "\n"));
  EXPECT_FALSE(held.CanKeep(60)) << "bytes";
  EXPECT_TRUE(held.CanKeep(40));
  EXPECT_FALSE(held.Append(file, "b\n"));
  EXPECT_FALSE(held.CanKeep(1)) << "records";
  EXPECT_FALSE(held.Offer(file, "c\n"));
  EXPECT_FALSE(held.Offer(file, "d\n"));
  EXPECT_EQ(held.Held(), 2u);
  EXPECT_EQ(held.Dropped(), 2u);
  EXPECT_EQ(testing::CountOf(err.text, "暂存已满"), 1u) << err.text;
}

// A frequency command whose record could be neither written nor kept is
// refused, and nothing is sent to the board.
TEST(DriveControlLog, CommandWhoseRecordCannotBeKeptIsRefused) {
  testing::GlRig rig;
  rig.Ini("[kzb:1]\nbpqFc = sb1:40-30-0148-0150\n");
  auto gl = std::make_shared<GuoLu>(1, rig.Context());
  gl->Init();
  std::vector<std::shared_ptr<GuoLu>> boilers{gl};
  GlRoster roster(boilers);
  roster.MarkReady();
  const std::string pl = rig.dir.File("pl.csv");
  std::filesystem::remove(pl);
  std::filesystem::create_directory(pl);
  EventLog events(rig.dir.path(), &rig.clock, rig.err);
  DriveLog driveLog(pl, rig.clock, rig.err, 1h, HeldLimits{1, 1 << 20});
  const CtrlTargets targets{roster, driveLog, events};
  CtrlOutcome first = DealCtrl("l1_sb1,mbpl,300", {}, "mqtt", targets);
  EXPECT_TRUE(first.done) << first.result;
  EXPECT_EQ(driveLog.Held(), 1u);
  const int32_t sdpl = gl->GetBpq("sb1")->sdpl;
  CtrlOutcome second = DealCtrl("l1_sb1,mbpl,310", {}, "mqtt", targets);
  EXPECT_FALSE(second.done);
  EXPECT_EQ(second.result, kBpqkzCannotKeep);
  EXPECT_EQ(gl->GetBpq("sb1")->sdpl, sdpl) << "not carried out";
  EXPECT_EQ(driveLog.Held(), 1u);
}

// The whole service: while pl.csv cannot be written a command is carried out
// and its reply says that the record was not saved; the records reach the
// file in order once it can be written.
TEST(DriveControlLog, UnsavedRecordsAreToldAndKept) {
  std::string ini = ReadFileText(testing::SourceDir() + "/demo/torvane.ini");
  testing::MasterPlant plant(ini);
  ASSERT_TRUE(plant.WaitReady({"l1_yx_ztw", "l2_yx_ztw"})) << plant.Diagnostics();
  const std::string pl = plant.dir().File("data/pl.csv");
  // A folder in the file's place: no append can succeed, whoever runs it.
  std::filesystem::remove(pl);
  std::filesystem::create_directory(pl);

  const std::string q = "/gl/bpq?gl=l1&sb=xhb1&dz=";
  const std::string notSaved = std::string(kBpqkzNotSaved) + "\n";
  testing::HttpReply r = plant.Get(q + "chg&sdpln=455");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "sdpl 455\n" + notSaved);
  r = plant.Get(q + "qd");
  EXPECT_EQ(r.body, "starting l1 xhb1\nok\n" + notSaved);

  std::filesystem::remove(pl);
  r = plant.Get(q + "chg&sdpln=460");
  EXPECT_EQ(r.body, "sdpl 460\n");
  EXPECT_EQ(plant.PlRecords(),
            (std::vector<std::string>{"l1,xhb1,sdpl,455", "l1,xhb1,start", "l1,xhb1,sdpl,460"}))
      << plant.PlCsv();
}

}  // namespace
}  // namespace torvane
