#include "config/ini_file.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "funcs/text.h"
#include "platform/file_io.h"

namespace torvane {

std::optional<int64_t> ParseAutoBaseInt(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
    if (s.empty()) return std::nullopt;
  } else if (s[0] == '0') {
    base = 8;
  }
  uint64_t value = 0;
  for (char c : s) {
    int d = HexDigitValue(c);
    if (d < 0) return std::nullopt;
    if (d >= base) return std::nullopt;
    if (value > (std::numeric_limits<uint64_t>::max() - d) / base) return std::nullopt;
    value = value * base + d;
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (value > limit) return std::nullopt;
  if (negative) return value == limit ? std::numeric_limits<int64_t>::min() : -int64_t(value);
  return static_cast<int64_t>(value);
}

namespace {

// A line as quoted in a message: its first kMaxQuotedLine bytes at most, cut
// before a UTF-8 sequence that would not fit whole.
std::string_view QuotedLine(std::string_view line) {
  if (line.size() <= kMaxQuotedLine) return line;
  size_t cut = kMaxQuotedLine;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return line.substr(0, cut);
}

std::string Unquote(std::string_view v) {
  if (v.size() >= 2 &&
      ((v.front() == '"' && v.back() == '"') || (v.front() == '`' && v.back() == '`'))) {
    return std::string(v.substr(1, v.size() - 2));
  }
  return std::string(v);
}

}  // namespace

ErrorRef IniFile::LoadText(std::string_view text, std::string_view source_name) {
  if (text.find('\0') != std::string_view::npos) {
    // Notepad's "Unicode" is UTF-16: every other byte of Latin text is NUL.
    const bool utf16 = StartsWith(text, "\xFF\xFE") || StartsWith(text, "\xFE\xFF") ||
                       (text.size() >= 4 && (text[1] == '\0' || text[0] == '\0'));
    return MakeError(fmt::format("{}: not a text file (NUL byte){}", source_name,
                                 utf16 ? "：文件是UTF-16编码，请另存为UTF-8编码" : ""));
  }
  if (StartsWith(text, "\xEF\xBB\xBF")) text.remove_prefix(3);

  struct Entry {
    std::string section, key, value;
    size_t line;
  };
  std::vector<Entry> entries;
  std::vector<std::string> seen_sections;
  std::vector<Note> notes;
  std::map<std::string, size_t> headerLine;                        // first header of each section
  std::map<std::pair<std::string, std::string>, size_t> keyLine;  // first line of each key
  std::string section;
  size_t line_no = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimView(text.substr(start, end - start));
    start = end + 1;
    ++line_no;
    // A file saved in a legacy code page (GBK "ANSI") reads as other
    // characters: a full-width blank turns into bytes that are no blank, and
    // a formula or a name silently changes. Such a file is refused.
    for (size_t i = 0; i < line.size();) {
      const size_t n = Utf8SequenceLength(line, i);
      if (n == 0) {
        // The line itself is not quoted: its bytes would garble the console.
        return MakeError(fmt::format("{}: line {}: 不是UTF-8编码（第{}字节），请将文件另存为UTF-8编码",
                                     source_name, line_no, i + 1));
      }
      i += n;
    }
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) {
        return MakeError(fmt::format("{}: line {}: unclosed section header: {}", source_name,
                                     line_no, QuotedLine(line)));
      }
      section = ToLowerAscii(TrimView(line.substr(1, close - 1)));
      seen_sections.push_back(section);
      if (auto [it, fresh] = headerLine.emplace(section, line_no); !fresh) {
        notes.push_back({std::string(source_name), line_no, section, "",
                         fmt::format("节[{}]重复（第{}行已有）：两节的键合并，重复的键以后者为准",
                                     section, it->second)});
      }
      continue;
    }
    size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) {
      return MakeError(fmt::format("{}: line {}: no \"=\" or \":\" after the key: {}", source_name,
                                   line_no, QuotedLine(line)));
    }
    std::string key = ToLowerAscii(TrimView(line.substr(0, sep)));
    if (key.empty()) {
      return MakeError(
          fmt::format("{}: line {}: empty key name: {}", source_name, line_no, QuotedLine(line)));
    }
    if (auto [it, fresh] = keyLine.emplace(std::make_pair(section, key), line_no); !fresh) {
      notes.push_back({std::string(source_name), line_no, section, key,
                       fmt::format("键{}重复（第{}行已有），此处的值覆盖它", key, it->second)});
    }
    const std::string_view raw = TrimView(line.substr(sep + 1));
    std::string value = Unquote(raw);
    if (value.size() == raw.size()) {
      // A comment after a value is read as part of it: "7 ; seven" is no
      // integer, and a label or address silently changes.
      for (size_t i = 1; i < raw.size(); ++i) {
        if ((raw[i] != ';' && raw[i] != '#') || (raw[i - 1] != ' ' && raw[i - 1] != '\t')) continue;
        notes.push_back({std::string(source_name), line_no, section, key,
                         fmt::format("值\"{}\"中的\"{}\"不是注释：注释只能单独成一行（以;或#开头），"
                                     "行尾的注释是值的一部分；请把它移到单独一行，值写作\"{}\"",
                                     QuotedLine(raw), QuotedLine(raw.substr(i)),
                                     TrimView(raw.substr(0, i)))});
        break;
      }
    }
    entries.push_back({section, key, std::move(value), line_no});
  }
  notes_.insert(notes_.end(), notes.begin(), notes.end());

  for (const auto& name : seen_sections) {
    Section& s = sections_[name];
    if (s.header == 0) s.header = headerLine[name];
  }
  for (auto& e : entries) {
    Section& s = sections_[e.section];
    s.lines[e.key] = e.line;
    auto [it, inserted] = s.values.insert_or_assign(e.key, std::move(e.value));
    if (inserted) s.order.push_back(e.key);
  }
  return nullptr;
}

