// The on-disk queue of the MQTT link: every message to the broker is written
// here first and leaves only when the broker has acknowledged it, so nothing
// is lost while the broker cannot be reached, and a restart (a kill included)
// sends what was left, in order, with the original times.
//
// The files and their discipline are the segment queue's (funcs/segment_queue.h):
// segments "q-<16 digits>.seg", "head", "reserve", crash-consistent, bounded,
// damage skipped and counted. A record's body here: class (u8), flags (u8),
// topic length (u16 LE), correlation length (u16 LE), topic, correlation
// data, payload.
//
// Size: when a new record would pass the limit, the oldest readings are
// dropped (counted); drive states, events and command replies are never
// dropped, and a reading that finds nothing older to drop is dropped itself.
// A record longer than a reader takes back (kMaxBody) is refused by Push.
// Used by one thread only; the figures may be read from any.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "funcs/segment_queue.h"
#include "platform/error.h"

namespace torvane {

enum class MqttClass : uint8_t { kReading = 0, kDrive = 1, kEvent = 2, kReply = 3, kStatus = 4 };

// The class's name in figures and messages: "reading", "drive", "event",
// "reply", "status".
inline const char* MqttClassName(MqttClass c) {
  static const char* const kNames[] = {"reading", "drive", "event", "reply", "status"};
  const auto i = static_cast<size_t>(c);
  return i < sizeof kNames / sizeof kNames[0] ? kNames[i] : "unknown";
}

struct MqttMessage {
  MqttClass cls = MqttClass::kReading;
  bool retain = false;
  std::string topic;
  std::string correlation;  // MQTT 5 correlation data of a command reply
  std::string payload;
};

class MqttDiskQueue {
 public:
  using Pos = SegmentQueue::Pos;

  // The longest record body a reader takes back.
  static constexpr uint32_t kMaxBody = SegmentQueue::kMaxBody;

  // `segmentBytes` 0: a sixteenth of the limit, between 4 KiB and 1 MiB.
  MqttDiskQueue(std::string dir, uint64_t limitBytes, uint64_t segmentBytes = 0);

  // Creates the folder or takes up what an earlier run left in it.
  ErrorRef Open() { return q_.Open(); }

  // Appends one message (not yet synced to the disk). A message that would
  // not read back (body over kMaxBody, topic or correlation data over 64 KiB)
  // is refused with an error and nothing is written. A message the disk
  // does not take is counted in lost() and the error returned.
  ErrorRef Push(const MqttMessage& m);
  // Writes the appended records and the head through to the disk.
  ErrorRef Sync() { return q_.Sync(); }

  // The first undelivered record.
  Pos Head() const { return q_.Head(); }
  // The record at or after `*at` (a position from Head or from an earlier
  // Read); moves `*at` behind it. false: nothing more. A position of an
  // earlier layout starts again at Head.
  bool Read(Pos* at, MqttMessage* out);
  // The first undelivered record (of class `cls`) has been delivered; the
  // next one begins at `next`. A position of an earlier layout is not
  // settled: false, and the reader starts again from Head.
  bool Consume(const Pos& next, MqttClass cls) {
    return q_.Consume(next, static_cast<uint8_t>(cls));
  }
  // Rewrites happened since a reader took its positions: they must start
  // again from Head.
  uint64_t generation() const { return q_.generation(); }

  uint64_t messages() const { return q_.messages(); }
  uint64_t bytes() const { return q_.bytes(); }
  // Bytes of the records from the head on (the queue's thread only).
  uint64_t BacklogBytes() const { return q_.BacklogBytes(); }
  uint64_t dropped() const { return q_.dropped(); }
  uint64_t torn() const { return q_.torn(); }
  uint64_t skipped() const { return q_.skipped(); }
  uint64_t lost(MqttClass cls) const { return q_.lost(static_cast<uint8_t>(cls)); }
  bool failing() const { return q_.failing(); }
  bool headDamaged() const { return q_.headDamaged(); }

  // For tests: the step hook of the segment queue (SegmentQueue::SetStepHook).
  void SetStepHook(std::function<int(const char*)> hook) { q_.SetStepHook(std::move(hook)); }

 private:
  SegmentQueue q_;
};

}  // namespace torvane
