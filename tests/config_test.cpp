/*
 * Checks how configuration text becomes settings: the INI name derived from the executable's name,
 * integers in several bases, the INI dialect and its refusals, and the merge of two files into a
 * Config. The first tests work mostly on strings in memory. Those on ConfigFixture write files
 * into a temporary folder or parse a text, pass the resulting IniFile to ConfigFromIni, and read
 * the outcome from the Config and from the fixture's Redis fields, which the call may overwrite.
 * The last two start the real binary in a folder of their own and judge it by exit status and
 * console text.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/ini_file.h"
#include "funcs/log_writers.h"
#include "support/fake_clock.h"
#include "support/test_util.h"

namespace torvane {
namespace {

using testing::ProcessOptions;
using testing::RunProcess;
using testing::TempDir;
using testing::TorvaneBin;
using testing::WriteFileText;

// The name is cut in four steps. For D:\run\torvane-2.exe the folder goes first (torvane-2.exe),
// then the extension (torvane-2), then the text from the last "-" on (torvane), and ".ini" is
// added. Only the last dot and the last dash count, and one that begins the name is not cut:
// -x.exe gives -x.ini and .hidden gives .hidden.ini.
TEST(IniNameFromExe, StemRule) {
  struct Case {
    std::string exe;
    // The name after each step, in order; the last entry is also what the function must return.
    std::vector<std::string> steps;
  } cases[] = {
      {"torvane.exe", {"torvane.exe", "torvane", "torvane", "torvane.ini"}},
      {"D:\\run\\torvane-2.exe", {"torvane-2.exe", "torvane-2", "torvane", "torvane.ini"}},
      {"/opt/bin/torvane-2", {"torvane-2", "torvane-2", "torvane", "torvane.ini"}},
      {"torvane.r2.exe", {"torvane.r2.exe", "torvane.r2", "torvane.r2", "torvane.r2.ini"}},
      {"-x.exe", {"-x.exe", "-x", "-x", "-x.ini"}},
      {".hidden", {".hidden", ".hidden", ".hidden", ".hidden.ini"}},
      {"a-b-c.exe", {"a-b-c.exe", "a-b-c", "a-b", "a-b.ini"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> steps;
    EXPECT_EQ(IniNameFromExe(c.exe, &steps), c.steps.back()) << c.exe;
    EXPECT_EQ(steps, c.steps) << c.exe;
  }
}

// The prefix chooses the base: 0x is hexadecimal and a leading 0 is octal, so 010 is 8 while 08
// has no value, 8 not being an octal digit. The whole text must be the number, and a value one
// past INT64_MAX gives nothing instead of being clamped.
TEST(ParseAutoBaseInt, Forms) {
  struct Case {
    std::string text;
    std::optional<int64_t> value;
  } cases[] = {
      {"5", 5},
      {"0x0A", 10},
      {"0X1f", 31},
      {"010", 8},
      {"0", 0},
      {"-7", -7},
      {"+7", 7},
      {"-0x10", -16},
      {"08", {}},
      {"0x", {}},
      {"", {}},
      {"7 ; seven", {}},
      {"abc", {}},
      {"1e3", {}},
      {"- 1", {}},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAutoBaseInt(c.text), c.value) << c.text;
}

// Keys above the first header belong to the section named "". The byte order mark, the CRLF line
// end and the blanks around and inside "[ kzb:1 ]" must not reach a name or value, and quotes
// around a value are dropped while the blanks inside them stay.
TEST(IniFile, Dialect) {
  IniFile ini;
  ASSERT_EQ(ini.LoadText("\xEF\xBB\xBF"
                         "start-485 = COM3:1,2\r\n"
                         "; a comment\n"
                         "# another comment\n"
                         "[Common]\n"
                         "DIRLOGS = /var/log/torvane\n"
                         "txErrMaxTimes = 7 ; seven\n"
                         "url: http://host:80/x=1\n"
                         "eq = a:b\n"
                         "empty =\n"
                         "quoted = \"  spaced  \"\n"
                         "  [ kzb:1 ]  \n"
                         "res40 = 15-, l1_yx_ztw:1\n",
                         "t.ini"),
            nullptr);
  struct Case {
    std::string section, key, value;
  } cases[] = {
      {"", "start-485", "COM3:1,2"},
      {"common", "dirLogs", "/var/log/torvane"},
      {"COMMON", "DirLogs", "/var/log/torvane"},
      {"common", "txErrMaxTimes", "7 ; seven"},  // no comment after a value
      {"common", "url", "http://host:80/x=1"},   // ":" came first
      {"common", "eq", "a:b"},                   // "=" came first
      {"common", "empty", ""},
      {"common", "quoted", "  spaced  "},
      {"common", "absent", ""},
      {"nosection", "absent", ""},
      {"kzb:1", "res40", "15-, l1_yx_ztw:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ini.Get(c.section, c.key), c.value) << "[" << c.section << "] " << c.key;
  }
  // Get returns "" both for an empty value and for an absent key; only HasKey tells them apart.
  EXPECT_TRUE(ini.HasKey("", "start-485"));
  EXPECT_TRUE(ini.HasKey("common", "empty"));
  EXPECT_FALSE(ini.HasKey("common", "absent"));
  // With the tail "; seven" kept as part of the value, the text is no integer, so there is no
  // result rather than 7.
  EXPECT_EQ(ini.GetInt("common", "txErrMaxTimes"), std::nullopt);
  // Keys are listed in lower case and in file order, whatever case the file uses.
  EXPECT_EQ(ini.Keys("common"),
            (std::vector<std::string>{"dirlogs", "txerrmaxtimes", "url", "eq", "empty", "quoted"}));
}

TEST(IniFile, TextThatIsNotIni) {
  // One text for each refusal: a header that is not closed, a line without a separator, and a
  // separator with no key before it.
  const char* bad[] = {"[common\nkey=1\n", "[common]\njust words\n", "[c]\n= value\n"};
  for (const char* text : bad) {
    IniFile ini;
    ErrorRef err = ini.LoadText(text, "bad.ini");
    ASSERT_NE(err, nullptr) << text;
    EXPECT_NE(err->message().find("bad.ini: line "), std::string::npos) << err->message();
  }
  // The length 7 is given explicitly: 4 bytes of valid text and 3 NULs. Built without it, the
  // string would end at the first NUL and the text would load.
  IniFile ini;
  EXPECT_NE(ini.LoadText(std::string("a=1\n\0\0\0", 7), "bin.ini"), nullptr);
  EXPECT_EQ(ini.Get("", "a"), "");  // a failed load changes nothing
}

// A file saved in GBK ("ANSI" in Notepad) is refused, naming file and line,
// wherever the legacy bytes are: a full-width blank after a formula, a name,
// a comment.
TEST(IniFile, TextThatIsNotUtf8) {
  struct Case {
    std::string text;
    const char* where;
  } cases[] = {
      {"[formular]\nl1_wd = *10\xa1\xa1\n", "formular.ini: line 2: "},
      {"[kzb:1]\nres40 = \xce\xc2\xb6\xc8:0:2:u\n", "formular.ini: line 2: "},
      {"; \xd7\xa2\xca\xcd\n[common]\n", "formular.ini: line 1: "},
      {"a = \xe6\xb8\n", "formular.ini: line 1: "},  // a UTF-8 sequence cut short
  };
  // The file and line must stand at the very start of the message, hence the search pinned to
  // position 0.
  for (const Case& c : cases) {
    IniFile ini;
    ErrorRef err = ini.LoadText(c.text, "formular.ini");
    ASSERT_NE(err, nullptr) << c.text;
    EXPECT_EQ(err->message().rfind(c.where, 0), 0u) << err->message();
    EXPECT_NE(err->message().find("请将文件另存为UTF-8编码"), std::string::npos) << err->message();
  }
  IniFile ini;
  EXPECT_EQ(ini.LoadText("[formular]\nl1_wd = *10\xe3\x80\x80\n", "formular.ini"), nullptr)
      << "UTF-8 text, a full-width blank included, is read";
}

// The limit counts bytes but never splits a character, so a quote may be shorter than 200: 66
// characters of 3 bytes make 198.
TEST(IniFile, BadLineIsQuotedByItsFirst200BytesAtMost) {
  struct Case {
    std::string line, quoted;
  } cases[] = {
      {std::string(1000, 'x'), std::string(200, 'x')},
      {std::string(200, 'y'), std::string(200, 'y')},
      // 3-byte characters: 66 of them fit, the 67th would end at byte 201.
      {[] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "中";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 66; ++i) s += "中";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    IniFile ini;
    ErrorRef err = ini.LoadText("[common]\n" + c.line + "\n", "bad.ini");
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->message(), "bad.ini: line 2: no \"=\" or \":\" after the key: " + c.quoted);
  }
  IniFile ini;
  // The quote of a header includes its "[", which leaves room for 199 of the 5000 letters.
  ErrorRef err = ini.LoadText("[" + std::string(5000, 's') + "\n", "bad.ini");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message(), "bad.ini: line 1: unclosed section header: [" + std::string(199, 's'));
}

TEST(IniFile, FilesUpTo4MiBAreRead) {
  TempDir dir;
  const std::string head = "[common]\nkey = 1\n";
  // The filler is a single comment line. Its "#" and its line end are the 2 bytes subtracted, so
  // the file is exactly kMaxIniFileBytes long, and one more line end puts over.ini one byte past
  // the limit.
  std::string exact = head + "#" + std::string(kMaxIniFileBytes - head.size() - 2, '-') + "\n";
  ASSERT_EQ(exact.size(), kMaxIniFileBytes);
  WriteFileText(dir.File("exact.ini"), exact);
  WriteFileText(dir.File("over.ini"), exact + "\n");
  IniFile ini;
  EXPECT_EQ(ini.LoadFile(dir.File("exact.ini")), nullptr);
  EXPECT_EQ(ini.Get("common", "key"), "1");
  ErrorRef err = IniFile().LoadFile(dir.File("over.ini"));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message(), dir.File("over.ini") + ": larger than 4 MiB");
}

// The two files merged: formular.ini first, the executable's INI wins.
struct ConfigFixture : ::testing::Test {
  TempDir dir;
  // The Redis settings the [redis] keys replace, as the options left them.
  std::string redis_addr, redis_pass;
  int32_t redis_db = 0;
  testing::FakeClock clock;
  // Declared after clock, so that the clock is constructed before the log that is given its
  // address and outlives it.
  DebugLog debug{&clock, WriteFn()};
  // The three Redis fields go in as the options' values and may be replaced by the call, so a test
  // sets them before it and reads them after.
  Config FromIni(const IniFile& ini) {
    return ConfigFromIni(ini, debug, RedisTarget{redis_addr, redis_db, redis_pass});
  }
  // The executable is named torvane-2, so the stem rule leads to torvane.ini in dir; no such
  // executable has to exist. Console text is appended to `console`, or dropped when that is null.
  IniLoadStatus Load(IniFile& ini, std::string* console = nullptr) {
    std::string sink;
    return LoadIniFiles(dir.File("torvane-2"), dir.path(), ini,
                        [&](std::string_view s) { (console ? *console : sink) += s; });
  }
};

TEST_F(ConfigFixture, MergeAndDefaults) {
  WriteFileText(dir.File("formular.ini"),
                "[common]\ntxErrMaxTimes = 3\nip1245 = from-formular\n[formular]\nl1_x = *10\n");
  // The section and key are spelled in another case than in formular.ini, yet they must meet the
  // same setting: 0x0A replaces 3, giving 10. ip1245 stands only in formular.ini and survives the
  // merge.
  WriteFileText(dir.File("torvane.ini"),
                "[COMMON]\nTXERRMAXTIMES = 0x0A\ndirLogs =\ndirData = " + dir.File("d/e/") +
                    "\n[redis]\naddr =\ndb = abc\nauth = s3cret\n");
  IniFile ini;
  std::string console;
  ASSERT_EQ(Load(ini, &console), IniLoadStatus::kOk);
  EXPECT_EQ(console, "torvane-2\ntorvane-2\ntorvane\ntorvane.ini\n");
  EXPECT_EQ(ini.Get("formular", "l1_x"), "*10");  // only in formular.ini

  redis_addr = "10.0.0.1:6379";
  redis_db = 4;
  redis_pass = "";
  Config cfg = FromIni(ini);
  EXPECT_EQ(cfg.txErrMaxTimes, 10);
  EXPECT_EQ(cfg.ip1245, "from-formular");
  // An empty dirLogs counts as not set and takes the default.
  EXPECT_EQ(cfg.dir4Log, "logs/");
  EXPECT_EQ(cfg.dir4Dat, dir.File("d/e/"));
  // Building the Config creates the data folder, its missing parent d included.
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("d/e")));
  EXPECT_EQ(cfg.file_pl, dir.File("d/e/pl.csv"));
  EXPECT_EQ(cfg.file_tq, dir.File("d/e/tq.csv"));
  EXPECT_EQ(redis_addr, "10.0.0.1:6379");  // empty addr keeps the option
  EXPECT_EQ(redis_db, 4);                  // db = abc keeps the option
  EXPECT_EQ(redis_pass, "s3cret");
}

// Each row gives the INI text and the settings expected from it, starting from the options opt:1
// and 9. A folder without a trailing slash is kept as written, but file_pl still gets one: store
// gives store/pl.csv. The db value 010 is octal, hence 8, and db=0 is a real value that replaces
// 9.
TEST_F(ConfigFixture, SettingsTable) {
  struct Case {
    std::string ini;
    int32_t txErrMaxTimes;
    std::string dir4Dat, file_pl, addr;
    int32_t db;
  } cases[] = {
      {"", 5, "data/", "data/pl.csv", "opt:1", 9},
      {"[common]\ntxErrMaxTimes = 7 ; seven\ndirData = store\n", 5, "store", "store/pl.csv",
       "opt:1", 9},
      // Out of its range 0…1000, as not an integer: the default stays.
      {"[common]\ntxErrMaxTimes = -1\n[redis]\naddr = 127.0.0.1:7000\ndb = 010\n", 5, "data/",
       "data/pl.csv", "127.0.0.1:7000", 8},
      {"[common]\ntxErrMaxTimes = 99999999999\n[redis]\ndb=0\n", 5, "data/", "data/pl.csv", "opt:1",
       0},
  };
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());  // relative data folders land here
  for (const auto& c : cases) {
    // Reset for each row, because the previous one may have replaced them.
    redis_addr = "opt:1";
    redis_db = 9;
    IniFile ini;
    ASSERT_EQ(ini.LoadText(c.ini, "t.ini"), nullptr);
    Config cfg = FromIni(ini);
    EXPECT_EQ(cfg.txErrMaxTimes, c.txErrMaxTimes) << c.ini;
    EXPECT_EQ(cfg.dir4Dat, c.dir4Dat) << c.ini;
    EXPECT_EQ(cfg.file_pl, c.file_pl) << c.ini;
    EXPECT_EQ(redis_addr, c.addr) << c.ini;
    EXPECT_EQ(redis_db, c.db) << c.ini;
  }
  // Put back so that later tests do not run inside this test's temporary folder.
  std::filesystem::current_path(cwd);
}

TEST_F(ConfigFixture, MissingOrUnreadableFiles) {
  IniFile ini;
  std::string console;
  EXPECT_EQ(Load(ini, &console), IniLoadStatus::kMissing);
  EXPECT_EQ(console,
            "torvane-2\ntorvane-2\ntorvane\ntorvane.ini\n启动失败，缺少配置文件: torvane.ini\n");

  // A folder of that name counts as missing, not as unreadable.
  std::filesystem::create_directory(dir.File("torvane.ini"));  // a folder is not a file
  EXPECT_EQ(Load(ini), IniLoadStatus::kMissing);
  std::filesystem::remove(dir.File("torvane.ini"));

  // This file is valid, so the failure can only come from formular.ini, whose header is not
  // closed.
  WriteFileText(dir.File("torvane.ini"), "[common]\ndirLogs = x\n");
  WriteFileText(dir.File("formular.ini"), "[formular\n");
  // Load appends, so the text of the earlier call has to go first.
  console.clear();
  EXPECT_EQ(Load(ini, &console), IniLoadStatus::kUnreadable);
  EXPECT_NE(console.find("启动失败，配置文件无法读取: " + dir.File("formular.ini") + ": line 1"),
            std::string::npos)
      << console;
}

// INI files that are not plain files are refused at once, never waited on
// or read without end, and formular.ini is named when it is there but
// cannot be read.
TEST(TorvaneBinary, RefusesIniFilesThatAreNotRegularFiles) {
  struct Case {
    const char* what;
    // Prepares the folder the binary runs in. It returns nothing, as the ASSERT macros require;
    // one that fails leaves only this function, not the test.
    std::function<void(const TempDir&)> make;
    std::string line;
  };
  // A readable main INI, for the cases where formular.ini alone must cause the refusal.
  const std::string ok_ini = "[common]\ndirLogs = logs\n";
  const std::vector<Case> cases = {
      {"FIFO",
       [](const TempDir& d) { ASSERT_EQ(::mkfifo(d.File("torvane.ini").c_str(), 0644), 0); },
       "启动失败，配置文件无法读取: torvane.ini: not a regular file"},
      {"link to /dev/zero",
       [](const TempDir& d) {
         // The link itself opens like a file, but reading its target would never reach an end.
         ASSERT_EQ(::symlink("/dev/zero", d.File("torvane.ini").c_str()), 0);
       },
       "启动失败，配置文件无法读取: torvane.ini: not a regular file"},
      {"over 4 MiB",
       [](const TempDir& d) {
         WriteFileText(d.File("torvane.ini"), std::string(kMaxIniFileBytes + 1, '\n'));
       },
       "启动失败，配置文件无法读取: torvane.ini: larger than 4 MiB"},
      {"formular.ini a folder",
       [&](const TempDir& d) {
         WriteFileText(d.File("torvane.ini"), ok_ini);
         std::filesystem::create_directory(d.File("formular.ini"));
       },
       "启动失败，配置文件无法读取: formular.ini: not a regular file"},
      {"formular.ini a FIFO",
       [&](const TempDir& d) {
         WriteFileText(d.File("torvane.ini"), ok_ini);
         ASSERT_EQ(::mkfifo(d.File("formular.ini").c_str(), 0644), 0);
       },
       "启动失败，配置文件无法读取: formular.ini: not a regular file"},
      {"formular.ini a link to /dev/zero",
       [&](const TempDir& d) {
         WriteFileText(d.File("torvane.ini"), ok_ini);
         ASSERT_EQ(::symlink("/dev/zero", d.File("formular.ini").c_str()), 0);
       },
       "启动失败，配置文件无法读取: formular.ini: not a regular file"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    c.make(dir);
    // Opening a FIFO for reading normally blocks until a writer appears. The 5 seconds turn such a
    // wait into a failed check instead of a test that hangs.
    auto r = RunProcess(TorvaneBin(), {},
                        ProcessOptions().Cwd(dir.path()).Timeout(std::chrono::seconds(5)));
    EXPECT_FALSE(r.timed_out) << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
    // The refusal must directly follow the last line of the name lookup, with nothing printed
    // between them.
    EXPECT_NE(r.out.find("torvane.ini\n" + c.line + "\n"), std::string::npos) << c.what << r.out;
    // A refused start has to end before its output gets as far as logTx.filepath.
    EXPECT_EQ(r.out.find("logTx.filepath"), std::string::npos) << c.what << r.out;
  }
}

TEST(TorvaneBinary, LooksUpTheIniOfItsStem) {
  TempDir dir;
  // The name comes from argv[0], not from the path of the file that is run: given
  // /opt/x/torvane-2, the binary must print the steps for torvane-2.
  auto r = RunProcess(TorvaneBin(), {}, ProcessOptions().Cwd(dir.path()).Argv0("/opt/x/torvane-2"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("--\ntorvane-2\ntorvane-2\ntorvane\ntorvane.ini\n启动失败，缺少配置文件: "
                       "torvane.ini\n"),
            std::string::npos)
      << r.out;

  // The explicit length of 8 keeps the two leading NULs, which would otherwise make the string
  // empty.
  WriteFileText(dir.File("torvane.ini"), std::string("\0\0binary", 8));
  r = RunProcess(TorvaneBin(), {}, ProcessOptions().Cwd(dir.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("启动失败，配置文件无法读取: torvane.ini: not a text file"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace torvane
