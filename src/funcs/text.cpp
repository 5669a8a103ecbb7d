/*
 * Stateless string helpers that work on bytes, with UTF-8 handled where character boundaries
 * matter. Utf8SequenceLength is the base of that part: the Unicode trim reaches it through
 * LeadingSpace, while validation and cutting step through the text by the length it returns, 0
 * meaning malformed. Case mapping and the word matcher treat only ASCII letters specially. The
 * trims that return a view point into the caller's buffer, which must outlive the result.
 */
#include "funcs/text.h"

#include <algorithm>
#include <filesystem>

#include "funcs/limits.h"

namespace torvane {

std::string ToHex(std::span<const uint8_t> bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // The byte is unsigned, so the shift gives 0 to 15 and stays inside the table: 0xc5 appends
    // 'c', then '5'.
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

static bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string Trim(std::string_view s) {
  return std::string(TrimView(s));
}

namespace {

bool IsUnicodeSpace(uint32_t cp) {
  return cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
}

// Length of the white space (ASCII or Unicode) at the start of `s`, 0 if none.
size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (IsSpace(s[0])) return 1;
  size_t n = Utf8SequenceLength(s, 0);
  // Malformed bytes (0) and other ASCII characters (1) both end the trim here.
  if (n < 2) return 0;
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i])); };
  // Rebuilds the code point from its payload bits: E3 80 80 gives 0x3000. Four-byte sequences get
  // 0, which is no space, because the listed spaces all encode in two or three bytes.
  uint32_t cp = n == 2   ? (b(0) & 0x1F) << 6 | (b(1) & 0x3F)
                : n == 3 ? (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)
                         : 0;
  return IsUnicodeSpace(cp) ? n : 0;
}

// Length of the white space at the end of `s`, 0 if none.
size_t TrailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (IsSpace(s.back())) return 1;
  for (size_t n = 2; n <= 3 && n <= s.size(); ++n) {
    // The match must fill the whole tail; a blank followed by a letter yields 1, not n, and is
    // left alone.
    if (LeadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpaceView(std::string_view s) {
  for (size_t n; (n = LeadingSpace(s)) > 0;) s.remove_prefix(n);
  for (size_t n; (n = TrailingSpace(s)) > 0;) s.remove_suffix(n);
  return s;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte characters lie outside A to Z, so UTF-8 text passes through intact,
  // whatever the locale.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // When the text ends in the separator, start equals the size and substr gives an empty last
      // piece: "a," becomes "a" and "".
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Requires i < s.size(), since the lead byte is read before any length check.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto cont = [](unsigned char c) { return (c & 0xc0) == 0x80; };
  const size_t left = s.size() - i;
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  // Lead bytes 0xc0 and 0xc1 could only start overlong forms, so they fall through to 0, as do
  // stray continuation bytes.
  if (c >= 0xc2 && c <= 0xdf) return left >= 2 && cont(b(1)) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (left < 3) return 0;
    // The second byte's range narrows for two leads: after 0xe0 a lower value would be overlong,
    // after 0xed a higher one would encode a surrogate.
    const unsigned char lo = c == 0xe0 ? 0xa0 : 0x80;
    const unsigned char hi = c == 0xed ? 0x9f : 0xbf;
    return b(1) >= lo && b(1) <= hi && cont(b(2)) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (left < 4) return 0;
    // Likewise, 0xf0 needs at least 0x90 to reach U+10000, and 0xf4 at most 0x8f to stay within
    // U+10FFFF.
    const unsigned char lo = c == 0xf0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xf4 ? 0x8f : 0xbf;
    return b(1) >= lo && b(1) <= hi && cont(b(2)) && cont(b(3)) ? 4 : 0;
  }
  return 0;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsWellFormedUtf8(std::string_view s) {
  for (size_t i = 0, n = 0; i < s.size(); i += n) {
    n = Utf8SequenceLength(s, i);
    // Returning here also keeps the loop from standing still on a zero step. Empty text counts as
    // well-formed.
    if (n == 0) return false;
  }
  return true;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first, or the unsigned subtraction would wrap.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  // This path skips the stripping below, so a name such as "a/" keeps its separator.
  if (dir.empty()) return std::filesystem::path(name).lexically_normal().string();
  std::string joined =
      (std::filesystem::path(dir) / std::filesystem::path(name)).lexically_normal().string();
  // "a/." normalises to "a/"; drop a trailing separator as the platform join does.
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

}  // namespace torvane

namespace torvane {

std::optional<int32_t> ParseDecimalInt32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Checked after each digit, so v cannot overflow 64 bits however long the input is; leading
    // zeros remain harmless.
    if (v > int64_t{1} << 32) return std::nullopt;
  }
  // Negating in 64 bits lets -2147483648 through, although its magnitude does not fit in int32_t.
  if (neg) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

}  // namespace torvane

namespace torvane {

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A single pass over the input, so the '&' of an inserted reference is not escaped again.
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The limit counts bytes of kept text; the suffix with the original size comes on top. Six bytes
// holding two three-byte characters, cut at 4, keep only the first character.
std::string CutText(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t end = 0;
  for (size_t n = 0; end < max; end += n) {
    n = Utf8SequenceLength(s, end);
    // A malformed byte counts as one, so the loop still advances.
    if (n == 0) n = 1;
    if (end + n > max) break;
  }
  return std::string(s.substr(0, end)) + "…(" + std::to_string(s.size()) + " 字节)";
}

}  // namespace torvane

namespace torvane {

std::string NearestWord(std::string_view word, const std::vector<std::string>& choices) {
  const std::string w = ToLowerAscii(word);
  size_t best = std::string::npos;
  std::string out;
  for (const std::string& c : choices) {
    const std::string v = ToLowerAscii(c);
    // Levenshtein distance, one row at a time.
    std::vector<size_t> row(v.size() + 1);
    for (size_t j = 0; j <= v.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= w.size(); ++i) {
      // diag holds the previous row's value at j - 1, which row[j - 1] no longer has once
      // overwritten.
      size_t diag = row[0];
      row[0] = i;
      for (size_t j = 1; j <= v.size(); ++j) {
        const size_t up = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (w[i - 1] == v[j - 1] ? 0 : 1)});
        diag = up;
      }
    }
    // The strict comparison keeps the earliest of equally near choices.
    if (row[v.size()] < best) {
      best = row[v.size()];
      out = c;
    }
  }
  // Lengths are in bytes: 5 allows 1 edit, 7 allows 2, and 12 is capped at 3.
  const size_t allowed = std::clamp<size_t>(w.size() / 3, 1, 3);
  // A distance of 0, a match apart from ASCII case, also gives an empty result; with no choices,
  // best stays npos and fails the first test.
  return best <= allowed && best > 0 ? out : std::string();
}

}  // namespace torvane
