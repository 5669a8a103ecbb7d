#include "rdoReader/dat_hdr.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "funcs/decode.h"

namespace torvane {

namespace {

constexpr uint32_t kColB = 2, kColC = 3, kColF = 6, kColG = 7;

// Text that reads as a decimal integer: an optional sign and digits, within
// the 64-bit range.
bool IsDecimalInteger(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// The text after its first `n` characters (UTF-8 code points); false when it
// has fewer.
bool DropChars(std::string_view s, int n, std::string_view* rest) {
  size_t i = 0;
  for (int k = 0; k < n; ++k) {
    if (i >= s.size()) return false;
    ++i;
    while (i < s.size() && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) ++i;
  }
  *rest = s.substr(i);
  return true;
}

void WriteText(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
}

}  // namespace

std::vector<DatHdrLists> BuildDatHdrLists(const std::vector<XlsxRow>& rows,
                                          std::vector<std::string>* warnings) {
  std::vector<DatHdrLists> out;
  for (const XlsxRow& row : rows) {
    const std::string& b = row.Text(kColB);
    if (!IsDecimalInteger(b)) continue;
    bool known = false;
    for (const DatHdrLists& l : out) known = known || l.addr == b;
    if (!known) out.push_back(DatHdrLists{b, {}});
  }

  for (const XlsxRow& row : rows) {
    const std::string& b = row.Text(kColB);
    DatHdrLists* lists = nullptr;
    for (DatHdrLists& l : out) {
      if (l.addr == b) lists = &l;
    }
    if (!lists) continue;
    // Codes 40..47 whose decimal digits stand anywhere in column C.
    const std::string& c = row.Text(kColC);
    std::vector<int> codes;
    for (int n = 0; n < 8; ++n) {
      if (c.find(std::to_string(40 + n)) != std::string::npos) codes.push_back(n);
    }
    if (codes.empty()) continue;

    const std::string& g = row.Text(kColG);
    std::string_view name;
    if (!DropChars(g, 3, &name)) {
      warnings->push_back(fmt::format("警告:工作表\"{}\"第{}行G列\"{}\"不足三个字符，已跳过该行",
                                      kDatHdrSheet, row.r, g));
      continue;
    }
    std::string item = fmt::format("{}:{}", name, row.Text(kColF));
    if (ParseDatHeader(item).err) {
      warnings->push_back(fmt::format("警告:工作表\"{}\"第{}行生成的数据项\"{}\"不符合数据项格式",
                                      kDatHdrSheet, row.r, item));
    }
    for (int n : codes) lists->lists[n].push_back(item);
  }
  return out;
}

std::string FormatDatHdrLists(const std::vector<DatHdrLists>& lists) {
  std::string out;
  for (size_t i = 0; i < lists.size(); ++i) {
    if (i > 0) out += '\n';
    out += fmt::format("[kzb:{}]\n", lists[i].addr);
    for (int n = 0; n < 8; ++n) {
      out += fmt::format("res{:02x} = {}\n", 0x40 + n, fmt::join(lists[i].lists[n], ","));
    }
  }
  return out;
}

int GenerateDatHdr(const std::string& xfile, std::FILE* out, std::FILE* err) {
  XlsxWorkbook wb;
  std::vector<XlsxRow> rows;
  ErrorRef e = wb.Open(xfile);
  if (!e && !wb.HasSheet(kDatHdrSheet)) {
    WriteText(err, fmt::format("工作簿{}中没有工作表\"{}\"\n", xfile, kDatHdrSheet));
    return 1;
  }
  if (!e) e = wb.ReadSheet(kDatHdrSheet, &rows);
  if (e) {
    WriteText(err, fmt::format("读取xlsx文件失败:{}\n", e));
    return 1;
  }
  std::vector<std::string> warnings;
  std::vector<DatHdrLists> lists = BuildDatHdrLists(rows, &warnings);
  for (const std::string& w : warnings) WriteText(err, w + "\n");
  WriteText(out, FormatDatHdrLists(lists));
  std::fflush(out);
  return 0;
}

void ParseDatHdr(const std::string& xfile) {
  int status = GenerateDatHdr(xfile, stdout, stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  if (status != 0) std::exit(status);
}

}  // namespace torvane
