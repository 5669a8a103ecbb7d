// What the master learns of each board's fixed-read replies and holds it to.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "funcs/crc.h"
#include "funcs/frames.h"
#include "funcs/tx_errors.h"
#include "tx485/reply_check.h"

namespace torvane {
namespace {

// A 23-byte reply of board 1 to `code`: as a CRC board sends it (byte 1 the
// code, the CRC at the end) or as a plain one (neither).
Bytes Reply(uint8_t code, bool crc, bool fc) {
  Bytes r(kFixReadReplyLen, 0);
  r[0] = 1;
  for (size_t i = 1; i < r.size(); ++i) r[i] = static_cast<uint8_t>(0x10 + i);
  if (fc) r[1] = code;
  if (crc) SetCrc16(r);
  return r;
}

// Runs `steps` through one learner, one reply each: 'g' a CRC board's good
// reply, 'p' a plain board's, 'd' a data bit flipped, 'c' the CRC damaged,
// 'l' a late reply to the code before, 'r' a CRC but not the code, 'f' the
// code but no CRC: the error of each reply, as a string of
// '.' (accepted), 'C' (ErrTxCrc), 'F' (ErrTxFc); and the log lines.
std::string Feed(const std::string& steps, ReplyCheckMode mode, std::vector<std::string>* notes) {
  ReplyLearner learner;
  std::string out;
  uint8_t code = 0x40;
  for (char k : steps) {
    Bytes r;
    switch (k) {
      case 'g': r = Reply(code, true, true); break;
      case 'p': r = Reply(code, false, false); break;
      case 'd': r = Reply(code, true, true); r[7] ^= 0x04; break;
      case 'c': r = Reply(code, true, true); r[22] ^= 0x80; break;
      case 'l': r = Reply(static_cast<uint8_t>(code == 0x40 ? 0x47 : code - 1), true, true); break;
      case 'r': r = Reply(code, true, false); break;
      case 'f': r = Reply(code, false, true); break;
      default: ADD_FAILURE() << k;
    }
    std::string change;
    ErrorRef err = learner.Judge(r, code, mode, &change);
    out += err == nullptr ? '.' : err == ErrTxCrc ? 'C' : err == ErrTxFc ? 'F' : '?';
    if (!change.empty() && notes) notes->push_back(change);
    code = static_cast<uint8_t>(code == 0x47 ? 0x40 : code + 1);
  }
  return out;
}

std::string Repeat(char c, int n) { return std::string(static_cast<size_t>(n), c); }

TEST(ReplyCheck, LearnsAndHoldsEachBoardToWhatItSends) {
  struct Case {
    const char* name;
    std::string steps;
    ReplyCheckMode mode;
    std::string want;
  };
  const std::vector<Case> cases = {
      // A plain board is judged as before: nothing learned, nothing refused.
      {"plain board", Repeat('p', 100), ReplyCheckMode::kAuto, Repeat('.', 100)},
      // Damage before the board is learned passes (nothing is expected yet);
      // after 8 good replies in a row every kind of damage is refused.
      {"learned, then damage", Repeat('g', 8) + "dclg", ReplyCheckMode::kAuto,
       Repeat('.', 8) + "CCF."},
      {"a broken run does not learn the CRC", Repeat('g', 7) + "d" + Repeat('g', 7) + "d",
       ReplyCheckMode::kAuto, Repeat('.', 16)},
      // Each trait is learned on its own.
      {"CRC only", Repeat('r', 8) + "rlc", ReplyCheckMode::kAuto, Repeat('.', 8) + "..C"},
      {"code only", Repeat('f', 8) + "flp", ReplyCheckMode::kAuto, Repeat('.', 8) + ".FF"},
      // New firmware without the checks: refused until a run of 32 lacks them.
      {"unlearned after 32 plain", Repeat('g', 8) + Repeat('p', 33), ReplyCheckMode::kAuto,
       Repeat('.', 8) + Repeat('C', 32) + "."},
      // Pinned: held from the first reply, or never.
      {"pinned crc+fc", "pdlg", ReplyCheckMode::kCrcFc, "CCF."},
      {"pinned crc", "plr", ReplyCheckMode::kCrc, "C.."},
      {"pinned fc", "pcl", ReplyCheckMode::kFc, "F.F"},
      {"pinned none", Repeat('g', 8) + "dcl", ReplyCheckMode::kNone, Repeat('.', 11)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Feed(c.steps, c.mode, nullptr), c.want) << c.name;
  }
}

TEST(ReplyCheck, LearningChangesAreSaidOnce) {
  std::vector<std::string> notes;
  Feed(Repeat('g', 20) + Repeat('p', 40) + Repeat('p', 20), ReplyCheckMode::kAuto, &notes);
  EXPECT_EQ(notes, (std::vector<std::string>{"learned crc, learned fc", "unlearned crc, unlearned fc"}));
}

TEST(ReplyCheck, FailuresAreCountedByKind) {
  ReplyLearner learner;
  std::string change;
  for (int i = 0; i < 8; ++i) learner.Judge(Reply(0x40, true, true), 0x40, ReplyCheckMode::kAuto, &change);
  EXPECT_TRUE(learner.CarriesCrc());
  EXPECT_TRUE(learner.RepeatsCode());
  Bytes bad = Reply(0x40, true, true);
  bad[3] ^= 1;
  learner.Judge(bad, 0x40, ReplyCheckMode::kAuto, &change);
  learner.Judge(Reply(0x41, true, true), 0x40, ReplyCheckMode::kAuto, &change);
  learner.Judge(Reply(0x42, true, true), 0x40, ReplyCheckMode::kAuto, &change);
  EXPECT_EQ(learner.crcFailures, 1u);
  EXPECT_EQ(learner.fcFailures, 2u);
}

TEST(ReplyCheck, SettingValues) {
  const std::vector<std::pair<std::string, ReplyCheckMode>> good = {
      {"auto", ReplyCheckMode::kAuto}, {" CRC ", ReplyCheckMode::kCrc},
      {"fc", ReplyCheckMode::kFc},     {"crc+fc", ReplyCheckMode::kCrcFc},
      {"FC+CRC", ReplyCheckMode::kCrcFc}, {"none", ReplyCheckMode::kNone}};
  for (const auto& [text, mode] : good) {
    ReplyCheckMode m = ReplyCheckMode::kNone;
    EXPECT_TRUE(ParseReplyCheckMode(text, &m)) << text;
    EXPECT_EQ(m, mode) << text;
  }
  for (const char* bad : {"", "yes", "crc fc", "crc+"}) {
    ReplyCheckMode m;
    EXPECT_FALSE(ParseReplyCheckMode(bad, &m)) << bad;
  }
}

}  // namespace
}  // namespace torvane
