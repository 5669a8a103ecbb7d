// Fixed-read replies to named values.
//
// A decoding header is a comma-separated list of items, one per value in the
// reply: an optional name and ":", the byte count, and an optional type
// letter ("l1_gls_ll:2", "2A", "1-"). Each piece is read by the first match,
// anywhere in the piece, of
//   (?:([a-zA-Z0-9_]+):)?([1-9]+)([a-zA-Z-]?)
// Items of one or two bytes are stored, "-" steps over its bytes, any other
// length steps over its bytes and stores nothing. Without a name the key is
// "d" and the item's offset as at least two hex digits (d05, d12).
//
// Two-byte fault reports of the board: FE EF (high byte first) reads as
// "-X-", FE EE as "-#-". They are only shown once an item name has reported
// more than txErrMaxTimes of them during the life of the process; before
// that, nothing is stored, so the table keeps the last good value.
//
// A header is parsed once into a DatHeader and reused for every reply;
// decoding from the text parses it and decodes with the parsed form.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace torvane {

class DebugLog;

// Texts the board's fault reports read as.
inline constexpr std::string_view kDatMarkX = "-X-";     // high byte FE, low byte EF
inline constexpr std::string_view kDatMarkHash = "-#-";  // high byte FE, low byte EE

// A decoded value: a signed 32-bit integer or one of the marker texts.
using DatValue = std::variant<int32_t, std::string>;
// Decoded values by name (a new map per decoded reply).
using DatMap = std::map<std::string, DatValue>;
// Fault-report counts by item name (never decreased).
using DatErrTimes = std::unordered_map<std::string, int64_t>;

// Process-wide fault-report counts, shared by every boiler (keyed by the
// item name alone). Used on the bus master's thread only; main-level code
// hands it to the decoding.
extern DatErrTimes gl_rtds_errtimes;

// The plain text of a value: the number in decimal or the marker text.
std::string DatValueText(const DatValue& v);

// One item of a parsed header.
struct DatItem {
  enum class Kind : uint8_t {
    kSkip,   // type letter "-": bytes stepped over, nothing stored
    kByte,   // one byte
    kWord,   // two bytes, maybe a fault report
    kOther,  // any other length: bytes stepped over, nothing stored
  };
  int index = 0;     // position of the piece in the header, from 0 (messages count from 1)
  std::string text;  // the trimmed piece
  std::string name;  // given name, or "d%02x" of the offset
  uint64_t length = 0;
  char type = 0;        // the type letter, 0 when there is none
  uint64_t offset = 0;  // byte offset of the item in the reply
  Kind kind = Kind::kOther;
  bool is_signed = true;    // no letter, "i" or "I"
  bool high_first = false;  // upper-case letter: first byte is the high byte
};

// A header parsed once. `err` is the format failure of the first piece that
// does not match ("第%d数据项格式错误:%s"); a header with a failure never
// decodes.
struct DatHeader {
  std::vector<DatItem> items;
  uint64_t size = 0;  // bytes the header describes (offset after the last item)
  ErrorRef err;
};

DatHeader ParseDatHeader(std::string_view datHeader);

// Decodes `res` by `hdr` into `out` (cleared first). On failure `out` is left
// empty and no fault-report count changes: either the header's format failure,
// or "第%d数据项超出回复长度%d:%s" for a one- or two-byte item that reaches
// past the end of the reply (the header does not fit the reply).
// Fault reports are counted in `errtimes` and shown past `txErrMaxTimes`.
// With a `debug` log that is enabled, the reply and each item are written to
// it (null: no debug lines).
ErrorRef DecodeDat(std::span<const uint8_t> res, const DatHeader& hdr, DatMap& out,
                   DatErrTimes& errtimes, int64_t txErrMaxTimes, DebugLog* debug = nullptr);
// Parses `datHeader` and decodes with it.
ErrorRef DecodeDat(std::span<const uint8_t> res, std::string_view datHeader, DatMap& out,
                   DatErrTimes& errtimes, int64_t txErrMaxTimes, DebugLog* debug = nullptr);

// Correction formula: `args` split at ","; each piece is an operator ("+",
// "-", "*", "/") and an operand read by parseInt, applied left to right to
// `x` in signed 32-bit arithmetic that wraps around; division truncates
// toward zero. A piece with any other first character (a blank, or an empty
// piece) and a division by 0 leave the running value unchanged.
int32_t calc(int32_t x, std::string_view args);

// Integer text: trimmed (of Unicode spaces too); "0x1f" or "1fH" hexadecimal of at most 32 bits
// (taken as signed, wider gives -1); otherwise signed decimal clamped to the
// 32-bit range. Empty or malformed text gives 0.
int32_t parseInt(std::string_view str);

}  // namespace torvane
