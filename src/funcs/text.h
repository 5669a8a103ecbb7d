// Small text helpers shared by every module.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "platform/error.h"

namespace torvane {

using Bytes = std::vector<uint8_t>;

// Lower-case hexadecimal without separators: {0x0a, 0x0b} -> "0a0b".
std::string ToHex(std::span<const uint8_t> bytes);

// ASCII white space trimmed from both ends.
std::string_view TrimView(std::string_view s);
std::string Trim(std::string_view s);
// White space trimmed from both ends, the Unicode spaces too (U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, U+FEFF),
// so that values typed with a Chinese input method read like ASCII ones.
std::string_view TrimSpaceView(std::string_view s);
std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);

// Splits at every occurrence of `sep`; "a,,b" gives three pieces and "" one.
std::vector<std::string> Split(std::string_view s, char sep);

// Length of the well-formed UTF-8 sequence that starts at s[i]: 1 for ASCII,
// 2 to 4 for a multi-byte character, 0 when the bytes there are not one
// (stray continuation byte, overlong form, surrogate, above U+10FFFF,
// truncated sequence).
size_t Utf8SequenceLength(std::string_view s, size_t i);
// Whether all of `s` is well-formed UTF-8 (each sequence as above).
bool IsWellFormedUtf8(std::string_view s);

// A strict decimal integer of 32 bits: optional sign and digits, nothing
// else; none when malformed or out of range.
std::optional<int32_t> ParseDecimalInt32(std::string_view s);

// `s` with < > & " ' written as HTML character references.
std::string HtmlEscape(std::string_view s);

// Value of one hexadecimal digit (either case), -1 for any other character.
int HexDigitValue(char c);

bool StartsWith(std::string_view s, std::string_view prefix);
// The choice nearest to `word` by edit distance (ASCII case ignored), when it
// is near enough to be a typing mistake (at most a third of the word's
// length, at least 1, at most 3 edits); empty otherwise.
std::string NearestWord(std::string_view word, const std::vector<std::string>& choices);
bool EndsWith(std::string_view s, std::string_view suffix);

// Joins two path pieces the way the platform does, and cleans the result:
// JoinPath("data/", "pl.csv") == "data/pl.csv".
std::string JoinPath(std::string_view dir, std::string_view name);

// The plain default form of a value ("%v"): texts unchanged, numbers in
// decimal, errors by their message, lists in brackets separated by blanks.
template <typename T>
std::string ValueText(const T& v);

namespace detail {
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

template <typename T>
std::string ValueText(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, int8_t>) {
    return fmt::format("{}", static_cast<int>(v));
  } else if constexpr (detail::IsVector<T>::value) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      out += ValueText(e);
    }
    out += ']';
    return out;
  } else {
    return fmt::format("{}", v);
  }
}

// Operands separated by single blanks, as print-line calls join them.
template <typename... Args>
std::string JoinValues(const Args&... args) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : " "), out += ValueText(args), first = false), ...);
  return out;
}

}  // namespace torvane
