// The on-disk queue of the MQTT link: every message to the broker is written
// here first and leaves only when the broker has acknowledged it, so nothing
// is lost while the broker cannot be reached, and a restart (a kill included)
// sends what was left, in order, with the original times.
//
// Files, in the queue's folder:
//   q-<16 digits>.seg  segments, appended in order; each record is
//                      "TVQ1", body length (u32 LE), CRC-32 of the body
//                      (u32 LE), body: class (u8), flags (u8), topic length
//                      (u16 LE), correlation length (u16 LE), topic,
//                      correlation data, payload
//   head               "<segment> <offset>": where the undelivered records
//                      begin (written now and then: after a restart the
//                      records since the last write are sent again)
//
// Damage: a record that does not read back whole (a byte changed on the
// disk) is skipped: reading goes on at the next intact record (its marker,
// a length that fits and the right CRC), and the stretch is counted
// (skipped()). Only bytes behind the last intact record of the last segment
// (a record torn by a crash) are cut off, at Open, and counted (torn()).
//
// Crashes: a kill at any instant loses at most the record being appended.
// Every change of the files leaves a pair (head, segments) that reads
// right: a rewritten segment is written in full under a temporary name and
// the head is saved for it before the rename puts it in place; the head
// names nothing that a rewrite or removal could make wrong. At worst some
// records already delivered are sent again.
//
// Size: the segments together stay within the limit. When a new record would
// pass it, the oldest segment that holds readings is rewritten without them
// (they are counted as dropped); drive states, events and command replies are
// never dropped, and a reading that finds nothing older to drop is dropped
// itself. A record longer than a reader takes back (kMaxBody) is refused by
// Push. Used by one thread only; the figures may be read from any.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "platform/error.h"

namespace torvane {

enum class MqttClass : uint8_t { kReading = 0, kDrive = 1, kEvent = 2, kReply = 3, kStatus = 4 };

struct MqttMessage {
  MqttClass cls = MqttClass::kReading;
  bool retain = false;
  std::string topic;
  std::string correlation;  // MQTT 5 correlation data of a command reply
  std::string payload;
};

class MqttDiskQueue {
 public:
  struct Pos {
    uint64_t seg = 0;
    int64_t off = 0;
    bool operator==(const Pos&) const = default;
  };

  // The longest record body a reader takes back.
  static constexpr uint32_t kMaxBody = 16u << 20;

  // `segmentBytes` 0: a sixteenth of the limit, between 4 KiB and 1 MiB.
  MqttDiskQueue(std::string dir, uint64_t limitBytes, uint64_t segmentBytes = 0);
  ~MqttDiskQueue();
  MqttDiskQueue(const MqttDiskQueue&) = delete;
  MqttDiskQueue& operator=(const MqttDiskQueue&) = delete;

  // Creates the folder or takes up what an earlier run left in it.
  ErrorRef Open();

  // Appends one message (not yet synced to the disk). A message that would
  // not read back (body over kMaxBody, topic or correlation data over 64 KiB)
  // is refused with an error and nothing is written.
  ErrorRef Push(const MqttMessage& m);
  // Writes the appended records and the head through to the disk.
  ErrorRef Sync();

  // The first undelivered record.
  Pos Head() const { return head_; }
  // The record at or after `*at` (a position from Head or from an earlier
  // Read); moves `*at` behind it. false: nothing more.
  bool Read(Pos* at, MqttMessage* out);
  // The first undelivered record (of class `cls`) has been delivered; the
  // next one begins at `next`.
  void Consume(const Pos& next, MqttClass cls);
  // Rewrites happened since a reader took its positions: they must start
  // again from Head.
  uint64_t generation() const { return generation_; }

  uint64_t messages() const { return messages_.load(); }
  uint64_t bytes() const { return bytes_.load(); }
  // Bytes of the records from the head on: what is not yet delivered, as
  // opposed to the files' size (bytes()). The queue's thread only.
  uint64_t BacklogBytes() const;
  uint64_t dropped() const { return dropped_.load(); }
  // Torn tails found at Open (bytes behind the last intact record).
  uint64_t torn() const { return torn_; }
  // Damaged stretches read past, up to the next intact record (at Open and
  // since).
  uint64_t skipped() const { return skipped_.load(); }

  // For crash tests: called before each step that changes the files, with
  // the step's name; a test ends the process there.
  void SetStepHook(std::function<void(const char*)> hook) { stepHook_ = std::move(hook); }

 private:
  struct Segment {
    int64_t end = 0;        // bytes of whole records
    uint64_t readings = 0;  // reading records in it (not yet delivered)
    uint64_t records = 0;   // undelivered records in it
  };
  std::string SegPath(uint64_t seq) const;
  // Scans a segment, counting the records at or after `from`; fills `seg`
  // (its end: behind the last intact record); returns the file's size.
  int64_t Scan(uint64_t seq, int64_t from, Segment* seg);
  // The first intact record at or after `off` that ends by `limit`: where it
  // begins (`*at`) and ends (`*next`). false: none.
  bool ReadNext(int fd, int64_t off, int64_t limit, MqttMessage* out, int64_t* at, int64_t* next);
  // A damaged stretch at `off` of segment `seq`: counted once.
  void NoteSkipped(uint64_t seq, int64_t off);
  void Step(const char* name) {
    if (stepHook_) stepHook_(name);
  }
  ErrorRef OpenTail(uint64_t seq);
  bool DropOldestReadings();
  void RemoveSegment(uint64_t seq);
  void CloseReader();
  // Writes `at` as the head, through to the disk. false: not saved.
  bool SaveHead(const Pos& at);
  void Recount();

  std::string dir_;
  uint64_t limit_;
  uint64_t segBytes_;
  std::map<uint64_t, Segment> segs_;
  Pos head_;
  Pos savedHead_{~uint64_t{0}, -1};
  uint64_t tailSeq_ = 0;
  int tailFd_ = -1;
  int readFd_ = -1;
  uint64_t readSeq_ = 0;
  uint64_t generation_ = 0;
  uint64_t torn_ = 0;
  std::set<std::pair<uint64_t, int64_t>> skippedAt_;
  std::function<void(const char*)> stepHook_;
  bool dirty_ = false;
  bool newFiles_ = false;
  std::atomic<uint64_t> messages_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> skipped_{0};
};

}  // namespace torvane
