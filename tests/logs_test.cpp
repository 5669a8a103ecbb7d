/*
 * Drives the file log, the error log, the debug log and their joint set-up against real files in a
 * temporary folder, then compares the files' text and the captured console lines with exact
 * expectations. Time comes from a fake clock that moves only when a test moves it, so stamps, day
 * suffixes and rollovers are predictable. The logs keep a pointer to that clock, and their console
 * callbacks write into the test's own variables, so both are declared before the logs. The later
 * tests make the file system refuse files by real means, then check what is reported, retried and
 * lost.
 */
#include "tx485/logs.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/test_util.h"

namespace torvane {
namespace {

using testing::FakeClock;
using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;

// Backdates a file so that a log takes it for one written at `t`. utimbuf holds whole seconds, so
// milliseconds are dropped. A failed ASSERT leaves only this helper, and the calling test runs on.
void SetMtime(const std::string& path, Clock::WallTime t) {
  struct utimbuf times;
  times.actime = times.modtime = std::chrono::system_clock::to_time_t(t);
  ASSERT_EQ(utime(path.c_str(), &times), 0);
}

struct CommLogFixture : ::testing::Test {
  // Members are built in this order and destroyed in reverse: `path` needs `dir`, and `log` takes
  // `path`, the clock's address and a callback that appends to `console`. Moving `log` up would
  // hand it members that do not exist yet.
  TempDir dir;
  std::string path = dir.File("tx.log");
  FakeClock clock{MakeLocalTime(2019, 10, 26, 8, 30, 5, 45)};
  std::vector<std::string> console;
  MyFileLog log{path, &clock, [this](std::string_view s) { console.emplace_back(s); }};
};

TEST_F(CommLogFixture, EntriesCarryMillisecondTimeAndExactText) {
  log.Printf("OpenCom {} {}\n", "COM3", "ok");
  clock.Advance(std::chrono::milliseconds(1000));
  // Printf adds no newline of its own, and every call gets a stamp. This entry ends in "Hz...", so
  // the next call's "08:30:06.045" lands in the middle of the same line.
  log.Printf("TxFc30 GL.{} {:02x} {}Hz...", 1, 0x30, 3500);
  log.Printf("{}:{}={}\n", "COM3", "0130ac0d", "014f4b");
  // Println puts a space between its arguments and ends the line itself.
  log.Println("Check...", "COM3", 7);
  EXPECT_EQ(ReadFileText(path),
            "08:30:05.045 OpenCom COM3 ok\n"
            "08:30:06.045 TxFc30 GL.1 30 3500Hz...08:30:06.045 COM3:0130ac0d=014f4b\n"
            "08:30:06.045 Check... COM3 7\n");
  ASSERT_FALSE(console.empty());
  EXPECT_EQ(console[0], "open log: " + path + " ok\n");
}

TEST_F(CommLogFixture, FileOfAnEarlierDayIsRolledAtTheFirstWrite) {
  WriteFileText(path, "old day\n");
  // The day of the old content is taken from the file's modification time, here the 25th against
  // the clock's 26th. The fixture has already built `log`, so this works only because the file is
  // first looked at on the first write.
  SetMtime(path, MakeLocalTime(2019, 10, 25, 17, 0, 0));
  log.Println("first");
  EXPECT_EQ(ReadFileText(path + "-20191025"), "old day\n");
  EXPECT_EQ(ReadFileText(path), "08:30:05.045 first\n");
  ASSERT_EQ(console.size(), 3u);
  EXPECT_EQ(console[1], "Rename log: " + path + " " + path + "-20191025 ok\n");
}

TEST_F(CommLogFixture, FileOfTodayIsContinued) {
  WriteFileText(path, "earlier today\n");
  // 01:00 on the clock's own day: the same date means appending, whatever the hour. Both possible
  // suffixes are checked below, so a needless roll under either name would show.
  SetMtime(path, MakeLocalTime(2019, 10, 26, 1, 0, 0));
  log.Println("more");
  EXPECT_EQ(ReadFileText(path), "earlier today\n08:30:05.045 more\n");
  EXPECT_FALSE(std::filesystem::exists(path + "-20191026"));
  EXPECT_FALSE(std::filesystem::exists(path + "-20191025"));
}

TEST_F(CommLogFixture, MidnightRollsOverOnceAtTheFirstEntryOfTheNewDay) {
  clock.Set(MakeLocalTime(2019, 10, 26, 23, 59, 59, 990));
  log.Println("late");
  // 23:59:59.990 plus 20 ms is 00:00:00.010 on the 27th. The rolled file is named after the day
  // its entries belong to, the 26th, not the day on which it is renamed.
  clock.Advance(std::chrono::milliseconds(20));
  log.Println("early");
  log.Println("later");
  EXPECT_EQ(ReadFileText(path + "-20191026"), "23:59:59.990 late\n");
  EXPECT_EQ(ReadFileText(path), "00:00:00.010 early\n00:00:00.010 later\n");
}

// The clock set back across midnight and corrected again: the day that comes
// round a second time gets a file of its own, no day's file is overwritten.
TEST_F(CommLogFixture, ClockSetBackAcrossMidnightOverwritesNoDay) {
  clock.Set(MakeLocalTime(2019, 10, 26, 23, 59, 59, 990));
  log.Println("late");
  clock.Set(MakeLocalTime(2019, 10, 27, 0, 0, 0, 10));
  log.Println("early");
  // Any change of date rolls, backwards too. "back" moves the file of "early" to -20191027, and
  // "fwd" then finds -20191026 taken, so the file of "back" becomes -20191026.1. "again" moves
  // "fwd" to -20191027.1 in the same way and stays in the live file.
  clock.Set(MakeLocalTime(2019, 10, 26, 23, 59, 59, 0));  // set back
  log.Println("back");
  clock.Set(MakeLocalTime(2019, 10, 27, 0, 0, 1, 0));  // corrected
  log.Println("fwd");
  clock.Set(MakeLocalTime(2019, 10, 26, 23, 59, 59, 500));  // and back once more
  log.Println("again");
  EXPECT_EQ(ReadFileText(path + "-20191026"), "23:59:59.990 late\n");
  EXPECT_EQ(ReadFileText(path + "-20191027"), "00:00:00.010 early\n");
  EXPECT_EQ(ReadFileText(path + "-20191026.1"), "23:59:59.000 back\n");
  EXPECT_EQ(ReadFileText(path + "-20191027.1"), "00:00:01.000 fwd\n");
  EXPECT_EQ(ReadFileText(path), "23:59:59.500 again\n");
}

TEST_F(CommLogFixture, MissingFolderLosesEntriesWithoutFailing) {
  MyFileLog lost(dir.File("no/such/dir/tx.log"), &clock, nullptr);
  lost.Println("nowhere");  // must neither throw nor crash
  std::filesystem::create_directories(dir.File("no/such/dir"));
  lost.Println("now");  // a later write opens the file
  // Only "now" is in the file: an entry that finds no file is dropped, not kept for later.
  EXPECT_EQ(ReadFileText(dir.File("no/such/dir/tx.log")), "08:30:05.045 now\n");
}

TEST(QuoteLogValue, BareOnlyForTheSafeCharacters) {
  // Quotes appear as soon as one character falls outside the bare set, and inside them quotes,
  // backslashes and control characters are escaped. The colons in a timestamp are enough, which is
  // why the error log's time= value is quoted.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ok", "ok"},
      {"a-b.c_d/e@f^g+h09", "a-b.c_d/e@f^g+h09"},
      {"", ""},
      {"two words", "\"two words\""},
      {"打开文件失败：", "\"打开文件失败：\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nnext\ttab", "\"line\\nnext\\ttab\""},
      {std::string("nul\x01", 4), "\"nul\\x01\""},
      {"2019-10-26T08:30:05+08:00", "\"2019-10-26T08:30:05+08:00\""},
  };
  // The input is printed on a mismatch, since the rows share this one line and EXPECT lets the
  // rest run.
  for (const auto& c : cases) EXPECT_EQ(QuoteLogValue(c.in), c.out) << c.in;
}

TEST(ErrLog, KeyValueLineWithCallerAndQuoting) {
  FakeClock clock(MakeLocalTime(2019, 10, 26, 8, 30, 5));
  std::string out;
  ErrLog log(&clock, [&](std::string_view s) { out += s; });
  log.Println("打开文件失败：", "data/x.dat", "no such file");
  // No newline in the format, yet three calls must give three lines: unlike the file log, the
  // error log ends each entry itself.
  log.Printf("热电偶数据异常:第{}行:{}", 3, "bad");
  log.Println("ok");
  std::vector<std::string> lines;
  // Leaves out the empty piece that follows the last newline.
  for (auto& l : Split(out, '\n'))
    if (!l.empty()) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u);
  // The clock stands still, so one prefix serves all three lines.
  std::string time = "time=\"" + FormatRfc3339(clock.Now()) + "\" level=info ";
  EXPECT_TRUE(StartsWith(lines[0], time + "msg=\"打开文件失败： data/x.dat no such file\" func="))
      << lines[0];
  // Only the path is matched, up to the colon before the line number, so edits above the calls do
  // not break the test.
  EXPECT_NE(lines[0].find("file=\"tests/logs_test.cpp:"), std::string::npos) << lines[0];
  EXPECT_TRUE(StartsWith(lines[1], time + "msg=\"热电偶数据异常:第3行:bad\" func=")) << lines[1];
  EXPECT_TRUE(StartsWith(lines[2], time + "msg=ok func=")) << lines[2];
  // GoogleTest builds the class name of a test from its suite and test names, so renaming this
  // test means changing this text too.
  EXPECT_NE(lines[2].find("ErrLog_KeyValueLineWithCallerAndQuoting"), std::string::npos)
      << lines[2];
}

