// The XLSX reader and the decoding-header generator, on workbooks made at
// test time by tests/data/make_workbooks.py; the end-to-end cases run the
// real binary with --start-hdr.
#include "rdoReader/dat_hdr.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rdoReader/xlsx_reader.h"
#include "support/test_util.h"

namespace torvane {
namespace {

using ::torvane::testing::ProcessResult;
using ::torvane::testing::ReadFileText;
using ::torvane::testing::RunProcess;
using ::torvane::testing::SourceDir;
using ::torvane::testing::TempDir;
using ::torvane::testing::TorvaneBin;

class DatHdrTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ProcessResult r = RunProcess("/usr/bin/python3",
                                 {SourceDir() + "/tests/data/make_workbooks.py", dir_->path()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Book(const std::string& name) { return dir_->File(name); }
  static ProcessResult Generate(const std::string& file) {
    return RunProcess(TorvaneBin(), {"--start-hdr=" + file});
  }

  static TempDir* dir_;
};
TempDir* DatHdrTest::dir_ = nullptr;

TEST_F(DatHdrTest, GeneratesHeadersFromTheProtocolWorkbook) {
  ProcessResult r = Generate(Book("protocol.xlsx"));
  ASSERT_EQ(r.status, 0) << r.err;
  // Numeric and shared-string cells alike; 40/44 and 140 match their codes;
  // 1 and 01 are two addresses; the title row, the text address "x1" and the
  // code 99 add nothing; the G prefix is three characters, not bytes.
  EXPECT_EQ(r.out,
            "[kzb:1]\n"
            "res40 = l1_gls_ll:2,l1_glgs_wd:2A\n"
            "res41 = :1-\n"
            "res42 = \n"
            "res43 = l1_yx_ztw:1,l1_bj_ztw:1\n"
            "res44 = l1_gls_ll:2\n"
            "res45 = \n"
            "res46 = \n"
            "res47 = \n"
            "\n"
            "[kzb:01]\n"
            "res40 = l01_ll:2\n"
            "res41 = \n"
            "res42 = \n"
            "res43 = \n"
            "res44 = \n"
            "res45 = \n"
            "res46 = \n"
            "res47 = \n"
            "\n"
            "[kzb:2]\n"
            "res40 = \n"
            "res41 = \n"
            "res42 = \n"
            "res43 = \n"
            "res44 = \n"
            "res45 = xhb1_pl:2a\n"
            "res46 = \n"
            "res47 = \n");
  EXPECT_EQ(r.err, "警告:工作表\"固定读回复\"第8行G列\"ab\"不足三个字符，已跳过该行\n");
}

TEST_F(DatHdrTest, ReadsInlineAndRichStringsAndSparseCells) {
  ProcessResult r = Generate(Book("handmade.xlsx"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "[kzb:7]\n"
            "res40 = l7_rich:2A\n"
            "res41 = l7_seq:1\n"
            "res42 = \n"
            "res43 = \n"
            "res44 = l7_rich:2A,l7_in:1.5\n"
            "res45 = \n"
            "res46 = \n"
            "res47 = \n");
  EXPECT_EQ(r.err, "");
}

TEST_F(DatHdrTest, WorkbookFailuresEndWithStatusOne) {
  struct Case {
    std::string file;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"nosheet.xlsx", "中没有工作表\"固定读回复\""},
      {"corrupt.xlsx", "读取xlsx文件失败:"},
      {"truncated.xlsx", "读取xlsx文件失败:"},
      {"missing.xlsx", "读取xlsx文件失败:"},
      {"bomb.xlsx", "读取xlsx文件失败:xl/worksheets/sheet2.xml: 解压后"},
      {"liar.xlsx", "读取xlsx文件失败:xl/worksheets/sheet2.xml:"},
  };
  for (const Case& c : cases) {
    ProcessResult r = Generate(Book(c.file));
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_EQ(r.out, "") << c.file;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.file << ": " << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.file << ": one line: " << r.err;
  }
}

TEST_F(DatHdrTest, ReaderGivesStoredTextsByColumn) {
  XlsxWorkbook wb;
  ASSERT_EQ(wb.Open(Book("handmade.xlsx")), nullptr);
  EXPECT_EQ(wb.SheetNames(), (std::vector<std::string>{"Other", "固定读回复"}));
  std::vector<XlsxRow> rows;
  ASSERT_EQ(wb.ReadSheet("固定读回复", &rows), nullptr);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].r, 1u);
  EXPECT_EQ(rows[0].Text(3), "40/44");
  EXPECT_EQ(rows[0].Text(7), "abcl7_rich");  // runs joined, phonetic run left out
  EXPECT_EQ(rows[1].r, 3u);                  // row 2 is absent
  EXPECT_EQ(rows[1].cells.size(), 7u);       // columns A..G in order
  EXPECT_EQ(rows[1].Text(1), "1");
  EXPECT_EQ(rows[1].Text(7), "xyzl7_seq");
  EXPECT_TRUE(rows[1].Has(4));
  EXPECT_EQ(rows[2].r, 7u);
  EXPECT_FALSE(rows[2].Has(1));
  EXPECT_EQ(rows[2].Text(3), "44");  // text and CDATA pieces
  EXPECT_EQ(rows[2].Text(6), "1.5");
  EXPECT_EQ(rows[2].Text(7), "zzzl7_in");
  EXPECT_EQ(rows[3].r, 8u);  // no row number: follows the previous row
  EXPECT_EQ(rows[3].Text(3), "TRUE");
  EXPECT_EQ(rows[3].Text(6), "1-");  // a formula's cached text

