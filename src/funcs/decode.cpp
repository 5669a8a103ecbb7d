/*
 * Turns a fixed-read reply into named integers or fault markers, and holds the integer arithmetic
 * for correcting such values. A header text is parsed into items with running byte offsets;
 * decoding then checks that the items it reads fit the reply before it stores or counts anything.
 * Fault-report counts live in a map the caller passes in and outlast a single reply, while the
 * output map is rebuilt on each call. calc reads its operands through parseInt, and both give a
 * number for malformed text instead of an error.
 */
#include "funcs/decode.h"

#include <re2/re2.h>

#include <limits>

#include <fmt/format.h>

#include "funcs/log_writers.h"
#include "funcs/text.h"

namespace torvane {

DatErrTimes gl_rtds_errtimes;

std::string DatValueText(const DatValue& v) {
  if (const int32_t* i = std::get_if<int32_t>(&v)) return fmt::format("{}", *i);
  return std::get<std::string>(v);
}

namespace {

// The item grammar. RE2 matches leftmost-first, so at the same start the
// form with a name wins (2:3 is item "2" of length 3).
const RE2& ItemPattern() {
  // Built on the first call and then reused, since compiling a pattern costs far more than
  // matching it. "2A" has no colon, so the name group stays empty and the captures are length "2"
  // and type "A".
  static const RE2 re("(?:([a-zA-Z0-9_]+):)?([1-9]+)([a-zA-Z-]?)");
  return re;
}

// A run of the digits 1-9 as a number; absurdly long runs saturate (such an
// item can never fit a reply anyway).
uint64_t LengthOf(std::string_view digits) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, because n * 10 + d could wrap round to a small length that
    // seems to fit.
    if (n > (kMax - d) / 10) return kMax;
    n = n * 10 + d;
  }
  return n;
}

uint64_t AddSat(uint64_t a, uint64_t b) {
  // An unsigned sum that wrapped is smaller than either operand. Saturating keeps a later item's
  // offset from wrapping back into the reply.
  uint64_t s = a + b;
  return s < a ? std::numeric_limits<uint64_t>::max() : s;
}

bool IsUpper(char c) {
  return c >= 'A' && c <= 'Z';
}

}  // namespace

DatHeader ParseDatHeader(std::string_view datHeader) {
  DatHeader hdr;
  uint64_t offset = 0;
  int index = 0;
  for (const std::string& raw : Split(datHeader, ',')) {
    DatItem item;
    item.index = index;
    item.text = Trim(raw);
    // These captures point into item.text, so they must be used before the item is moved into the
    // list below.
    re2::StringPiece name, len, type;
    if (!RE2::PartialMatch(item.text, ItemPattern(), &name, &len, &type)) {
      hdr.err = MakeError(fmt::format("第{}数据项格式错误:{}", index + 1, item.text));
      hdr.items.clear();
      return hdr;
    }
    item.length = LengthOf(std::string_view(len.data(), len.size()));
    item.type = type.empty() ? 0 : type[0];
    item.offset = offset;
    // The offset counts the bytes of all earlier items, skipped ones too: "2,1-,2" gives the keys
    // d00 and d03.
    item.name =
        name.empty() ? fmt::format("d{:02x}", offset) : std::string(name.data(), name.size());
    if (item.type == '-') {
      item.kind = DatItem::Kind::kSkip;
    } else if (item.length == 1) {
      item.kind = DatItem::Kind::kByte;
    } else if (item.length == 2) {
      item.kind = DatItem::Kind::kWord;
    } else {
      item.kind = DatItem::Kind::kOther;
    }
    // Any other letter reads as unsigned: byte FF is -1 for item "1" but 255 for "1b".
    item.is_signed = item.type == 0 || item.type == 'i' || item.type == 'I';
    item.high_first = IsUpper(item.type);
    offset = AddSat(offset, item.length);
    hdr.items.push_back(std::move(item));
    ++index;
  }
  hdr.size = offset;
  return hdr;
}

