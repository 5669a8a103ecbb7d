// The mirror of the real-time table: where readings, drive states and
// settings go besides the table (Redis in master mode). The boilers write
// through this interface; the Redis writer implements it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "funcs/decode.h"

namespace torvane {

// A value as Redis stores it: texts as they are, integers in decimal, truth
// values "1" / "0".
class RedisValue {
 public:
  RedisValue(std::string_view s) : text_(s) {}
  RedisValue(const char* s) : text_(s) {}
  RedisValue(const std::string& s) : text_(s) {}
  RedisValue(int32_t v) : text_(std::to_string(v)) {}
  RedisValue(bool v) : text_(v ? "1" : "0") {}
  // A table value, or any other variant of these kinds (a decoded reading).
  template <typename... Ts>
  RedisValue(const std::variant<Ts...>& v)
      : text_(std::visit([](const auto& x) { return RedisValue(x).text_; }, v)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};
class RtdMirror {
 public:
  virtual ~RtdMirror() = default;
  // Every decoded value, stored for 60 seconds, as one batch.
  virtual void UpdateGlRtd(const DatMap& values) = 0;
  // One value stored for 60 seconds (drive states).
  virtual void SetEx60(std::string_view key, const RedisValue& value) = 0;
  // One value without expiry (limit and set frequencies).
  virtual void SetNoExpiry(std::string_view key, const RedisValue& value) = 0;
  // Implementations return at once: a caller never waits for the far end.
};

}  // namespace torvane
