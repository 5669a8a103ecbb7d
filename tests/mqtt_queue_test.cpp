// The MQTT link's on-disk queue: order, restarts, torn records, damaged
// bytes and heads, crashes and a full disk at any step, and room made by
// dropping the oldest readings only.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/file_io.h"
#include "support/test_util.h"
#include "updata/mqtt_queue.h"

namespace torvane {
namespace {

using testing::TempDir;

MqttMessage Msg(MqttClass cls, const std::string& payload) {
  return {cls, false, "t/" + std::to_string(static_cast<int>(cls)), "", payload};
}

// Reads every undelivered message from the head, consuming as it goes when asked.
std::vector<std::string> Drain(MqttDiskQueue& q, bool consume) {
  std::vector<std::string> out;
  MqttDiskQueue::Pos at = q.Head();
  MqttMessage m;
  while (q.Read(&at, &m)) {
    out.push_back(m.payload);
    if (consume) q.Consume(at, m.cls);
  }
  return out;
}

TEST(MqttDiskQueue, KeepsOrderAcrossRestartsAndForgetsOnlyWhatWasDelivered) {
  TempDir dir;
  {
    MqttDiskQueue q(dir.File("q"), 1 << 20, 4096);
    ASSERT_EQ(q.Open(), nullptr);
    for (int i = 0; i < 200; ++i) {
      MqttMessage m =
          Msg(i % 7 == 0 ? MqttClass::kDrive : MqttClass::kReading, "m" + std::to_string(i));
      if (i == 3) m.correlation = std::string("\0\x01id", 4);
      ASSERT_EQ(q.Push(m), nullptr);
    }
    EXPECT_EQ(q.messages(), 200u);
    // The first 150 are acknowledged: spread over several segments.
    MqttDiskQueue::Pos at = q.Head();
    MqttMessage m;
    for (int i = 0; i < 150; ++i) {
      ASSERT_TRUE(q.Read(&at, &m));
      EXPECT_EQ(m.payload, "m" + std::to_string(i));
      if (i == 3) {
        EXPECT_EQ(m.correlation, std::string("\0\x01id", 4));
      }
      q.Consume(at, m.cls);
    }
    ASSERT_EQ(q.Sync(), nullptr);
  }
  MqttDiskQueue q(dir.File("q"), 1 << 20, 4096);
  ASSERT_EQ(q.Open(), nullptr);
  EXPECT_EQ(q.messages(), 50u);
  std::vector<std::string> rest = Drain(q, true);
  ASSERT_EQ(rest.size(), 50u);
  EXPECT_EQ(rest.front(), "m150");
  EXPECT_EQ(rest.back(), "m199");
  EXPECT_EQ(q.messages(), 0u);
  // Delivered segments are gone: only the one being written stays.
  size_t segs = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.File("q"))) {
    segs += e.path().extension() == ".seg";
  }
  EXPECT_EQ(segs, 1u);
}

// A crash in the middle of a write leaves part of a record; bytes that are
// not a record at all (a damaged sector) read the same way.
TEST(MqttDiskQueue, TornTailIsCutOffAndAppendsGoOn) {
  for (const std::string& tail : {std::string("TVQ1\x40\x00\x00\x00", 8), std::string(30, 'x')}) {
    TempDir dir;
    {
      MqttDiskQueue q(dir.File("q"), 1 << 20);
      ASSERT_EQ(q.Open(), nullptr);
      for (int i = 0; i < 3; ++i)
        ASSERT_EQ(q.Push(Msg(MqttClass::kReading, "r" + std::to_string(i))), nullptr);
    }
    std::string seg;
    for (auto& e : std::filesystem::directory_iterator(dir.File("q"))) {
      if (e.path().extension() == ".seg") seg = e.path().string();
    }
    {
      std::ofstream f(seg, std::ios::app | std::ios::binary);
      f << tail;
    }
    MqttDiskQueue q(dir.File("q"), 1 << 20);
    ASSERT_EQ(q.Open(), nullptr);
    EXPECT_EQ(q.torn(), 1u);
    ASSERT_EQ(q.Push(Msg(MqttClass::kDrive, "d")), nullptr);
    EXPECT_EQ(Drain(q, false), (std::vector<std::string>{"r0", "r1", "r2", "d"}));
  }
}

