/*
 * Keeps a table of keyed values and renders it as one JSON object. A write formats its own
 * "key":value fragment before taking the writer lock, so rendering only joins stored fragments in
 * map order. Writes that alter a fragment raise a version counter, and the shared rendering is
 * reused while its version still matches. The escaping helpers at the top also serve callers that
 * build JSON outside the table.
 */
#include "tx485/rtd.h"

#include <array>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "funcs/text.h"

namespace torvane {

Rtd gl_rtds;

namespace {

// Bytes that go into a JSON string unchanged: printable ASCII except the
// quote, the backslash and the three HTML characters.
constexpr std::array<bool, 256> kPlain = [] {
  // Bytes from 0x80 up stay false, which sends them to the UTF-8 check.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

void AppendU4(std::string& out, unsigned cp) {
  char buf[6] = {
      '\\',          'u', kHex[(cp >> 12) & 0xf], kHex[(cp >> 8) & 0xf], kHex[(cp >> 4) & 0xf],
      kHex[cp & 0xf]};
  out.append(buf, sizeof buf);
}

std::string EntryJson(std::string_view key, const RtdValue& v) {
  std::string json;
  // Two quotes and the colon leave 13 bytes, enough for the longest number, -2147483648 (11).
  json.reserve(key.size() + 16);
  AppendJsonString(json, key);
  json += ':';
  AppendJsonValue(json, v);
  return json;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    size_t run = i;
    while (run < n && kPlain[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      // Without this, a string ending in plain bytes would be read past its end below.
      if (i == n) break;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          AppendU4(out, c);
          break;  // other controls and < > &
      }
      ++i;
      continue;
    }
    const size_t len = Utf8SequenceLength(s, i);
    if (len == 0) {
      // Only one byte is skipped, so a valid sequence starting at the next byte is still found.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (len == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      // The last byte's low bit picks the code point: a8 gives 2028, a9 gives 2029.
      AppendU4(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  out += '"';
}

void AppendJsonTextObject(std::string& out,
                          std::initializer_list<std::pair<const char*, const std::string*>> fields) {
  char sep = '{';
  for (const auto& [name, v] : fields) {
    out += sep;
    sep = ',';
    out += '"';
    // Names are written unescaped, so they must need no escaping; the text pointers must not be
    // null.
    out += name;
    out += "\":";
    AppendJsonString(out, *v);
  }
  // `sep` is still '{' only when there were no fields.
  out += sep == '{' ? "{}" : "}";
}

void AppendJsonValue(std::string& out, const RtdValue& v) {
  if (const auto* i = std::get_if<int32_t>(&v)) {
    fmt::format_to(std::back_inserter(out), "{}", *i);
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    AppendJsonString(out, *s);
  } else {
    out += std::get<bool>(v) ? "true" : "false";
  }
}

Rtd& Rtd::Set(std::string_view key, RtdValue v) {
  // Everything that allocates or formats happens before the lock is taken;
  // under it the entry is only swapped in.
  std::string json = EntryJson(key, v);
  Entry entry{std::move(v), std::move(json)};
  {
    WriterLock lock(lck);
    auto it = dats.find(key);
    if (it != dats.end()) {
      // Comparing fragments also catches a change of kind: 5 and "5" differ by their quotes.
      if (it->second.json != entry.json) version_.fetch_add(1, std::memory_order_release);
      std::swap(it->second, entry);
    } else {
      dats.emplace(std::string(key), std::move(entry));  // a new key: rare
      version_.fetch_add(1, std::memory_order_release);
    }
  }
  // `entry` (the replaced value, if any) is freed after the lock is gone.
  return *this;
}

std::optional<RtdValue> Rtd::Get(std::string_view key) const {
  ReaderLock lock(lck);
  auto it = dats.find(key);
  if (it == dats.end()) return std::nullopt;
  return it->second.value;
}

std::string Rtd::JsonLocked() const {
  // Two braces plus one comma per entry, one more than needed, so the text never regrows.
  size_t total = 2 + dats.size();
  for (const auto& [key, entry] : dats) total += entry.json.size();
  std::string out;
  out.reserve(total);
  out += '{';
  bool first = true;
  for (const auto& [key, entry] : dats) {
    if (!first) out += ',';
    first = false;
    out += entry.json;
  }
  out += '}';
  return out;
}

std::shared_ptr<const std::string> Rtd::Json() const {
  const uint64_t now = version_.load(std::memory_order_acquire);
  {
    // Released before `lck` is taken below, because the lock order is `lck` first.
    MutexLock c(cacheMu_);
    if (cache_ && cacheVersion_ == now) return cache_;
  }
  std::shared_ptr<const std::string> built;
  uint64_t version = 0;
  try {
    ReaderLock lock(lck);
    // Read again under the lock: writers bump it while holding `lck`, so this number belongs
    // exactly to the text built here, while `now` may be older.
    version = version_.load(std::memory_order_acquire);
    built = std::make_shared<const std::string>(JsonLocked());
  } catch (const std::exception& e) {
    // The message is not cached, so the next call tries again.
    return std::make_shared<const std::string>(e.what());
  }
  MutexLock c(cacheMu_);
  // A slow reader that built version 7 must not replace a cached 8; it still returns its own text.
  if (!cache_ || cacheVersion_ < version) {
    cache_ = built;
    cacheVersion_ = version;
  }
  return built;
}

std::string Rtd::StringJson() const {
  try {
    // Renders afresh on each call and leaves the cache alone.
    ReaderLock lock(lck);
    return JsonLocked();
  } catch (const std::exception& e) {
    return e.what();
  }
}

size_t Rtd::Size() const {
  ReaderLock lock(lck);
  return dats.size();
}

}  // namespace torvane
