// The platform layer's files and calendar conversions, built and run on both
// Linux and Windows (under Wine), so that both sides behave alike.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/time_parts.h"
#include "support/test_util.h"

namespace torvane {
namespace {

using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;

// Opens and closes the file on each call, so a second call tests extending an existing file. A
// failed ASSERT leaves only this helper; the calling test carries on.
void AppendText(const std::string& path, const std::string& text) {
  int fd = platform::OpenAppend(path);
  ASSERT_GE(fd, 0) << path << ": " << errno;
  ASSERT_EQ(platform::WriteFd(fd, text.data(), text.size()),
            static_cast<std::ptrdiff_t>(text.size()));
  platform::CloseFd(fd);
}

TEST(PlatformFiles, AppendsCreateThenExtendWithoutLineEndTranslation) {
  TempDir dir;
  const std::string f = dir.File("h.dat");
  AppendText(f, "a,1\n");
  // The explicit length of 8 is needed because the string holds a zero byte; without it the text
  // would end at "c". The \r\n and \x1a are bytes that Windows text mode treats specially.
  AppendText(f, std::string("b,2\r\nc\x00\x1a", 8));
  EXPECT_EQ(ReadFileText(f), std::string("a,1\nb,2\r\nc\x00\x1a", 12));
}

TEST(PlatformFiles, TwoOpenAppendersBothLandAtTheEnd) {
  TempDir dir;
  const std::string f = dir.File("pl.csv");
  int a = platform::OpenAppend(f, platform::AppendAccess::kReadWrite);
  int b = platform::OpenAppend(f);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_EQ(platform::WriteFd(a, "1111\n", 5), 5);
  ASSERT_EQ(platform::WriteFd(b, "22\n", 3), 3);
  // Descriptor a last wrote up to offset 5, but b has since extended the file to 8. The write must
  // land at 8, not at a's own old position, or it would overwrite "22".
  ASSERT_EQ(platform::WriteFd(a, "3\n", 2), 2);
  platform::CloseFd(a);
  platform::CloseFd(b);
  EXPECT_EQ(ReadFileText(f), "1111\n22\n3\n");
}

TEST(PlatformFiles, ReadAtAndSizeLeaveThePositionAlone) {
  TempDir dir;
  const std::string f = dir.File("x");
  WriteFileText(f, "hello\n");
  int fd = platform::OpenRead(f);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(platform::FileSize(fd), 6);
  char c = 0;
  // Offset 5 is the last of the six bytes. Had ReadAt moved the file position, the ReadFd below
  // would not get all six from the start.
  ASSERT_EQ(platform::ReadAt(fd, &c, 1, 5), 1);
  EXPECT_EQ(c, '\n');
  EXPECT_EQ(platform::ReadAt(fd, &c, 1, 6), 0);  // at the end
  char buf[8] = {};
  ASSERT_EQ(platform::ReadFd(fd, buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "hello\n");
  platform::CloseFd(fd);
}

TEST(PlatformFiles, MissingFileAndRenameOverAnExistingOne) {
  TempDir dir;
  // Cleared first so that a value left by an earlier call cannot pass for the expected ENOENT.
  errno = 0;
  EXPECT_EQ(platform::OpenRead(dir.File("none")), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  // Opening for append creates a missing file, but not the folders above it.
  EXPECT_EQ(platform::OpenAppend(dir.File("no/such/folder/tx.log")), -1);
  EXPECT_EQ(errno, ENOENT);

  WriteFileText(dir.File("tx.log"), "today\n");
  WriteFileText(dir.File("tx.log-20240101"), "older\n");
  ASSERT_TRUE(platform::RenameReplacing(dir.File("tx.log"), dir.File("tx.log-20240101")));
  EXPECT_EQ(ReadFileText(dir.File("tx.log-20240101")), "today\n");
  errno = 0;
  // The first rename moved the source away, so the same call now has nothing to rename and must
  // report it.
  EXPECT_FALSE(platform::RenameReplacing(dir.File("tx.log"), dir.File("again")));
  EXPECT_EQ(errno, ENOENT);
}

TEST(PlatformFiles, StatTellsFilesFoldersSizesAndTimes) {
  TempDir dir;
  const std::string f = dir.File("gl12-ls.dat");
  WriteFileText(f, "12345");
  const int64_t now = std::time(nullptr);

  platform::FileStat st;
  ASSERT_TRUE(platform::StatPath(f, &st));
  EXPECT_EQ(st.kind, platform::FileKind::kRegular);
  EXPECT_EQ(st.size, 5);
  // Allows five seconds either way between the file system's time stamp and the clock.
  EXPECT_LE(std::abs(st.mtime - now), 5) << st.mtime << " vs " << now;

  // Reuses st, so the call has to overwrite the kind left from the regular file.
  ASSERT_TRUE(platform::StatPath(dir.path(), &st));
  EXPECT_EQ(st.kind, platform::FileKind::kDirectory);

  int fd = platform::OpenRead(f);
  ASSERT_GE(fd, 0);
  platform::FileStat by_fd;
  ASSERT_TRUE(platform::StatFd(fd, &by_fd));
  platform::CloseFd(fd);
  EXPECT_EQ(by_fd.kind, platform::FileKind::kRegular);
  EXPECT_EQ(by_fd.size, 5);

  errno = 0;
  EXPECT_FALSE(platform::StatPath(dir.File("none"), &st));
  EXPECT_EQ(errno, ENOENT);
}

// The free space the disk alarm watches: what the system reports for the
// folder's disk (give or take what others write meanwhile); none for a path
// that is not there.
TEST(PlatformFiles, FreeSpaceOfAFoldersDisk) {
  TempDir dir;
  const std::optional<uint64_t> free = platform::FreeDiskBytes(dir.path());
  ASSERT_TRUE(free.has_value());
  const uint64_t want = std::filesystem::space(dir.path()).available;
  // 256 MiB. It is added to one side or the other and never subtracted, since the unsigned values
  // would wrap on a disk with less free space than that.
  const uint64_t slack = uint64_t{256} << 20;
  EXPECT_LE(*free, want + slack);
  EXPECT_GE(*free + slack, want);
  EXPECT_FALSE(platform::FreeDiskBytes(dir.File("none/deeper")).has_value());
}

TEST(PlatformProcess, FiguresOfThisProcess) {
  // Resident memory counts pages actually touched.
  std::vector<char> block(8 << 20, 1);
  // Eight MiB filled with ones, so the pages are really in use. The process needs memory besides
  // the block, hence strictly greater.
  EXPECT_GT(platform::ResidentBytes(), static_cast<int64_t>(block.size()));

  const double cpu0 = platform::CpuSeconds();
  ASSERT_GE(cpu0, 0);
  // Busy until the figure has grown by a tenth of a second (on a shared
  // machine that may take longer than a tenth of wall time).
  volatile uint64_t spin = 0;
  // Bounds the loop: if the CPU figure never moves, the test fails after about 20 seconds instead
  // of hanging.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  double cpu = cpu0;
  while (cpu < cpu0 + 0.1 && std::chrono::steady_clock::now() < give_up) {
    // Being volatile, spin has to be written each time round, so the compiler cannot drop the loop
    // and its CPU time.
    for (int i = 0; i < 1000000; ++i) spin = spin + 1;
    cpu = platform::CpuSeconds();
  }
  EXPECT_GE(cpu, cpu0 + 0.1);

  // Wine answers the handle count with 0; Windows and Linux count.
  if (!testing::UnderWine()) {
    TempDir dir;
    // Taken after the TempDir exists, so that the one file opened next is the only expected
    // difference, and closing it must bring the count back.
    const int64_t handles = platform::OpenHandles();
    ASSERT_GT(handles, 0);
    int fd = platform::OpenAppend(dir.File("h.dat"));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(platform::OpenHandles(), handles + 1);
    platform::CloseFd(fd);
    EXPECT_EQ(platform::OpenHandles(), handles);
  }

  const int64_t started = platform::StartTimeSeconds();
  const int64_t now = std::time(nullptr);
  EXPECT_LE(started, now);
  // Also catches a start time in the wrong unit or counted from boot, as such a figure would fall
  // far outside the last ten minutes.
  EXPECT_GT(started, now - 600) << "this test process started within ten minutes";
}

TEST(PlatformTime, ParsesHttpDatesStrictly) {
  // The whole text has to match, so a missing weekday, a missing GMT or trailing text is refused.
  // Refusal is an empty optional, not a special number: the epoch itself is a valid date and gives
  // 0.
  const char* fmt = "%a, %d %b %Y %H:%M:%S GMT";
  struct Case {
    const char* text;
    std::time_t want;  // -1: refused
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
      {"Sun, 06 Nov 1994 08:49:37 GMT junk", -1},
      {"Sun, 06 Nov 1994 08:49:37", -1},
      {"06 Nov 1994 08:49:37 GMT", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    auto t = platform::ParseUtcTime(c.text, fmt);
    if (c.want < 0) {
      EXPECT_FALSE(t.has_value()) << c.text;
    } else {
      ASSERT_TRUE(t.has_value()) << c.text;
      EXPECT_EQ(*t, c.want) << c.text;
    }
  }
}

TEST(PlatformTime, LocalOffsetMatchesTheLocalFields) {
  // The last value is 2023-12-31 23:59:59 UTC. At eight hours east it is already 07:59:59 on 1
  // January 2024, so the year and day of year are tested across a boundary.
  for (std::time_t t : {std::time_t{0}, std::time_t{784111777}, std::time_t{1719792000},
                        std::time_t{1704067199}}) {
    std::tm local{};
    // Lies outside the 50400 seconds allowed below, so an offset that was never filled in fails
    // the check.
    long offset = 99999;
    platform::LocalTimeParts(t, &local, &offset);
    EXPECT_LE(offset < 0 ? -offset : offset, 14 * 3600) << t;
    std::tm shifted{};
    // Adding the offset and splitting the sum as UTC must give the same fields as the local
    // conversion; an offset with the wrong sign or unit shows up here wherever local time differs
    // from UTC.
    platform::UtcTimeParts(t + offset, &shifted);
    EXPECT_EQ(shifted.tm_year, local.tm_year) << t;
    EXPECT_EQ(shifted.tm_yday, local.tm_yday) << t;
    EXPECT_EQ(shifted.tm_hour, local.tm_hour) << t;
    EXPECT_EQ(shifted.tm_min, local.tm_min) << t;
    EXPECT_EQ(shifted.tm_sec, local.tm_sec) << t;
  }
}

}  // namespace
}  // namespace torvane