TEST(DebugLog, HeaderBeforeSetUpAndSilenceAfter) {
  FakeClock clock(MakeLocalTime(2019, 10, 26, 8, 30, 5));
  std::string out;
  DebugLog dbg(&clock, [&](std::string_view s) { out += s; });
  dbg.Println("-------------cfig:", "data/pl.csv", "data/tq.csv");
  dbg.Printf("<-{}:{}\n", 3, "014f4b");
  EXPECT_EQ(out,
            "2019/10/26 08:30:05 -------------cfig: data/pl.csv data/tq.csv\n"
            "2019/10/26 08:30:05 <-3:014f4b\n");

  TempDir dir;
  // A bare name until InitLogs puts the folder in front of it; FilePath() below shows the joined
  // result, with a single slash although the folder was given with one at its end.
  MyFileLog tx("tx.log", &clock, nullptr);
  ErrLog err(&clock, nullptr);
  std::string console;
  InitLogs(dir.File("logs/"), MakeLocalTime(2019, 10, 26, 0, 0, 1), tx, err, dbg,
           [&](std::string_view s) { console += s; });
  // Emptied so that the check after the next call sees only what was written after the set-up.
  out.clear();
  dbg.Println("discarded");
  EXPECT_EQ(out, "");
  EXPECT_EQ(tx.FilePath(), dir.File("logs/tx.log"));
  EXPECT_EQ(console, "logTx.filepath= " + dir.File("logs/tx.log") + "\n");
  err.Println("ok");
  // The doubled slash names the same file as a single one.
  EXPECT_NE(ReadFileText(dir.File("logs//torvane.log.20191026")).find("msg=ok"), std::string::npos);
}

