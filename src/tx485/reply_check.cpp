/*
 * Judges a board's reply by two traits, a trailing CRC and a repeated function code, and remembers
 * which of them to demand. Judge measures both, settles the demand from the mode and the state
 * left by earlier replies, then feeds both to Observe before giving its verdict. Learning goes on
 * in the pinned modes too, and replies must come in order for the runs to count.
 */
#include "tx485/reply_check.h"

#include <cctype>

#include "funcs/crc.h"
#include "funcs/text.h"
#include "funcs/tx_errors.h"

namespace torvane {

bool ParseReplyCheckMode(std::string_view text, ReplyCheckMode* out) {
  std::string v(TrimSpaceView(text));
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (v == "auto") {
    *out = ReplyCheckMode::kAuto;
  } else if (v == "crc") {
    *out = ReplyCheckMode::kCrc;
  } else if (v == "fc") {
    *out = ReplyCheckMode::kFc;
  } else if (v == "crc+fc" || v == "fc+crc") {
    *out = ReplyCheckMode::kCrcFc;
  } else if (v == "none") {
    *out = ReplyCheckMode::kNone;
  } else {
    // `*out` is left as it was, so a default set by the caller survives bad text.
    return false;
  }
  return true;
}

std::string_view ReplyCheckModeName(ReplyCheckMode mode) {
  switch (mode) {
    case ReplyCheckMode::kAuto: return "auto";
    case ReplyCheckMode::kCrc: return "crc";
    case ReplyCheckMode::kFc: return "fc";
    case ReplyCheckMode::kCrcFc: return "crc+fc";
    case ReplyCheckMode::kNone: return "none";
  }
  return "auto";
}

bool ReplyCarriesCrc(std::span<const uint8_t> reply) {
  // With fewer than 2 bytes the unsigned subtraction below would wrap round.
  if (reply.size() < 3) return false;
  const size_t n = reply.size() - 2;
  const uint16_t crc = Crc16_rtu_A001(reply.first(n));
  // Low byte first: a CRC of 0x1234 must end the reply as 0x34, 0x12.
  return reply[n] == (crc & 0xFF) && reply[n + 1] == (crc >> 8);
}

bool ReplyRepeatsCode(std::span<const uint8_t> reply, uint8_t code) {
  return reply.size() > 1 && reply[1] == code;
}

bool ReplyLearner::Trait::Observe(bool has) {
  if (learned) {
    // One reply with the trait restarts the count: after 31 without it and one with it, unlearning
    // takes 32 more.
    lacked = has ? 0 : lacked + 1;
    if (lacked < kUnlearnRun) return false;
    learned = false;
    carried = lacked = 0;
    return true;
  }
  carried = has ? carried + 1 : 0;
  if (carried < kLearnRun) return false;
  learned = true;
  carried = lacked = 0;
  return true;
}

ErrorRef ReplyLearner::Judge(std::span<const uint8_t> reply, uint8_t code, ReplyCheckMode mode,
                             std::string* change) {
  const bool hasCrc = ReplyCarriesCrc(reply);
  const bool hasFc = ReplyRepeatsCode(reply, code);
  // Settled before Observe runs, so a change counts from the next reply: in kAuto the 32nd reply
  // in a row without a learned CRC still fails, the 33rd passes.
  const bool wantCrc = mode == ReplyCheckMode::kCrc || mode == ReplyCheckMode::kCrcFc ||
                       (mode == ReplyCheckMode::kAuto && crc_.learned);
  const bool wantFc = mode == ReplyCheckMode::kFc || mode == ReplyCheckMode::kCrcFc ||
                      (mode == ReplyCheckMode::kAuto && fc_.learned);
  std::string note;
  if (crc_.Observe(hasCrc)) note = crc_.learned ? "learned crc" : "unlearned crc";
  if (fc_.Observe(hasFc)) {
    if (!note.empty()) note += ", ";
    note += fc_.learned ? "learned fc" : "unlearned fc";
  }
  if (!note.empty()) *change = note;
  // A reply lacking both demanded traits counts as a CRC failure only.
  if (wantCrc && !hasCrc) {
    ++crcFailures;
    return ErrTxCrc;
  }
  if (wantFc && !hasFc) {
    ++fcFailures;
    return ErrTxFc;
  }
  return nullptr;
}

}  // namespace torvane