ErrorRef IniFile::LoadFile(const std::string& path) {
  auto fail = [&](std::string_view why) { return MakeError(fmt::format("{}: {}", path, why)); };
  auto check = [&](const platform::FileStat& st) -> ErrorRef {
    if (st.kind != platform::FileKind::kRegular) return fail("not a regular file");
    if (static_cast<uint64_t>(st.size) > kMaxIniFileBytes) return fail("larger than 4 MiB");
    return nullptr;
  };
  // Looked at before it is opened, so that a FIFO or a device is never opened
  // (an open could block or act on the device), and again through the
  // descriptor, in case the path changed in between.
  platform::FileStat st;
  if (!platform::StatPath(path, &st)) return fail(std::strerror(errno));
  if (ErrorRef e = check(st)) return e;
  int fd = platform::OpenRead(path);
  if (fd < 0) return fail(std::strerror(errno));
  std::string text;
  ErrorRef err;
  if (!platform::StatFd(fd, &st)) {
    err = fail(std::strerror(errno));
  } else {
    err = check(st);
  }
  // Read one byte past the limit, so that a file that grew since is refused too.
  while (!err && text.size() <= kMaxIniFileBytes) {
    char buf[1 << 16];
    std::ptrdiff_t n = platform::ReadFd(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = fail(std::strerror(errno));
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  platform::CloseFd(fd);
  if (!err && text.size() > kMaxIniFileBytes) err = fail("larger than 4 MiB");
  if (err) return err;
  return LoadText(text, path);
}

bool IniFile::HasSection(std::string_view section) const {
  return sections_.count(ToLowerAscii(section)) > 0;
}

bool IniFile::HasKey(std::string_view section, std::string_view key) const {
  auto it = sections_.find(ToLowerAscii(section));
  return it != sections_.end() && it->second.values.count(ToLowerAscii(key)) > 0;
}

std::string IniFile::Get(std::string_view section, std::string_view key) const {
  auto it = sections_.find(ToLowerAscii(section));
  if (it == sections_.end()) return "";
  auto kv = it->second.values.find(ToLowerAscii(key));
  return kv == it->second.values.end() ? "" : kv->second;
}

size_t IniFile::Line(std::string_view section, std::string_view key) const {
  auto it = sections_.find(ToLowerAscii(section));
  if (it == sections_.end()) return 0;
  if (key.empty()) return it->second.header;
  auto kv = it->second.lines.find(ToLowerAscii(key));
  return kv == it->second.lines.end() ? 0 : kv->second;
}

std::optional<int64_t> IniFile::GetInt(std::string_view section, std::string_view key) const {
  return ParseAutoBaseInt(Get(section, key));
}

std::vector<std::string> IniFile::Keys(std::string_view section) const {
  auto it = sections_.find(ToLowerAscii(section));
  if (it == sections_.end()) return {};
  return it->second.order;
}

std::vector<std::string> IniFile::Sections() const {
  std::vector<std::string> out;
  for (const auto& [name, section] : sections_) out.push_back(name);
  return out;
}

}  // namespace torvane