TEST(InitLogs, UncreatableFolderLeavesTheLogsWithoutFiles) {
  TempDir dir;
  // A regular file in the place of a parent folder stops even root from creating the folder, which
  // missing permissions would not.
  WriteFileText(dir.File("blocker"), "a file where the folder should be");
  FakeClock clock(MakeLocalTime(2019, 10, 26, 8, 0, 0));
  MyFileLog tx("tx.log", &clock, nullptr);
  ErrLog err(&clock, nullptr);
  DebugLog dbg(&clock, nullptr);
  InitLogs(dir.File("blocker/logs"), clock.Now(), tx, err, dbg, nullptr);
  err.Println("lost");
  tx.Println("lost too");
  EXPECT_FALSE(std::filesystem::exists(dir.File("blocker/logs")));
}

// Writes beyond `bytes` fail with EFBIG ("File too large") until the limit is
// lifted again: a log file that cannot be written, even as root.
class FileSizeLimit {
 public:
  FileSizeLimit() {
    // The default action of SIGXFSZ ends the process. Ignored, it lets the write return EFBIG,
    // which the log can then report.
    std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
  }
  // Lifts the limit also when a failed ASSERT leaves the test early; otherwise later tests in this
  // process could not write files.
  ~FileSizeLimit() { Lift(); }
  void Set(rlim_t bytes) {
    // Starts from the saved pair so that only the soft limit drops. The hard limit stays, and a
    // process without privileges may raise the soft one back up to it.
    rlimit r = saved_;
    r.rlim_cur = bytes;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &r), 0);
  }
  void Lift() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_;
};