TEST(MqttDiskQueue, WhenFullTheOldestReadingsGoNeverDriveStatesOrEvents) {
  TempDir dir;
  const uint64_t limit = 64 << 10;
  MqttDiskQueue q(dir.File("q"), limit, 4096);
  ASSERT_EQ(q.Open(), nullptr);
  const std::string pad(180, 'p');
  int drives = 0;
  for (int i = 0; i < 2000; ++i) {
    const bool drive = i % 50 == 0;
    drives += drive;
    ASSERT_EQ(q.Push(Msg(drive ? MqttClass::kDrive
                               : (i % 50 == 1 ? MqttClass::kEvent : MqttClass::kReading),
                         std::to_string(i) + pad)),
              nullptr);
    ASSERT_LE(q.bytes(), limit);
  }
  EXPECT_GT(q.dropped(), 1000u);
  std::vector<std::string> left = Drain(q, false);
  EXPECT_EQ(left.size() + q.dropped(), 2000u);
  // Every drive state and event is there, all in their order; the readings
  // left are the newest ones.
  std::vector<int> order, readings;
  int seenDrives = 0;
  for (const std::string& p : left) {
    const int i = std::stoi(p);
    order.push_back(i);
    if (i % 50 == 0) ++seenDrives;
    if (i % 50 > 1) readings.push_back(i);
  }
  EXPECT_EQ(seenDrives, drives);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  ASSERT_FALSE(readings.empty());
  EXPECT_EQ(readings.back(), 1999);
  size_t run = 0;
  for (int i = readings.front(); i < 2000; ++i) run += i % 50 > 1;
  EXPECT_EQ(run, readings.size()) << "the readings left are all of the newest ones";
}

// A queue full of drive states: a new reading has nothing older to push out
// and is dropped itself; drive states are still taken.
TEST(MqttDiskQueue, FullOfDriveStatesDropsTheNewReading) {
  TempDir dir;
  MqttDiskQueue q(dir.File("q"), 64 << 10, 4096);
  ASSERT_EQ(q.Open(), nullptr);
  const std::string pad(500, 'd');
  for (int i = 0; i < 140; ++i) ASSERT_EQ(q.Push(Msg(MqttClass::kDrive, pad)), nullptr);
  const uint64_t before = q.messages();
  ASSERT_EQ(q.Push(Msg(MqttClass::kReading, "r")), nullptr);
  EXPECT_EQ(q.dropped(), 1u);
  ASSERT_EQ(q.Push(Msg(MqttClass::kDrive, "d")), nullptr);
  EXPECT_EQ(q.messages(), before + 1);
}

