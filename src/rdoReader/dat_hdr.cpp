#include "rdoReader/dat_hdr.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

namespace torvane {

namespace {

constexpr uint32_t kColB = 2, kColC = 3, kColF = 6, kColG = 7;
// Bytes of a cell text quoted in a warning.
constexpr size_t kQuoteBytes = 40;
// Bytes of a fixed-read reply: no item can be longer.
constexpr int kReplyBytes = 23;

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

// The name rule of the decoding grammar: [a-zA-Z0-9_]+.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// F: the length [1-9]+ of 1 to 23 bytes and an optional type [a-zA-Z-].
bool IsLengthAndType(std::string_view f) {
  size_t i = 0;
  int length = 0;
  while (i < f.size() && f[i] >= '1' && f[i] <= '9' && length <= kReplyBytes) {
    length = length * 10 + (f[i] - '0');
    ++i;
  }
  if (i == 0 || length > kReplyBytes) return false;
  if (i == f.size()) return true;
  char t = f[i];
  bool letter = (t >= 'a' && t <= 'z') || (t >= 'A' && t <= 'Z') || t == '-';
  return letter && i + 1 == f.size();
}

// The beginning of a cell text as quoted in a warning: at most kQuoteBytes
// bytes, cut at a character boundary, control characters escaped so that
// the warning stays one line.
std::string Quote(std::string_view s) {
  std::string_view head = s;
  bool cut = false;
  if (head.size() > kQuoteBytes) {
    size_t n = kQuoteBytes;
    while (n > 0 && (static_cast<uint8_t>(head[n]) & 0xC0) == 0x80) --n;
    head = head.substr(0, n);
    cut = true;
  }
  std::string out;
  for (char c : head) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (static_cast<uint8_t>(c) < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(c));
    } else {
      out += c;
    }
  }
  if (cut) out += "...";
  return out;
}

// The codes 40..47 whose decimal digits stand anywhere in `c`, as bits.
uint8_t CodesIn(std::string_view c) {
  uint8_t codes = 0;
  for (size_t i = 0; i + 1 < c.size(); ++i) {
    if (c[i] == '4' && c[i + 1] >= '0' && c[i + 1] <= '7') codes |= 1u << (c[i + 1] - '0');
  }
  return codes;
}

void WriteText(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
}

}  // namespace

std::vector<std::string> DatHdrLists::List(int n) const {
  std::vector<std::string> list;
  for (const auto& [item, codes] : items) {
    if (codes & (1u << n)) list.push_back(item);
  }
  return list;
}

std::vector<DatHdrLists> BuildDatHdrLists(const std::vector<XlsxRow>& rows,
                                          const std::function<void(std::string)>& warn) {
  // Cells that share a string give the same text object: what is found out
  // about a text is kept by its address and never worked out twice.
  std::vector<DatHdrLists> out;
  std::unordered_map<const std::string*, int> addr_of_text;  // -1: not an address
  std::unordered_map<std::string_view, int> addr_index;      // views of the rows' texts
  std::vector<int> row_addr(rows.size(), -1);
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string& b = rows[i].Text(kColB);
    auto [it, fresh] = addr_of_text.try_emplace(&b, -1);
    if (fresh && IsDecimalInteger(b)) {
      auto [known, added] = addr_index.try_emplace(b, static_cast<int>(out.size()));
      if (added) out.push_back(DatHdrLists{b, {}});
      it->second = known->second;
    }
    row_addr[i] = it->second;
  }

  std::unordered_map<const std::string*, uint8_t> codes_of_text;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (row_addr[i] < 0) continue;
    const XlsxRow& row = rows[i];
    const std::string& c = row.Text(kColC);
    auto [cit, fresh] = codes_of_text.try_emplace(&c, 0);
    if (fresh) cit->second = CodesIn(c);
    const uint8_t codes = cit->second;
    if (codes == 0) continue;

    auto skip = [&](std::string_view reason) {
      if (warn) warn(fmt::format("警告:工作表\"{}\"第{}行已跳过：{}", kDatHdrSheet, row.r, reason));
    };
    const std::string& g = row.Text(kColG);
    const std::string& f = row.Text(kColF);
    std::string_view name;
    if (!DropChars(g, 3, &name) || name.empty()) {
      skip(fmt::format("G列\"{}\"去掉前三个字符后没有名称", Quote(g)));
      continue;
    }
    if (name.size() > kMaxDatHdrNameBytes) {
      skip(fmt::format("名称\"{}\"长{}字节，超过{}字节", Quote(name), name.size(),
                       kMaxDatHdrNameBytes));
      continue;
    }
    bool valid = true;
    for (char ch : name) valid = valid && IsNameChar(ch);
    if (!valid) {
      skip(fmt::format("名称\"{}\"不是有效的数据项名称（只能由字母、数字和下划线组成）",
                       Quote(name)));
      continue;
    }
    if (!IsLengthAndType(f)) {
      skip(fmt::format("F列\"{}\"不是有效的字节数和类型（1到23字节，可带一个类型字母或\"-\"）",
                       Quote(f)));
      continue;
    }
    out[row_addr[i]].items.emplace_back(fmt::format("{}:{}", name, f), codes);
  }
  return out;
}

bool WriteDatHdrLists(const std::vector<DatHdrLists>& lists,
                      const std::function<bool(std::string_view)>& sink) {
  for (size_t i = 0; i < lists.size(); ++i) {
    if (i > 0 && !sink("\n")) return false;
    if (!sink(fmt::format("[kzb:{}]\n", lists[i].addr))) return false;
    for (int n = 0; n < 8; ++n) {
      if (!sink(fmt::format("res{:02x} = ", 0x40 + n))) return false;
      bool first = true;
      for (const auto& [item, codes] : lists[i].items) {
        if (!(codes & (1u << n))) continue;
        if (!first && !sink(",")) return false;
        if (!sink(item)) return false;
        first = false;
      }
      if (!sink("\n")) return false;
    }
  }
  return true;
}

std::string FormatDatHdrLists(const std::vector<DatHdrLists>& lists) {
  std::string out;
  WriteDatHdrLists(lists, [&](std::string_view s) {
    out += s;
    return true;
  });
  return out;
}

int GenerateDatHdr(const std::string& xfile, std::FILE* out, std::FILE* err) {
  std::vector<DatHdrLists> lists;
  {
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
    lists = BuildDatHdrLists(rows, [&](std::string w) { WriteText(err, w + "\n"); });
  }
  int write_errno = 0;
  bool written = WriteDatHdrLists(lists, [&](std::string_view s) {
    if (std::fwrite(s.data(), 1, s.size(), out) == s.size()) return true;
    write_errno = errno;
    return false;
  });
  if (written && std::fflush(out) != 0) {
    written = false;
    write_errno = errno;
  }
  if (written && std::ferror(out)) written = false;
  if (!written) {
    WriteText(err, fmt::format("写出数据解析配置项失败:{}\n",
                               write_errno ? std::strerror(write_errno) : "write error"));
    std::fflush(err);
    return 1;
  }
  return 0;
}

void ParseDatHdr(const std::string& xfile) {
  int status = GenerateDatHdr(xfile, stdout, stderr);
  std::fflush(stderr);
  if (status != 0) std::exit(status);
  std::fflush(stdout);
}

}  // namespace torvane
