// A crash-consistent on-disk queue of records in segment files: a record is
// written here first and leaves only when its receiver has taken it, so
// nothing is lost while the receiver cannot be reached, and a restart (a kill
// included) hands over what was left, in order. The MQTT link's queue
// (updata/mqtt_queue.h) and the notification channels' queues are made of it;
// each says what its records hold (Format): the first byte of a body is the
// record's class, and one class may be dropped to make room.
//
// Files, in the queue's folder:
//   q-<16 digits>.seg  segments, appended in order; each record is
//                      "TVQ1", body length (u32 LE), CRC-32 of the body
//                      (u32 LE), body: class (u8), then what the user of the
//                      queue puts there
//   head               "<segment> <offset> <check>": where the undelivered
//                      records begin (written now and then: after a restart
//                      the records since the last write are sent again);
//                      <check> is the CRC-32 (8 hex digits) of
//                      "<segment> <offset>". A head without it (as written
//                      before the check existed) is taken as it is.
//   reserve            a segment's size of zeros: room kept on the disk for
//                      the rewrite that drops readings when the disk is full
//
// Damage: a record that does not read back whole (a byte changed on the
// disk) is skipped: reading goes on at the next intact record (its marker,
// a length that fits and the right CRC), and the stretch is counted
// (skipped()). Only bytes behind the last intact record of the last segment
// (a record torn by a crash) are cut off, at Open, and counted (torn()).
//
// The head is a hint: segments before it are removed at Open only when its
// check holds. A damaged head (or one that names no record start) is counted
// (headDamaged(), skipped()) and reading starts at the oldest segment: what
// was delivered is sent again, nothing is lost.
//
// Crashes: a kill at any instant loses at most the record being appended.
// Every change of the files leaves a pair (head, segments) that reads
// right: a rewritten segment is written in full under a temporary name and
// the head is saved for it before the rename puts it in place; the head
// names nothing that a rewrite or removal could make wrong. At worst some
// records already delivered are sent again.
//
// Size: the segments together stay within the limit. When a new record would
// pass it, the oldest segment that holds records of the droppable class (the
// MQTT link's readings) is rewritten without them (they are counted as
// dropped); other classes are never dropped, and a droppable record that
// finds nothing older to drop is dropped itself; one of another class is
// written past the limit. A record longer than a reader takes back (kMaxBody) is refused by
// Push.
//
// A full disk: a write (or the creation of a segment) that fails makes room
// as the size limit does, dropping the oldest droppable records, and is tried again;
// the reserve is given up first, so that the rewrite has room (and an inode)
// on a disk that has none, and made again at a Sync once pushes succeed.
// A new segment that cannot be created leaves the current one in use (it
// grows past its size) and is tried again at the next push. A record that
// still cannot be written is counted by its class (lost()) and Push returns
// the error; the queue stays usable and takes the next push when the disk
// has room again. Used by one thread only; the figures may be read from any.
#pragma once

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace torvane {

class SegmentQueue {
 public:
  // What the records of one queue hold.
  struct Format {
    // The queue's name in its error texts ("MQTT 队列").
    std::string what;
    // Classes are 0 .. classes-1 (at most kMaxClasses); a body whose first
    // byte is another is damage.
    uint8_t classes = 1;
    // The class dropped to make room; -1: none.
    int droppable = -1;
    // The shortest body (class byte included).
    uint32_t minBody = 1;
    // A further check that a body reads back whole (null: none).
    std::function<bool(std::string_view body)> valid;
  };
  static constexpr size_t kMaxClasses = 8;

  struct Pos {
    uint64_t seg = 0;
    int64_t off = 0;
    uint64_t gen = 0;  // the layout (generation()) the position belongs to
    // The same place; the layout is not compared.
    bool operator==(const Pos& o) const { return seg == o.seg && off == o.off; }
  };

  // The longest record body a reader takes back.
  static constexpr uint32_t kMaxBody = 16u << 20;

  // `segmentBytes` 0: a sixteenth of the limit, between 4 KiB and 1 MiB.
  SegmentQueue(Format format, std::string dir, uint64_t limitBytes, uint64_t segmentBytes = 0);
  ~SegmentQueue();
  SegmentQueue(const SegmentQueue&) = delete;
  SegmentQueue& operator=(const SegmentQueue&) = delete;

  // Creates the folder or takes up what an earlier run left in it.
  ErrorRef Open();

  // Appends one record (not yet synced to the disk). A body that would not
  // read back (over kMaxBody, shorter than the format's least, a class out
  // of range) is refused with an error and nothing is written. A record the
  // disk does not take is counted in lost() and the error returned.
  ErrorRef Push(std::string_view body);
  // Writes the appended records and the head through to the disk.
  ErrorRef Sync();

  // The first undelivered record.
  Pos Head() const { return {head_.seg, head_.off, generation_}; }
  // The record at or after `*at` (a position from Head or from an earlier
  // Read); moves `*at` behind it. false: nothing more. A position of an
  // earlier layout starts again at Head.
  bool Read(Pos* at, std::string* body);
  // The first undelivered record (of class `cls`) has been delivered; the
  // next one begins at `next`. A position of an earlier layout (a rewrite
  // came between the Read that gave it and now) is not settled: false, and
  // the reader starts again from Head (the records may be sent twice, none is
  // skipped).
  bool Consume(const Pos& next, uint8_t cls);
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
  // Records of class `cls` the disk did not take (Push returned the error).
  uint64_t lost(uint8_t cls) const { return cls < kMaxClasses ? lost_[cls].load() : 0; }
  // The last push failed for the disk (until one succeeds).
  bool failing() const { return failing_.load(); }
  // The head read at Open was damaged: reading began at the oldest segment.
  bool headDamaged() const { return headDamaged_; }

  // For tests: called before each step that changes the files, with the
  // step's name. A crash test ends the process there; a test of a full disk
  // returns an errno value (ENOSPC) and the step fails with it as the disk
  // would have; 0 lets the step go on.
  void SetStepHook(std::function<int(const char*)> hook) { stepHook_ = std::move(hook); }

 private:
  struct Segment {
    int64_t end = 0;        // bytes of whole records
    uint64_t readings = 0;  // droppable records in it (not yet delivered)
    uint64_t records = 0;   // undelivered records in it
  };
  std::string SegPath(uint64_t seq) const;
  bool Droppable(uint8_t cls) const { return format_.droppable == cls; }
  // The record at `off`: its body and where the next begins. false: none
  // intact there.
  bool ReadRecord(int fd, int64_t off, std::string* body, int64_t* next) const;
  ErrorRef IoError(const std::string& what, const std::string& path) const;
  // Scans a segment, counting the records at or after `from`; fills `seg`
  // (its end: behind the last intact record); returns the file's size.
  int64_t Scan(uint64_t seq, int64_t from, Segment* seg);
  // The first intact record at or after `off` that ends by `limit`: where it
  // begins (`*at`) and ends (`*next`). false: none.
  bool ReadNext(int fd, int64_t off, int64_t limit, std::string* out, int64_t* at, int64_t* next);
  // A damaged stretch at `off` of segment `seq`: counted once.
  void NoteSkipped(uint64_t seq, int64_t off);
  // true: the step is to fail (errno set), as the test's hook asks.
  bool StepFails(const char* name) {
    if (!stepHook_) return false;
    const int err = stepHook_(name);
    if (err != 0) errno = err;
    return err != 0;
  }
  // Opens segment `seq` as the tail (`step`: its name for the hook); the
  // current tail stays when it fails.
  ErrorRef OpenTail(uint64_t seq, const char* step);
  // Appends one record to the tail (rolling to a new segment when it is full).
  ErrorRef Append(const std::string& rec, uint8_t cls);
  // Makes room by rewriting the oldest segment that holds droppable records
  // without them (or, failing that, the next such one). false: no room made.
  bool DropOldestReadings();
  bool DropReadingsOf(uint64_t target);
  // An intact record of segment `seq` begins at `pos`.
  bool StartsRecord(uint64_t seq, int64_t pos);
  void RemoveSegment(uint64_t seq);
  void CloseReader();
  // Writes `at` as the head, through to the disk. false: not saved.
  bool SaveHead(const Pos& at);
  void Recount();
  // Writes the reserve when it is not there; false: not now.
  bool MakeReserve();
  // Removes the reserve. false: there was none.
  bool FreeReserve();

  Format format_;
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
  std::function<int(const char*)> stepHook_;
  bool headDamaged_ = false;
  bool dirty_ = false;
  bool reserved_ = false;
  bool newFiles_ = false;
  std::atomic<uint64_t> messages_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> skipped_{0};
  std::array<std::atomic<uint64_t>, kMaxClasses> lost_{};
  std::atomic<bool> failing_{false};
};

}  // namespace torvane