std::vector<std::string> SegFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".seg") out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One changed byte in a record: the reader goes on at the next intact record
// and counts the stretch; intact records are never cut from the disk. Only a
// damaged last record of the last segment reads as a torn tail.
TEST(MqttDiskQueue, DamagedByteSkipsOneRecordOnly) {
  struct Case {
    const char* what;
    bool lastSeg;
    int record;   // of the segment's four
    size_t byte;  // in the record: 0 marker, 4 length, 8 CRC, 12.. body
  };
  const Case cases[] = {
      {"marker, first record, earlier segment", false, 0, 0},
      {"length, middle record, earlier segment", false, 1, 4},
      {"CRC, middle record, earlier segment", false, 2, 9},
      {"body, last record, earlier segment", false, 3, 20},
      {"length high byte, first record, last segment", true, 0, 7},
      {"body, middle record, last segment", true, 2, 14},
      {"marker, last record, last segment", true, 3, 1},
      {"CRC, last record, last segment", true, 3, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string payload(40, 'x');
    // Records of 12 + 6 + 3 + 4 + 40 = 65 bytes: four to a 260-byte segment.
    std::vector<std::string> all;
    {
      MqttDiskQueue q(dir.File("q"), 1 << 20, 260);
      ASSERT_EQ(q.Open(), nullptr);
      for (int i = 0; i < 8; ++i) {
        all.push_back(std::to_string(i) + payload.substr(0, 40 - std::to_string(i).size()));
        ASSERT_EQ(q.Push(Msg(MqttClass::kDrive, all.back())), nullptr);
      }
    }
    std::vector<std::string> segs = SegFiles(dir.File("q"));
    ASSERT_EQ(segs.size(), 2u);
    {
      std::fstream f(segs[c.lastSeg ? 1 : 0], std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(static_cast<std::streamoff>(65 * c.record + c.byte));
      const char b = static_cast<char>(f.get() ^ 0x5A);
      f.seekp(static_cast<std::streamoff>(65 * c.record + c.byte));
      f.put(b);
    }
    std::vector<std::string> want = all;
    want.erase(want.begin() + (c.lastSeg ? 4 : 0) + c.record);
    const bool tornTail = c.lastSeg && c.record == 3;
    for (int run = 0; run < 2; ++run) {  // the second run sees what the first left on the disk
      MqttDiskQueue q(dir.File("q"), 1 << 20, 260);
      ASSERT_EQ(q.Open(), nullptr);
      EXPECT_EQ(q.torn(), run == 0 && tornTail ? 1u : 0u);
      EXPECT_EQ(q.skipped(), tornTail ? 0u : 1u);
      EXPECT_EQ(q.messages(), want.size());
      EXPECT_EQ(Drain(q, false), want);
    }
    MqttDiskQueue q(dir.File("q"), 1 << 20, 260);
    ASSERT_EQ(q.Open(), nullptr);
    ASSERT_EQ(q.Push(Msg(MqttClass::kEvent, "after")), nullptr);
    want.push_back("after");
    EXPECT_EQ(Drain(q, true), want);
    EXPECT_EQ(q.messages(), 0u);
  }
}

// Nothing goes in that a reader would refuse to take back.
TEST(MqttDiskQueue, PushRefusesWhatCouldNotBeReadBack) {
  TempDir dir;
  MqttDiskQueue q(dir.File("q"), 64u << 20);
  ASSERT_EQ(q.Open(), nullptr);
  MqttMessage big = Msg(MqttClass::kReply, std::string(MqttDiskQueue::kMaxBody, 'b'));
  EXPECT_NE(q.Push(big), nullptr);
  MqttMessage longTopic = Msg(MqttClass::kEvent, "e");
  longTopic.topic.assign(70000, 't');
  EXPECT_NE(q.Push(longTopic), nullptr);
  EXPECT_EQ(q.messages(), 0u);
  EXPECT_EQ(q.bytes(), 0u);
  big.payload.resize(MqttDiskQueue::kMaxBody - 6 - big.topic.size());  // the largest that fits
  ASSERT_EQ(q.Push(big), nullptr);
  ASSERT_EQ(q.Push(Msg(MqttClass::kDrive, "d")), nullptr);
  MqttDiskQueue::Pos at = q.Head();
  MqttMessage m;
  ASSERT_TRUE(q.Read(&at, &m));
  EXPECT_EQ(m.payload.size(), big.payload.size());
  ASSERT_TRUE(q.Read(&at, &m));
  EXPECT_EQ(m.payload, "d");
}

// A segment that cannot be made (no inode or no space left) neither closes
// the queue nor loses what the current segment can still take; the push
// that finds no segment at all fails, is counted, and the next one, with
// room again, goes in.
TEST(MqttDiskQueue, FailedSegmentCreationIsTriedAgainAtTheNextPush) {
  TempDir dir;
  bool full = true;
  MqttDiskQueue q(dir.File("q"), 1 << 20, 200);
  q.SetStepHook([&](const char* step) {
    return full && (std::string(step) == "open.tail" || std::string(step) == "append.roll") ? ENOSPC
                                                                                            : 0;
  });
  ASSERT_EQ(q.Open(), nullptr);  // the folder is there; the first segment is not
  EXPECT_NE(q.Push(Msg(MqttClass::kEvent, "e0")), nullptr);
  EXPECT_EQ(q.lost(MqttClass::kEvent), 1u);
  EXPECT_TRUE(q.failing());
  full = false;
  ASSERT_EQ(q.Push(Msg(MqttClass::kEvent, "e1")), nullptr);
  EXPECT_FALSE(q.failing());
  // Full again while the segment fills: it grows past its size instead.
  full = true;
  for (int i = 2; i < 12; ++i) ASSERT_EQ(q.Push(Msg(MqttClass::kDrive, "d" + std::to_string(i))), nullptr);
  EXPECT_EQ(SegFiles(dir.File("q")).size(), 1u);
  full = false;
  ASSERT_EQ(q.Push(Msg(MqttClass::kReply, "r12")), nullptr);
  EXPECT_EQ(SegFiles(dir.File("q")).size(), 2u);
  std::vector<std::string> want{"e1"};
  for (int i = 2; i < 12; ++i) want.push_back("d" + std::to_string(i));
  want.push_back("r12");
  EXPECT_EQ(Drain(q, false), want);
  EXPECT_EQ(q.lost(MqttClass::kDrive) + q.lost(MqttClass::kReply), 0u);
}

// A disk that fills up long before the queue's limit: the oldest readings
// make room as for the limit, so drive states, events and replies go in as
// long as readings are there to go; after that what the disk does not take
// is counted, and the queue goes on once it has room.
TEST(MqttDiskQueue, FullDiskDropsTheOldestReadingsThenCountsWhatIsLost) {
  TempDir dir;
  // A disk of 40 KiB for the queue's folder: a write goes through while
  // what it writes fits (a rewrite: a whole segment at most).
  uint64_t disk = 40 << 10;
  const auto used = [&] {
    uint64_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.File("q"))) n += e.file_size();
    return n;
  };
  MqttDiskQueue q(dir.File("q"), 1 << 20, 2048);
  q.SetStepHook([&](const char* step) {
    const std::string s = step;
    const uint64_t needs = s == "append.write"                          ? 200
                           : s == "head.write"                          ? 64
                           : s == "drop.write" || s == "reserve.write" ? 2048
                                                                        : 0;
    return used() + needs > disk ? ENOSPC : 0;
  });
  ASSERT_EQ(q.Open(), nullptr);
  const std::string pad(120, '.');
  int kept = 0;
  for (int i = 0; i < 400; ++i) {
    const MqttClass c = i % 4 == 0 ? MqttClass::kEvent : i % 4 == 1 ? MqttClass::kDrive : MqttClass::kReading;
    ErrorRef err = q.Push(Msg(c, std::to_string(i) + pad));
    if (i % 10 == 9) q.Sync();  // as the link does, now and then
    if (c != MqttClass::kReading) {
      ASSERT_EQ(err, nullptr) << i << ": " << (err ? err->message() : "");
      ++kept;
    }
  }
  EXPECT_GT(q.dropped(), 0u);
  std::vector<std::string> left = Drain(q, false);
  int others = 0;
  for (const std::string& p : left) others += std::stoi(p) % 4 < 2;
  EXPECT_EQ(others, kept) << "every drive state and event is there";
  EXPECT_EQ(q.lost(MqttClass::kReading), 0u);
  // Nothing but drive states and events left: now the disk refuses them.
  for (int i = 0; i < 200; ++i) (void)q.Push(Msg(MqttClass::kEvent, "late" + pad));
  EXPECT_GT(q.lost(MqttClass::kEvent), 0u);
  EXPECT_TRUE(q.failing());
  EXPECT_EQ(q.lost(MqttClass::kDrive), 0u);
  disk = 1 << 20;  // room again
  ASSERT_EQ(q.Push(Msg(MqttClass::kDrive, "again")), nullptr);
  EXPECT_FALSE(q.failing());
  EXPECT_EQ(Drain(q, false).back(), "again");
}

