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
// A record torn by a crash (short, or its CRC wrong) ends its segment: the
// last segment is cut back to the last whole record.
//
// Size: the segments together stay within the limit. When a new record would
// pass it, the oldest segment that holds readings is rewritten without them
// (they are counted as dropped); drive states, events and command replies are
// never dropped, and a reading that finds nothing older to drop is dropped
// itself. Used by one thread only; the figures may be read from any.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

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

  // `segmentBytes` 0: a sixteenth of the limit, between 4 KiB and 1 MiB.
  MqttDiskQueue(std::string dir, uint64_t limitBytes, uint64_t segmentBytes = 0);
  ~MqttDiskQueue();
  MqttDiskQueue(const MqttDiskQueue&) = delete;
  MqttDiskQueue& operator=(const MqttDiskQueue&) = delete;

  // Creates the folder or takes up what an earlier run left in it.
  ErrorRef Open();

  // Appends one message (not yet synced to the disk).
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
  uint64_t dropped() const { return dropped_.load(); }
  // Records found broken at Open (a torn tail).
  uint64_t torn() const { return torn_; }

 private:
  struct Segment {
    int64_t end = 0;        // bytes of whole records
    uint64_t readings = 0;  // reading records in it (not yet delivered)
    uint64_t records = 0;   // undelivered records in it
  };
  std::string SegPath(uint64_t seq) const;
  // Scans a segment from `from`; fills `seg`; returns the end of its whole records.
  int64_t Scan(uint64_t seq, int64_t from, Segment* seg);
  bool ReadRecord(int fd, int64_t off, MqttMessage* out, int64_t* next);
  ErrorRef OpenTail(uint64_t seq);
  bool DropOldestReadings();
  void RemoveSegment(uint64_t seq);
  void CloseReader();
  void SaveHead();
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
  bool dirty_ = false;
  std::atomic<uint64_t> messages_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace torvane
