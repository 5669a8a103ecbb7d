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
            "res41 = \n"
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
  EXPECT_EQ(r.err,
            "警告:工作表\"固定读回复\"第7行已跳过：G列\"---\"去掉前三个字符后没有名称\n"
            "警告:工作表\"固定读回复\"第8行已跳过：G列\"ab\"去掉前三个字符后没有名称\n");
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
            "res44 = l7_rich:2A\n"
            "res45 = \n"
            "res46 = \n"
            "res47 = \n");
  EXPECT_EQ(r.err,
            "警告:工作表\"固定读回复\"第7行已跳过：F列\"1.5\"不是有效的字节数和类型（1到23字节，"
            "可带一个类型字母或\"-\"）\n");
}

// Nothing but valid items reaches the output: line breaks in G or F cannot
// forge a section or a key, and each skipped row gets one warning line.
TEST_F(DatHdrTest, SkipsRowsWithInvalidNamesOrLengths) {
  ProcessResult r = Generate(Book("hostile.xlsx"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "[kzb:1]\n"
            "res40 = ok_1:1," +
                std::string(64, 'n') +
                ":1\n"
                "res41 = ok_2:2a,ok_3:4-\n"
                "res42 = \n"
                "res43 = \n"
                "res44 = \n"
                "res45 = \n"
                "res46 = \n"
                "res47 = \n");
  const std::string row = "警告:工作表\"固定读回复\"第";
  const std::string bad_name = "不是有效的数据项名称（只能由字母、数字和下划线组成）\n";
  const std::string bad_f = "不是有效的字节数和类型（1到23字节，可带一个类型字母或\"-\"）\n";
  EXPECT_EQ(r.err, row + "1行已跳过：名称\"foo\\n[kzb:9]\\nres40 = evil:2\"" + bad_name +  //
                       row + "2行已跳过：F列\"2\\n[kzb:8]\"" + bad_f +                     //
                       row + "4行已跳过：G列\"abc\"去掉前三个字符后没有名称\n" +           //
                       row + "5行已跳过：名称\"sp ace\"" + bad_name +                      //
                       row + "6行已跳过：名称\"名字\"" + bad_name +                        //
                       row + "7行已跳过：名称\"" + std::string(40, 'n') +
                       "...\"长65字节，超过64字节\n" +                            //
                       row + "9行已跳过：F列\"0\"" + bad_f +                      //
                       row + "10行已跳过：F列\"24\"" + bad_f +                    //
                       row + "11行已跳过：F列\"2AB\"" + bad_f +                   //
                       row + "12行已跳过：F列\"1.5\"" + bad_f +                   //
                       row + "13行已跳过：F列\"\"" + bad_f +                      //
                       row + "14行已跳过：F列\"99999999999999999999\"" + bad_f +  //
                       row + "17行已跳过：名称\"evil:2,x\"" + bad_name);
}

// Cells are read as they are shown: "00" pads, "0.0" and "0" round half
// away from zero, and the shown text is what is checked.
TEST_F(DatHdrTest, ReadsNumbersAsTheirFormatsShowThem) {
  ProcessResult r = Generate(Book("formats.xlsx"));
  ASSERT_EQ(r.status, 0) << r.err;
  // B 1 shown as 01 is the address 01 (C 40 shown as 40.0 still holds 40);
  // B 2 shown as 2.0 is no address; F 1.5 shown as 2 is a length of 2;
  // C 42.96 shown as 43.0 belongs to 43, not 42; F 2 shown as 2.0 is no
  // length.
  EXPECT_EQ(r.out,
            "[kzb:01]\n"
            "res40 = zero_padded:2\n"
            "res41 = rounded_length:2\n"
            "res42 = \nres43 = \nres44 = \nres45 = \nres46 = \nres47 = \n"
            "\n"
            "[kzb:1]\n"
            "res40 = \n"
            "res41 = plain_one:1\n"
            "res42 = \nres43 = \nres44 = \nres45 = \nres46 = \nres47 = \n"
            "\n"
            "[kzb:007]\n"
            "res40 = \nres41 = \nres42 = \n"
            "res43 = rounded_code:1\n"
            "res44 = \nres45 = \nres46 = \nres47 = \n");
  EXPECT_EQ(r.err,
            "警告:工作表\"固定读回复\"第5行已跳过：F列\"2.0\"不是有效的字节数和类型（1到23字节，"
            "可带一个类型字母或\"-\"）\n");
}

TEST(FormatXlsxNumber, DisplayedText) {
  struct Case {
    std::string stored;
    int int_digits, decimals;
    std::string shown;  // empty: not formatted
  } cases[] = {
      {"1", 2, 0, "01"},
      {"7", 3, 0, "007"},
      {"123", 2, 0, "123"},
      {"0", 2, 0, "00"},
      {"1.25", 1, 1, "1.3"},  // half away from zero, on the written decimals
      {"-1.25", 1, 1, "-1.3"},
      {"2.4500000000000002", 1, 1, "2.5"},
      {"9.96", 1, 1, "10.0"},
      {"99.5", 2, 0, "100"},
      {"0.5", 1, 0, "1"},
      {"-0.04", 1, 1, "0.0"},  // no minus sign on a zero
      {"1.0000000000000001E-2", 1, 2, "0.01"},
      {"1E+2", 3, 0, "100"},
      {"4.5E-1", 1, 0, "0"},
      {"2.5e0", 1, 0, "3"},
      {"1E-400", 1, 2, "0.00"},
      {"1E+19", 1, 0, "10000000000000000000"},
      {"1E+20", 1, 0, ""},  // beyond what is shown digit by digit
      {"1E+2147483648", 1, 0, ""},
      {"", 1, 0, ""},
      {"abc", 1, 0, ""},
      {"1.2.3", 1, 0, ""},
      {"1E", 1, 0, ""},
      {".5", 1, 1, "0.5"},
  };
  for (const Case& c : cases) {
    std::string out;
    bool ok = FormatXlsxNumber(c.stored, c.int_digits, c.decimals, &out);
    EXPECT_EQ(ok, !c.shown.empty()) << c.stored;
    if (ok) {
      EXPECT_EQ(out, c.shown) << c.stored;
    }
  }
}

// Rows that all refer to one 1 MiB shared string share its text: a 30 KB
// workbook stays a small job (time and memory: bench/dat_hdr_amplification_bench.py).
TEST_F(DatHdrTest, RowsShareTheTextOfOneSharedString) {
  XlsxWorkbook wb;
  ASSERT_EQ(wb.Open(Book("shared.xlsx")), nullptr);
  std::vector<XlsxRow> rows;
  ASSERT_EQ(wb.ReadSheet("固定读回复", &rows), nullptr);
  ASSERT_EQ(rows.size(), 2000u);
  const std::string* text = &rows[0].Text(2);
  EXPECT_EQ(text->size(), size_t{1} << 20);
  for (const XlsxRow& row : rows) {
    for (uint32_t col : {2u, 3u, 6u, 7u}) ASSERT_EQ(&row.Text(col), text) << row.r;
  }
}

// A failed write of the headers ends with a message and status 1.
TEST_F(DatHdrTest, FailedOutputEndsWithStatusOne) {
  for (const char* redirect : {">/dev/full", ">&-"}) {
    ProcessResult r =
        RunProcess("/bin/sh", {"-c", "exec \"$0\" --start-hdr=\"$1\" " + std::string(redirect),
                               TorvaneBin(), Book("protocol.xlsx")});
    EXPECT_EQ(r.status, 1) << redirect;
    EXPECT_NE(r.err.find("写出数据解析配置项失败:"), std::string::npos) << redirect << r.err;
  }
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
  // The limit is checked against the directory before anything is read
  // (the sheet's part or, when opening, the styles' part) ...
  XlsxWorkbook wb;
  XlsxLimits small;
  small.max_entry_bytes = 1000;
  std::vector<XlsxRow> rows;
  ErrorRef err = wb.Open(Book("protocol.xlsx"), small);
  if (!err) err = wb.ReadSheet("固定读回复", &rows);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->message().find("超过上限1000字节"), std::string::npos) << err->message();
  // ... so is XML with more tags than the tree may take ...
  XlsxWorkbook tags;
  XlsxLimits few_tags;
  few_tags.max_xml_tags = 50;
  err = tags.Open(Book("protocol.xlsx"), few_tags);
  if (!err) err = tags.ReadSheet("固定读回复", &rows);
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

TEST(BuildDatHdrLists, OneWarningPerSkippedRow) {
  auto row = [](uint32_t r, std::vector<XlsxCell> cells) { return XlsxRow{r, std::move(cells)}; };
  std::vector<XlsxRow> rows = {
      row(1, {{2, "1"}, {3, "42"}, {6, ""}, {7, "abcname"}}),       // F empty
      row(2, {{2, "1"}, {3, "42"}, {6, "2"}}),                      // G missing
      row(3, {{2, "1"}, {3, "42/43"}, {6, "2"}, {7, "一二三名"}}),  // multibyte prefix, name 名
      row(4, {{2, "1"}, {3, "4243"}, {6, "2"}, {7, "一二三ok"}}),
      row(5, {{2, "+1"}, {3, "42"}, {6, "2"}, {7, "abcplus"}}),  // "+1" is an address of its own
      row(6, {{2, "99999999999999999999"}, {3, "40"}, {6, "1"}, {7, "abcbig"}}),
      row(7, {{2, "1"}, {3, "none"}, {6, "x"}, {7, ""}}),  // no code: neither used nor warned
  };
  std::vector<std::string> warnings;
  std::vector<DatHdrLists> lists =
      BuildDatHdrLists(rows, [&](std::string w) { warnings.push_back(std::move(w)); });
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].addr, "1");
  EXPECT_EQ(lists[0].List(2), (std::vector<std::string>{"ok:2"}));
  EXPECT_EQ(lists[0].List(3), (std::vector<std::string>{"ok:2"}));
  EXPECT_EQ(lists[1].addr, "+1");
  EXPECT_EQ(lists[1].List(2), (std::vector<std::string>{"plus:2"}));
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_NE(warnings[0].find("第1行已跳过：F列\"\""), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("第2行已跳过：G列\"\""), std::string::npos) << warnings[1];
  EXPECT_NE(warnings[2].find("第3行已跳过：名称\"名\""), std::string::npos) << warnings[2];
}

}  // namespace
}  // namespace torvane