// The head is a hint: a damaged one removes nothing and reading starts at
// the oldest segment; a good one (and one in the format before its check)
// is followed.
TEST(MqttDiskQueue, DamagedHeadRemovesNoSegment) {
  const auto fill = [](const std::string& qdir) {
    // Four records of 61 bytes to a 260-byte segment: q-1 holds 0..3, q-2 4..7, q-3 8..9.
    MqttDiskQueue q(qdir, 1 << 20, 260);
    EXPECT_EQ(q.Open(), nullptr);
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(q.Push(Msg(MqttClass::kEvent, std::to_string(i) + std::string(39, 'e'))), nullptr);
    }
  };
  struct Case {
    const char* what;
    std::function<std::string(const std::string& saved)> head;
    int first;     // the first record read
    bool damaged;
  };
  const Case cases[] = {
      {"as saved", [](const std::string& h) { return h; }, 0, false},
      {"segment changed, 1 to 3", [](const std::string& h) { return "3" + h.substr(1); }, 0, true},
      {"check changed", [](const std::string& h) { return h.substr(0, h.size() - 2) + "x\n"; }, 0, true},
      {"offset changed", [](const std::string& h) { return h.substr(0, 2) + "9" + h.substr(3); }, 0, true},
      {"not a head at all", [](const std::string&) { return std::string("\x01\x02garbage"); }, 0, true},
      {"earlier format, a segment on", [](const std::string&) { return std::string("2 0\n"); }, 4, false},
      {"earlier format, a record on", [](const std::string&) { return std::string("2 61\n"); }, 5, false},
      {"earlier format, inside a record", [](const std::string&) { return std::string("2 70\n"); }, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string qdir = dir.File("q");
    fill(qdir);
    std::string saved;
    {
      std::ifstream f(qdir + "/head", std::ios::binary);
      std::getline(f, saved);
      saved += "\n";
    }
    ASSERT_EQ(saved.substr(0, 4), "1 0 ");
    std::ofstream(qdir + "/head", std::ios::binary | std::ios::trunc) << c.head(saved);
    MqttDiskQueue q(qdir, 1 << 20, 260);
    ASSERT_EQ(q.Open(), nullptr);
    EXPECT_EQ(q.headDamaged(), c.damaged);
    EXPECT_EQ(q.skipped(), c.damaged ? 1u : 0u);
    EXPECT_EQ(SegFiles(qdir).size(), c.first >= 4 ? 2u : 3u);
    std::vector<std::string> got = Drain(q, false);
    ASSERT_EQ(got.size(), static_cast<size_t>(10 - c.first));
    EXPECT_EQ(std::stoi(got.front()), c.first);
  }
}