// A log file or folder that cannot be written is reported on the console
// once when it starts failing and once when it works again, never per entry;
// meanwhile the logs' problems (for "/health/") name both files.
TEST(LogFailures, ReportedOnceWhenTheyStartAndOnceWhenTheyEnd) {
  // One way of failing per row, with the steps that cause and cure it. The rows differ in where
  // the failure shows: the first two fail at opening, while a size limit of 0 still allows an
  // empty file to be opened, so there "open log: TX ok" comes before the write errors.
  struct Case {
    const char* what;
    std::string dir;  // log folder, under the test's folder
    std::function<void(const TempDir&, FileSizeLimit&)> block, fix;
    // Console lines after the set-up and three entries in each log, with
    // TX and ERR standing for the two paths ...
    std::vector<std::string> failing;
    // ... and after the fix and two more entries in each.
    std::vector<std::string> recovered;
  };
  const std::vector<Case> cases = {
      {"folder that cannot be created",
       "blocker/logs",
       [](const TempDir& d, FileSizeLimit&) { WriteFileText(d.File("blocker"), "a file"); },
       [](const TempDir& d, FileSizeLimit&) {
         std::filesystem::remove(d.File("blocker"));
         std::filesystem::create_directories(d.File("blocker/logs"));
       },
       {"open log: ERR Not a directory", "logTx.filepath= TX", "open log: TX Not a directory"},
       {"open log: TX ok", "open log: ERR ok"}},
      {"folders where the files should be",
       "logs",
       [](const TempDir& d, FileSizeLimit&) {
         std::filesystem::create_directories(d.File("logs/tx.log"));
         std::filesystem::create_directories(d.File("logs/torvane.log.20191026"));
       },
       [](const TempDir& d, FileSizeLimit&) {
         std::filesystem::remove(d.File("logs/tx.log"));
         std::filesystem::remove(d.File("logs/torvane.log.20191026"));
       },
       {"open log: ERR Is a directory", "logTx.filepath= TX", "open log: TX Is a directory"},
       {"open log: TX ok", "open log: ERR ok"}},
      {"files that cannot grow",
       "logs",
       [](const TempDir&, FileSizeLimit& limit) { limit.Set(0); },
       [](const TempDir&, FileSizeLimit& limit) { limit.Lift(); },
       {"logTx.filepath= TX", "open log: TX ok", "write log: TX File too large",
        "write log: ERR File too large"},
       {"write log: TX ok", "write log: ERR ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    FileSizeLimit limit;
    FakeClock clock(MakeLocalTime(2019, 10, 26, 8, 0, 0));
    std::vector<std::string> console;
    // Cuts the last character, the newline that ends each console message, so the tables can hold
    // plain lines.
    WriteFn say = [&](std::string_view s) { console.emplace_back(s.substr(0, s.size() - 1)); };
    MyFileLog tx("tx.log", &clock, say);
    ErrLog err(&clock, nullptr);
    DebugLog dbg(&clock, nullptr);
    const std::string logs = dir.File(c.dir);
    const std::string tx_path = logs + "/tx.log", err_path = logs + "/torvane.log.20191026";
    auto expect = [&](std::vector<std::string> lines) {
      for (std::string& l : lines) {
        // The real paths are known only once the temporary folder exists, so the placeholders, two
        // and three characters long, are swapped here.
        if (size_t p = l.find("TX"); p != std::string::npos) l.replace(p, 2, tx_path);
        if (size_t p = l.find("ERR"); p != std::string::npos) l.replace(p, 3, err_path);
      }
      EXPECT_EQ(console, lines);
      // Emptied so that the next call compares only the lines of its own phase.
      console.clear();
    };

    // Must come before InitLogs, which already opens the error log: its failure is listed ahead of
    // the "logTx.filepath=" line.
    c.block(dir, limit);
    // Returns a function that gives the state at the time of each call: two problems while
    // blocked, none after the fix.
    const auto problems = InitLogs(logs, clock.Now(), tx, err, dbg, say);
    // Three entries in each log against one failure line for each in the table: this is what
    // proves "once".
    for (int i = 0; i < 3; ++i) {
      tx.Println("lost", i);
      err.Println("lost", i);
    }
    expect(c.failing);
    const std::vector<std::string> now = problems();
    ASSERT_EQ(now.size(), 2u);
    // rfind with position 0 tests for a prefix. The file log's problem comes first, then the error
    // log's.
    EXPECT_EQ(now[0].rfind(tx_path + ": ", 0), 0u) << now[0];
    EXPECT_EQ(now[1].rfind(err_path + ": ", 0), 0u) << now[1];

    c.fix(dir, limit);
    for (int i = 0; i < 2; ++i) {
      tx.Println("kept", i);
      err.Println("kept", i);
    }
    expect(c.recovered);
    EXPECT_EQ(problems(), std::vector<std::string>{});
    // "kept 0" is the entry that meets the cured file, and it must be stored itself, not merely
    // trigger the recovery.
    EXPECT_NE(ReadFileText(tx_path).find("08:00:00.000 kept 0\n08:00:00.000 kept 1\n"),
              std::string::npos);
    EXPECT_NE(ReadFileText(err_path).find("msg=\"kept 1\""), std::string::npos);
  }
}

TEST(LogFiles, CreatedReadableByOthersWritableByTheOwnerOnly) {
  TempDir dir;
  mode_t saved = ::umask(0);  // the mode asked for, not what a umask leaves of it
  FakeClock clock(MakeLocalTime(2019, 10, 26, 8, 0, 0));
  MyFileLog tx("tx.log", &clock, nullptr);
  ErrLog err(&clock, nullptr);
  DebugLog dbg(&clock, nullptr);
  InitLogs(dir.File("logs"), clock.Now(), tx, err, dbg, nullptr);
  tx.Println("entry");
  err.Println("entry");
  ::umask(saved);
  for (const char* name : {"logs/tx.log", "logs/torvane.log.20191026"}) {
    struct stat st;
    ASSERT_EQ(::stat(dir.File(name).c_str(), &st), 0) << name;
    // The mask strips the file type but keeps the setuid, setgid and sticky bits, so a stray one
    // of those would fail too.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
  }
}

// Run by an administrator in the service's folder, the logs' folders and
// files take the owner of the folder they are made in, never root's.
TEST(LogFiles, MadeWithTheOwnerOfTheirFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  TempDir dir;
  const uid_t uid = 65534;  // nobody
  const gid_t gid = 65534;
  // Ownership is handed down from here one level at a time: `var` from the temporary folder,
  // `logs` from `var`, the files from `logs`. The loop below checks every level, as each is made
  // separately and could be left with root.
  ASSERT_EQ(::chown(dir.path().c_str(), uid, gid), 0);
  FakeClock clock(MakeLocalTime(2019, 10, 26, 8, 0, 0));
  MyFileLog tx("tx.log", &clock, nullptr);
  ErrLog err(&clock, nullptr);
  DebugLog dbg(&clock, nullptr);
  InitLogs(dir.File("var/logs/"), clock.Now(), tx, err, dbg, nullptr);
  tx.Println("entry");
  err.Println("entry");
  for (const char* name : {"var", "var/logs", "var/logs/tx.log", "var/logs/torvane.log.20191026"}) {
    struct stat st;
    ASSERT_EQ(::stat(dir.File(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, uid) << name;
    EXPECT_EQ(st.st_gid, gid) << name;
  }
}

}  // namespace
}  // namespace torvane
