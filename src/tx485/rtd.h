// The real-time data table: the latest value of everything the service knows
// about the boiler room, keyed by texts such as "l1_sb1_sdpl". Every HTTP
// client and the minute snapshots read it as one JSON object.
#pragma once

#include <initializer_list>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/mutex.h"

namespace torvane {

// The three kinds of value the table holds: a reading (signed 32-bit), a text
// (a marker such as "-X-", a time, raw bytes in hex) or a flag.
using RtdValue = std::variant<int32_t, std::string, bool>;

// Appends `s` to `out` as a JSON string literal: quotes, backslashes and
// control characters escaped, '<' '>' '&' and U+2028/U+2029 written as \u
// escapes, each byte of invalid UTF-8 replaced by \ufffd.
void AppendJsonString(std::string& out, std::string_view s);
// Appends one JSON object whose members are all texts, in the order given.
void AppendJsonTextObject(std::string& out,
                          std::initializer_list<std::pair<const char*, const std::string*>> fields);
// Appends the JSON form of one value (number, string, true/false).
void AppendJsonValue(std::string& out, const RtdValue& v);

class Rtd {
 public:
  Rtd() = default;
  Rtd(const Rtd&) = delete;
  Rtd& operator=(const Rtd&) = delete;

  // Stores `v` under `key`, replacing any earlier value (of any kind).
  Rtd& Set(std::string_view key, RtdValue v) EXCLUDES(lck);
  Rtd& Set(std::string_view key, int32_t v) { return Set(key, RtdValue(v)); }
  Rtd& Set(std::string_view key, bool v) { return Set(key, RtdValue(v)); }
  Rtd& Set(std::string_view key, std::string v) { return Set(key, RtdValue(std::move(v))); }
  Rtd& Set(std::string_view key, std::string_view v) { return Set(key, RtdValue(std::string(v))); }
  Rtd& Set(std::string_view key, const char* v) { return Set(key, RtdValue(std::string(v))); }
  // Any other variant of these kinds (a decoded reading, for one).
  template <typename... Ts>
  Rtd& Set(std::string_view key, const std::variant<Ts...>& v) {
    return Set(key, std::visit([](const auto& x) { return RtdValue(x); }, v));
  }

  // The shorthands: a reading, and one of the bus-link settings ("com",
  // "comReadTimeout"); settings and readings share the one table.
  template <typename V>
  Rtd& SetRtd(std::string_view key, V&& v) {
    return Set(key, std::forward<V>(v));
  }
  template <typename V>
  Rtd& SetConf(std::string_view key, V&& v) {
    return Set(key, std::forward<V>(v));
  }

  // The value under `key`; nullopt when the key was never written.
  std::optional<RtdValue> Get(std::string_view key) const EXCLUDES(lck);

  // The whole table as one compact JSON object with the keys in ascending
  // byte order ("{}" when empty). Should building the text fail, the
  // failure's message is returned instead.
  std::string StringJson() const;
  // The same text, built once per change of the table: readers between two
  // changes share one rendering. A write that stores the value a key
  // already has is no change.
  std::shared_ptr<const std::string> Json() const;

  size_t Size() const;

 private:
  struct Entry {
    RtdValue value;
    // `"key":value` ready to be copied into the object; built by the writer
    // outside the lock so that readers only concatenate.
    std::string json;
  };

  std::string JsonLocked() const REQUIRES_SHARED(lck);

  mutable SharedMutex lck;
  std::map<std::string, Entry, std::less<>> dats GUARDED_BY(lck);
  std::atomic<uint64_t> version_{0};  // counts changes; bumped under lck

  // The rendering of the table at version cacheVersion_; taken after lck or alone.
  mutable Mutex cacheMu_ ACQUIRED_AFTER(lck);
  mutable std::shared_ptr<const std::string> cache_ GUARDED_BY(cacheMu_);
  mutable uint64_t cacheVersion_ GUARDED_BY(cacheMu_) = 0;
};

// The one table of the process.
extern Rtd gl_rtds;

}  // namespace torvane