  std::vector<XlsxRow> other;
  EXPECT_NE(wb.ReadSheet("Missing", &other), nullptr);
  ASSERT_EQ(wb.ReadSheet("Other", &other), nullptr);
  EXPECT_EQ(other.at(0).Text(7), "abcwrong_sheet");
}

TEST_F(DatHdrTest, ReaderBoundsWhatItInflates) {
  // The limit is checked against the directory before anything is read ...
  XlsxWorkbook wb;
  XlsxLimits small;
  small.max_entry_bytes = 1000;
  ASSERT_EQ(wb.Open(Book("protocol.xlsx"), small), nullptr);
  std::vector<XlsxRow> rows;
  ErrorRef err = wb.ReadSheet("固定读回复", &rows);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->message().find("超过上限1000字节"), std::string::npos) << err->message();
  // ... so is XML with more tags than the tree may take ...
  XlsxWorkbook tags;
  XlsxLimits few_tags;
  few_tags.max_xml_tags = 50;
  ASSERT_EQ(tags.Open(Book("protocol.xlsx"), few_tags), nullptr);
  err = tags.ReadSheet("固定读回复", &rows);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->message().find("超过上限50个"), std::string::npos) << err->message();
  // ... and an entry that inflates past its recorded size.
  XlsxWorkbook liar;
  ASSERT_EQ(liar.Open(Book("liar.xlsx")), nullptr);
  EXPECT_NE(liar.ReadSheet("固定读回复", &rows), nullptr);
  EXPECT_TRUE(rows.empty());
  // The same archive from memory reads like the file.
  std::string bytes = ReadFileText(Book("protocol.xlsx"));
  XlsxWorkbook mem;
  ASSERT_EQ(mem.OpenMemory({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}),
            nullptr);
  ASSERT_EQ(mem.ReadSheet("固定读回复", &rows), nullptr);
  EXPECT_EQ(rows.size(), 11u);
}

TEST(XlsxColumnNumber, Letters) {
  const std::vector<std::pair<std::string, uint32_t>> cases = {
      {"A", 1},       {"g", 7},   {"Z", 26},   {"AA", 27}, {"AZ", 52},
      {"XFD", 16384}, {"XFE", 0}, {"AAAA", 0}, {"", 0},    {"A1", 0}};
  for (const auto& [letters, n] : cases) EXPECT_EQ(XlsxColumnNumber(letters), n) << letters;
}

TEST(BuildDatHdrLists, WarnsAboutItemsThatDoNotDecode) {
  auto row = [](uint32_t r, std::vector<std::pair<uint32_t, std::string>> cells) {
    return XlsxRow{r, std::move(cells)};
  };
  std::vector<XlsxRow> rows = {
      row(1, {{2, "1"}, {3, "42"}, {6, ""}, {7, "abcname"}}),    // F empty
      row(2, {{2, "1"}, {3, "42"}, {6, "2"}}),                   // G missing
      row(3, {{2, "1"}, {3, "42"}, {6, "2"}, {7, "一二三名"}}),  // multibyte prefix
      row(4, {{2, "+1"}, {3, "42"}, {6, "2"}, {7, "abcplus"}}),  // "+1" is an address of its own
      row(5, {{2, "99999999999999999999"}, {3, "40"}, {6, "1"}, {7, "abcbig"}}),
  };
  std::vector<std::string> warnings;
  std::vector<DatHdrLists> lists = BuildDatHdrLists(rows, &warnings);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].addr, "1");
  EXPECT_EQ(lists[0].lists[2], (std::vector<std::string>{"name:", "名:2"}));
  EXPECT_EQ(lists[1].addr, "+1");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("第1行生成的数据项\"name:\"不符合数据项格式"), std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[1].find("第2行G列\"\"不足三个字符"), std::string::npos) << warnings[1];
}

}  // namespace
}  // namespace torvane
