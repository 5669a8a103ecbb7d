/*
 * Turns messages into flat record bodies and back, leaving files, order and size limits to the
 * segment queue. Push checks the lengths before encoding; Read cuts the fields out by their stored
 * lengths without checks of its own, so it depends on bodies that satisfy ValidBody.
 */
#include "updata/mqtt_queue.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "funcs/limits.h"

namespace torvane {

namespace {

void PutU16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
// Low byte first, as PutU16 writes: 2C 01 gives 44 + 256 = 300.
uint16_t GetU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

std::string EncodeBody(const MqttMessage& m) {
  std::string body;
  body.reserve(6 + m.topic.size() + m.correlation.size() + m.payload.size());
  body.push_back(static_cast<char>(m.cls));
  body.push_back(static_cast<char>(m.retain ? 1 : 0));
  // The caps match those of the appends below, so a stored length never disagrees with the bytes
  // that follow.
  PutU16(body, static_cast<uint16_t>(std::min<size_t>(m.topic.size(), 0xFFFF)));
  PutU16(body, static_cast<uint16_t>(std::min<size_t>(m.correlation.size(), 0xFFFF)));
  body.append(m.topic, 0, 0xFFFF);
  body.append(m.correlation, 0, 0xFFFF);
  body += m.payload;
  return body;
}

// The topic and correlation data fit in the body.
bool ValidBody(std::string_view body) {
  // Must come first: the lengths are read from bytes 2 to 5.
  if (body.size() < 6) return false;
  const auto* b = reinterpret_cast<const uint8_t*>(body.data());
  return 6 + size_t{GetU16(b + 2)} + GetU16(b + 4) <= body.size();
}

SegmentQueue::Format MqttFormat() {
  SegmentQueue::Format f;
  f.what = "MQTT 队列";
  // Highest class plus one, here 5; a class added after kStatus must be used here instead.
  f.classes = static_cast<uint8_t>(MqttClass::kStatus) + 1;
  f.droppable = static_cast<int>(MqttClass::kReading);
  f.minBody = 6;
  f.valid = ValidBody;
  return f;
}

}  // namespace

MqttDiskQueue::MqttDiskQueue(std::string dir, uint64_t limitBytes, uint64_t segmentBytes)
    : q_(MqttFormat(), std::move(dir), limitBytes, segmentBytes) {}

ErrorRef MqttDiskQueue::Push(const MqttMessage& m) {
  const uint64_t body = 6 + m.topic.size() + m.correlation.size() + m.payload.size();
  if (body > kMaxBody || m.topic.size() > 0xFFFF || m.correlation.size() > 0xFFFF) {
    return MakeError(fmt::format("MQTT 队列：消息过长（{} 字节，上限 {}），未写入：{}", body,
                                 kMaxBody, CutText(m.topic)));
  }
  return q_.Push(EncodeBody(m));
}

bool MqttDiskQueue::Read(Pos* at, MqttMessage* out) {
  std::string body;
  if (!q_.Read(at, &body)) return false;
  const auto* b = reinterpret_cast<const uint8_t*>(body.data());
  const size_t topicLen = GetU16(b + 2);
  const size_t corrLen = GetU16(b + 4);
  out->cls = static_cast<MqttClass>(b[0]);
  out->retain = (b[1] & 1) != 0;
  out->topic.assign(body, 6, topicLen);
  out->correlation.assign(body, 6 + topicLen, corrLen);
  // With topic 10 and correlation 4 the payload starts at 20; a body ending there gives an empty
  // payload.
  out->payload.assign(body, 6 + topicLen + corrLen, std::string::npos);
  return true;
}

}  // namespace torvane