// The writer meets trouble at every step that changes the files, in appends,
// rolls to a new segment, rewrites that drop readings (in the head segment,
// with part of it delivered) and head saves; acknowledgements are settled
// with a command's refusal pushed in the middle of a settlement (a push that
// may rewrite the segment the settled positions lie in).
//  - killed there: reopened, the queue still holds every drive state, event
//    and reply that was appended and not delivered, in order; only the
//    record being appended may be missing (its half-written bytes cut off).
//    The same holds with one byte of `head` changed.
//  - the step fails for space (ENOSPC, a failed create included), once or
//    for several steps running: a push that the disk did not take returns
//    its error and is counted in lost(); nothing else is missing, and the
//    queue takes pushes again when the disk does.
enum class Trouble { kKill, kFullOnce, kFullForAWhile };

void KillOrFillAtEveryStep(Trouble trouble) {
  const auto cls = [](int i) {
    switch (i % 5) {
      case 0:
        return MqttClass::kDrive;
      case 1:
        return MqttClass::kEvent;
      case 2:
        return MqttClass::kReply;
      default:
        return MqttClass::kReading;
    }
  };
  const auto make = [](int i, MqttClass c) {
    MqttMessage m = Msg(c, std::to_string(i) + std::string(40, '.'));
    if (m.cls == MqttClass::kReply) m.correlation = "c" + std::to_string(i);
    return m;
  };
  const int kTotal = 90;
  const int span = trouble == Trouble::kFullForAWhile ? 6 : 1;
  int steps = 0;
  for (int k = 0;; ++k) {
    SCOPED_TRACE("trouble at step " + std::to_string(k));
    TempDir dir;
    const std::string qdir = dir.File("q");
    const std::string log = dir.File("log");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The writer: what it has done goes to `log` at once, unbuffered.
      const int lf = platform::OpenAppend(log);
      const auto note = [lf](const std::string& line) {
        const std::string l = line + "\n";
        (void)!platform::WriteFd(lf, l.data(), l.size());
      };
      MqttDiskQueue q(qdir, 3000, 600);
      if (q.Open() != nullptr) std::_Exit(2);
      int step = 0;
      q.SetStepHook([&](const char* name) {
        const int at = step++;
        if (at < k || at >= k + span) return 0;
        note(std::string("s ") + name);
        if (trouble == Trouble::kKill) std::_Exit(42);  // like kill -9: nothing flushed
        return ENOSPC;
      });
      int id = 0;
      uint64_t lost = 0;
      const auto push = [&](MqttClass c) {
        const int i = id++;
        if (q.Push(make(i, c)) != nullptr) {
          if (trouble == Trouble::kKill) std::_Exit(3);
          note("l " + std::to_string(i) + " " + std::to_string(static_cast<int>(c)));
          ++lost;
          return;
        }
        note("p " + std::to_string(i) + " " + std::to_string(static_cast<int>(c)));
      };
      MqttDiskQueue::Pos at = q.Head();
      for (int n = 0; n < kTotal; ++n) {
        push(cls(n));
        // The broker acknowledges now and then, three at a time; every
        // other time a refused command's reply is pushed while they are
        // being settled.
        if (n % 7 == 6) {
          struct Acked {
            MqttDiskQueue::Pos next;
            MqttClass cls;
            int id;
          };
          std::vector<Acked> acked;
          MqttMessage m;
          for (int a = 0; a < 3 && q.Read(&at, &m); ++a) acked.push_back({at, m.cls, std::stoi(m.payload)});
          for (size_t a = 0; a < acked.size(); ++a) {
            if (a == 1 && n % 14 == 13) push(MqttClass::kReply);
            if (!q.Consume(acked[a].next, acked[a].cls)) {
              at = q.Head();  // settled no further: sent again from the head
              break;
            }
            note("c " + std::to_string(acked[a].id));  // acknowledged
          }
        }
        if (n % 7 == 6 || n % 10 == 9) q.Sync();  // the head saved as the link does, now and then
      }
      uint64_t counted = 0;
      for (int c = 0; c <= static_cast<int>(MqttClass::kStatus); ++c) counted += q.lost(static_cast<MqttClass>(c));
      if (counted != lost) std::_Exit(4);
      // The disk has room again: the queue takes the next push.
      q.SetStepHook(nullptr);
      if (q.Push(make(id, MqttClass::kDrive)) != nullptr) std::_Exit(5);
      note("p " + std::to_string(id) + " 1");
      note("steps " + std::to_string(step));
      std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    std::map<int, MqttClass> pushed;
    std::set<int> consumed, lost;
    std::string crashStep;
    {
      std::ifstream f(log);
      std::string line;
      while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string kind, arg;
        int c = 0;
        in >> kind >> arg >> c;
        if (kind == "p") pushed[std::stoi(arg)] = static_cast<MqttClass>(c);
        if (kind == "l") lost.insert(std::stoi(arg));
        if (kind == "c") consumed.insert(std::stoi(arg));
        if (kind == "s") crashStep = arg;
        if (kind == "steps") steps = std::stoi(arg);
      }
    }
    if (trouble == Trouble::kKill) {
      if (WEXITSTATUS(status) == 0) break;  // k is past the last step
      ASSERT_EQ(WEXITSTATUS(status), 42);
    } else {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "4: lost pushes not counted; 5: the queue did not recover";
      if (crashStep.empty()) break;  // k is past the last step
    }
    if (crashStep == "append.write" && trouble == Trouble::kKill) {
      // The kill came in the middle of the write: half a record is there.
      std::vector<std::string> segs = SegFiles(qdir);
      ASSERT_FALSE(segs.empty());
      std::ofstream(segs.back(), std::ios::app | std::ios::binary)
          << std::string("TVQ1\x31\x00\x00\x00\x12\x34", 10);
    }
    const int attempted = std::max(pushed.empty() ? 0 : pushed.rbegin()->first,
                                   lost.empty() ? 0 : *lost.rbegin()) + 1;
    const auto check = [&](const std::string& where) {
      SCOPED_TRACE(where);
      MqttDiskQueue q(where, 3000, 600);
      ASSERT_EQ(q.Open(), nullptr);
      std::vector<int> got;
      MqttDiskQueue::Pos at = q.Head();
      MqttMessage m;
      while (q.Read(&at, &m)) {
        const int i = std::stoi(m.payload);
        EXPECT_LE(i, attempted) << "never pushed";
        EXPECT_FALSE(lost.contains(i)) << "a push that failed is there after all: " << i;
        if (auto p = pushed.find(i); p != pushed.end()) {
          const MqttMessage want = make(i, p->second);
          EXPECT_EQ(m.cls, want.cls);
          EXPECT_EQ(m.payload, want.payload);
          EXPECT_EQ(m.correlation, want.correlation);
        }
        got.push_back(i);
      }
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end()) &&
                  std::adjacent_find(got.begin(), got.end()) == got.end())
          << "out of order or twice";
      const std::set<int> have(got.begin(), got.end());
      for (const auto& [i, c] : pushed) {
        if (c != MqttClass::kReading && !consumed.contains(i)) {
          EXPECT_TRUE(have.contains(i)) << "lost: " << i << " (" << crashStep << ")";
        }
      }
      // Appends go on cleanly after the crash.
      ASSERT_EQ(q.Push(Msg(MqttClass::kDrive, "999")), nullptr);
      std::vector<std::string> rest = Drain(q, false);
      ASSERT_FALSE(rest.empty());
      EXPECT_EQ(rest.back(), "999");
    };
    if (trouble == Trouble::kKill) {
      // A copy with one byte of the head changed ("1 0" becomes "3 0").
      const std::string damaged = dir.File("damaged");
      std::filesystem::copy(qdir, damaged);
      if (std::filesystem::exists(damaged + "/head")) {
        std::fstream f(damaged + "/head", std::ios::in | std::ios::out | std::ios::binary);
        const char c = static_cast<char>(f.get());
        f.seekp(0);
        f.put(c >= '0' && c <= '9' ? static_cast<char>('0' + (c - '0' + 2) % 10) : 'x');
      }
      check(damaged);
    }
    check(qdir);
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(steps, 40) << "the scenario reaches appends, rolls, rewrites and head saves";
}

TEST(MqttDiskQueue, KillAtAnyStepLosesNothingAppended) {
  KillOrFillAtEveryStep(Trouble::kKill);
}

TEST(MqttDiskQueue, DiskFullAtAnyStepLosesOnlyWhatItCountsAndRecovers) {
  KillOrFillAtEveryStep(Trouble::kFullOnce);
  KillOrFillAtEveryStep(Trouble::kFullForAWhile);
}

}  // namespace
}  // namespace torvane