ErrorRef DecodeDat(std::span<const uint8_t> res, const DatHeader& hdr, DatMap& out,
                   DatErrTimes& errtimes, int64_t txErrMaxTimes, DebugLog* debugLog) {
  // Cleared before any return, so a failed call cannot leave values of an earlier reply behind.
  out.clear();
  const bool debug = debugLog != nullptr && debugLog->Enabled();
  if (debug) debugLog->Println(ToHex(res));
  if (hdr.err) return hdr.err;
  // The whole header must fit before anything is stored or counted, so a
  // failed reply leaves no trace.
  for (const DatItem& item : hdr.items) {
    // Items that store nothing are not checked, so a skip may reach past the end of the reply.
    if (item.kind != DatItem::Kind::kByte && item.kind != DatItem::Kind::kWord) continue;
    // The first test keeps the subtraction from going below zero, and subtracting avoids an
    // overflow in offset + length. A word at offset 22 of a 23-byte reply fails, as 2 > 1.
    if (item.offset >= res.size() || item.length > res.size() - item.offset) {
      return MakeError(
          fmt::format("第{}数据项超出回复长度{}:{}", item.index + 1, res.size(), item.text));
    }
  }

  for (const DatItem& item : hdr.items) {
    if (item.kind == DatItem::Kind::kSkip) continue;
    bool stored = false;
    uint32_t pattern = 0;
    if (item.kind == DatItem::Kind::kByte) {
      uint8_t b = res[item.offset];
      pattern = b;
      int32_t v = item.is_signed ? static_cast<int32_t>(static_cast<int8_t>(b)) : b;
      // When two items share a name, the later one in the header wins.
      out.insert_or_assign(item.name, v);
      stored = true;
    } else if (item.kind == DatItem::Kind::kWord) {
      uint8_t first = res[item.offset];
      uint8_t second = res[item.offset + 1];
      uint8_t hi = item.high_first ? first : second;
      uint8_t lo = item.high_first ? second : first;
      pattern = static_cast<uint32_t>(hi) << 8 | lo;
      // Compared after the bytes are put in order, so "2A" finds a fault in FE EF and "2" finds it
      // in EF FE.
      if (hi == 0xFE && (lo == 0xEF || lo == 0xEE)) {
        // A name not seen before starts at 0. Both kinds of fault add to the same count, and a
        // good value does not reset it.
        int64_t& count = errtimes[item.name];
        ++count;
        // With a limit of 3, the first three reports leave the name out of the map and the fourth
        // stores the marker.
        if (count > txErrMaxTimes) {
          out.insert_or_assign(item.name, std::string(lo == 0xEF ? kDatMarkX : kDatMarkHash));
          stored = true;
        }
      } else {
        int32_t v = item.is_signed ? static_cast<int32_t>(static_cast<int16_t>(pattern))
                                   : static_cast<int32_t>(pattern);
        out.insert_or_assign(item.name, v);
        stored = true;
      }
    }
    if (debug) {
      std::string value = "-";
      // The lookup cannot fail here: stored is set only after the name was put into the map.
      if (stored) value = DatValueText(out.find(item.name)->second);
      debugLog->Printf("第{}项 {:<16} {}:{}{} @{:02x} 0x{:x} {}", item.index + 1, item.text, item.name,
                       item.length, item.type ? std::string(1, item.type) : std::string(),
                       item.offset, pattern, value);
    }
  }
  return nullptr;
}

ErrorRef DecodeDat(std::span<const uint8_t> res, std::string_view datHeader, DatMap& out,
                   DatErrTimes& errtimes, int64_t txErrMaxTimes, DebugLog* debug) {
  // The parsed header is a temporary that lives until the call returns. A format failure travels
  // in its err and comes back from there.
  return DecodeDat(res, ParseDatHeader(datHeader), out, errtimes, txErrMaxTimes, debug);
}

int32_t calc(int32_t x, std::string_view args) {
  uint32_t v = static_cast<uint32_t>(x);  // unsigned arithmetic wraps around
  for (const std::string& piece : Split(args, ',')) {
    if (piece.empty()) continue;
    char op = piece[0];
    if (op != '+' && op != '-' && op != '*' && op != '/') continue;
    // The operand may carry its own sign or blanks, as parseInt handles both: "+-5" adds -5. For x
    // = 7, "*3,-1,/4" runs 21, 20, 5.
    int32_t operand = parseInt(std::string_view(piece).substr(1));
    uint32_t u = static_cast<uint32_t>(operand);
    switch (op) {
      case '+':
        v += u;
        break;
      case '-':
        v -= u;
        break;
      case '*':
        v *= u;
        break;
      case '/':
        if (operand == 0) break;  // no defined quotient: the value stays
        if (operand == -1) {
          v = 0u - v;  // INT32_MIN / -1 wraps to INT32_MIN
        } else {
          // Division, unlike the other operators, depends on the sign, so it goes back to signed:
          // -7 / 2 gives -3.
          v = static_cast<uint32_t>(static_cast<int32_t>(v) / operand);
        }
        break;
    }
  }
  return static_cast<int32_t>(v);
}

namespace {

// Unsigned hexadecimal digits; false when empty or not all hex digits.
// Values wider than 32 bits give 0xFFFFFFFF.
bool ParseHex32(std::string_view s, uint32_t* out) {
  if (s.empty()) return false;
  uint64_t n = 0;
  bool wide = false;
  for (char c : s) {
    int d = HexDigitValue(c);
    if (d < 0) return false;
    // After the value outgrows 32 bits only the digit check goes on, so n cannot overflow and a
    // bad character later in the text still fails.
    if (!wide) {
      n = n * 16 + static_cast<uint64_t>(d);
      if (n > 0xFFFFFFFFu) wide = true;
    }
  }
  *out = wide ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
  return true;
}

}  // namespace

int32_t parseInt(std::string_view str) {
  std::string_view s = TrimSpaceView(str);
  if (s.empty()) return 0;
  uint32_t u = 0;
  // Tested before the H suffix, so "0x1fH" is read as a prefixed number, fails on the H and gives
  // 0.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    return ParseHex32(s.substr(2), &u) ? static_cast<int32_t>(u) : 0;
  }
  // No sign is accepted in this form: "-1FH" gives 0, as does a lone "H".
  if (s.back() == 'H' || s.back() == 'h') {
    return ParseHex32(s.substr(0, s.size() - 1), &u) ? static_cast<int32_t>(u) : 0;
  }
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  // Magnitude, saturated just past the largest value either sign can take.
  constexpr uint64_t kCap = uint64_t{1} << 31;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    // Stops growing once past the cap, which leaves n far below the 64-bit limit, while the
    // remaining characters are still checked.
    if (n <= kCap) n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (negative) {
    // A magnitude of 2147483648 is valid here but does not fit int32_t before negation, so it
    // takes the minimum directly.
    return n >= kCap ? std::numeric_limits<int32_t>::min() : -static_cast<int32_t>(n);
  }
  return n >= kCap ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(n);
}

}  // namespace torvane
