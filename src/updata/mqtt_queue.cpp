#include "updata/mqtt_queue.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "funcs/crc.h"
#include "funcs/text.h"
#include "platform/file_io.h"

namespace torvane {

namespace {

constexpr char kMagic[4] = {'T', 'V', 'Q', '1'};
constexpr size_t kHeader = 12;
constexpr uint32_t kMaxBody = 16u << 20;

void PutU16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void PutU32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
uint32_t GetU32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t GetU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

std::string Encode(const MqttMessage& m) {
  std::string body;
  body.reserve(6 + m.topic.size() + m.correlation.size() + m.payload.size());
  body.push_back(static_cast<char>(m.cls));
  body.push_back(static_cast<char>(m.retain ? 1 : 0));
  PutU16(body, static_cast<uint16_t>(std::min<size_t>(m.topic.size(), 0xFFFF)));
  PutU16(body, static_cast<uint16_t>(std::min<size_t>(m.correlation.size(), 0xFFFF)));
  body.append(m.topic, 0, 0xFFFF);
  body.append(m.correlation, 0, 0xFFFF);
  body += m.payload;
  std::string rec(kMagic, 4);
  PutU32(rec, static_cast<uint32_t>(body.size()));
  PutU32(rec, Crc32({reinterpret_cast<const uint8_t*>(body.data()), body.size()}));
  rec += body;
  return rec;
}

bool ReadFull(int fd, void* buf, size_t size, int64_t off) {
  auto* p = static_cast<uint8_t*>(buf);
  while (size > 0) {
    const std::ptrdiff_t n = platform::ReadAt(fd, p, size, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    off += n;
  }
  return true;
}

bool WriteFull(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const std::ptrdiff_t n = platform::WriteFd(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

ErrorRef IoError(const std::string& what, const std::string& path) {
  return MakeError(fmt::format("MQTT 队列{}失败：{}: {}", what, path, std::strerror(errno)));
}

}  // namespace

MqttDiskQueue::MqttDiskQueue(std::string dir, uint64_t limitBytes, uint64_t segmentBytes)
    : dir_(std::move(dir)),
      limit_(limitBytes),
      segBytes_(segmentBytes != 0 ? segmentBytes
                                  : std::clamp<uint64_t>(limitBytes / 16, 4096, 1u << 20)) {}

MqttDiskQueue::~MqttDiskQueue() {
  Sync();
  CloseReader();
  if (tailFd_ >= 0) platform::CloseFd(tailFd_);
}

std::string MqttDiskQueue::SegPath(uint64_t seq) const {
  return JoinPath(dir_, fmt::format("q-{:016}.seg", seq));
}

bool MqttDiskQueue::ReadRecord(int fd, int64_t off, MqttMessage* out, int64_t* next) {
  std::array<uint8_t, kHeader> h{};
  if (!ReadFull(fd, h.data(), h.size(), off)) return false;
  if (std::memcmp(h.data(), kMagic, 4) != 0) return false;
  const uint32_t len = GetU32(h.data() + 4);
  if (len < 6 || len > kMaxBody) return false;
  std::string body(len, '\0');
  if (!ReadFull(fd, body.data(), len, off + static_cast<int64_t>(kHeader))) return false;
  const auto* b = reinterpret_cast<const uint8_t*>(body.data());
  if (Crc32({b, len}) != GetU32(h.data() + 8)) return false;
  const size_t topicLen = GetU16(b + 2);
  const size_t corrLen = GetU16(b + 4);
  if (6 + topicLen + corrLen > len || b[0] > static_cast<uint8_t>(MqttClass::kStatus)) return false;
  out->cls = static_cast<MqttClass>(b[0]);
  out->retain = (b[1] & 1) != 0;
  out->topic.assign(body, 6, topicLen);
  out->correlation.assign(body, 6 + topicLen, corrLen);
  out->payload.assign(body, 6 + topicLen + corrLen, std::string::npos);
  *next = off + static_cast<int64_t>(kHeader + len);
  return true;
}

int64_t MqttDiskQueue::Scan(uint64_t seq, int64_t from, Segment* seg) {
  const int fd = platform::OpenRead(SegPath(seq));
  int64_t off = 0;
  if (fd < 0) return 0;
  MqttMessage m;
  for (int64_t next = 0; ReadRecord(fd, off, &m, &next); off = next) {
    if (off < from) continue;
    ++seg->records;
    if (m.cls == MqttClass::kReading) ++seg->readings;
  }
  platform::CloseFd(fd);
  seg->end = off;
  return off;
}

ErrorRef MqttDiskQueue::OpenTail(uint64_t seq) {
  if (tailFd_ >= 0) platform::CloseFd(tailFd_);
  const std::string path = SegPath(seq);
  tailFd_ = platform::OpenAppend(path, platform::AppendAccess::kReadWrite);
  if (tailFd_ < 0) return IoError("打开", path);
  tailSeq_ = seq;
  segs_.try_emplace(seq);
  return nullptr;
}

ErrorRef MqttDiskQueue::Open() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(fs::path(dir_), ec);
  if (ec) return MakeError(fmt::format("MQTT 队列目录无法创建：{}: {}", dir_, ec.message()));
  std::vector<uint64_t> found;
  for (const auto& e : fs::directory_iterator(fs::path(dir_), ec)) {
    const std::string name = e.path().filename().string();
    if (EndsWith(name, ".tmp")) {
      fs::remove(e.path(), ec);
      continue;
    }
    if (name.size() != 22 || !StartsWith(name, "q-") || !EndsWith(name, ".seg")) continue;
    uint64_t seq = 0;
    bool digits = true;
    for (char c : name.substr(2, 16)) {
      digits = digits && c >= '0' && c <= '9';
      seq = seq * 10 + static_cast<uint64_t>(c - '0');
    }
    if (digits) found.push_back(seq);
  }
  std::sort(found.begin(), found.end());

  // The head as last saved; a missing or unreadable one means the start.
  head_ = {};
  {
    const int fd = platform::OpenRead(JoinPath(dir_, "head"));
    if (fd >= 0) {
      char buf[64] = {};
      const std::ptrdiff_t n = platform::ReadFd(fd, buf, sizeof buf - 1);
      platform::CloseFd(fd);
      unsigned long long seg = 0;
      long long off = 0;
      if (n > 0 && std::sscanf(buf, "%llu %lld", &seg, &off) == 2 && off >= 0) head_ = {seg, off};
    }
  }
  if (found.empty()) {
    head_ = {std::max<uint64_t>(head_.seg, 1), 0};
    if (ErrorRef err = OpenTail(head_.seg)) return err;
    Recount();
    SaveHead();
    return nullptr;
  }
  if (!std::binary_search(found.begin(), found.end(), head_.seg)) head_ = {found.front(), 0};
  for (uint64_t seq : found) {
    if (seq < head_.seg) {
      fs::remove(fs::path(SegPath(seq)), ec);
      continue;
    }
    Segment seg;
    const int64_t end = Scan(seq, seq == head_.seg ? head_.off : 0, &seg);
    platform::FileStat st;
    if (platform::StatPath(SegPath(seq), &st) && st.size > end) {
      ++torn_;
      if (seq == found.back()) {
        // A record torn by a crash: cut it off so that appends go on cleanly.
        const int fd = platform::OpenAppend(SegPath(seq), platform::AppendAccess::kReadWrite);
        if (fd >= 0) {
          platform::TruncateFd(fd, end);
          platform::CloseFd(fd);
        }
      }
    }
    segs_[seq] = seg;
  }
  if (head_.off > segs_[head_.seg].end) head_.off = segs_[head_.seg].end;
  const uint64_t last = segs_.rbegin()->first;
  if (ErrorRef err = OpenTail(static_cast<uint64_t>(segs_[last].end) < segBytes_ ? last : last + 1)) {
    return err;
  }
  Recount();
  SaveHead();
  return nullptr;
}

void MqttDiskQueue::Recount() {
  uint64_t m = 0, b = 0;
  for (const auto& [seq, seg] : segs_) {
    m += seg.records;
    b += static_cast<uint64_t>(seg.end);
  }
  messages_ = m;
  bytes_ = b;
}

ErrorRef MqttDiskQueue::Push(const MqttMessage& m) {
  if (tailFd_ < 0) return MakeError("MQTT 队列未打开");
  const std::string rec = Encode(m);
  while (bytes_.load() + rec.size() > limit_) {
    if (!DropOldestReadings()) break;
  }
  if (bytes_.load() + rec.size() > limit_ && m.cls == MqttClass::kReading) {
    ++dropped_;  // nothing older to make room: this reading goes
    return nullptr;
  }
  if (segs_[tailSeq_].end > 0 && static_cast<uint64_t>(segs_[tailSeq_].end) + rec.size() > segBytes_) {
    platform::SyncFd(tailFd_);
    if (ErrorRef err = OpenTail(tailSeq_ + 1)) return err;
  }
  Segment& seg = segs_[tailSeq_];
  if (!WriteFull(tailFd_, rec)) {
    ErrorRef err = IoError("写入", SegPath(tailSeq_));
    platform::TruncateFd(tailFd_, seg.end);  // no half record stays behind
    return err;
  }
  seg.end += static_cast<int64_t>(rec.size());
  ++seg.records;
  if (m.cls == MqttClass::kReading) ++seg.readings;
  ++messages_;
  bytes_ += rec.size();
  return nullptr;
}

bool MqttDiskQueue::DropOldestReadings() {
  auto it = std::find_if(segs_.begin(), segs_.end(),
                         [](const auto& s) { return s.second.readings > 0; });
  if (it == segs_.end()) return false;
  const uint64_t target = it->first;
  if (target == tailSeq_ && OpenTail(tailSeq_ + 1)) return false;
  const int64_t from = target == head_.seg ? head_.off : 0;
  const std::string path = SegPath(target);
  const std::string tmp = path + ".tmp";
  const int in = platform::OpenRead(path);
  if (in < 0) return false;
  const int out = platform::OpenAppend(tmp, platform::AppendAccess::kWriteOnly);
  if (out < 0) {
    platform::CloseFd(in);
    return false;
  }
  Segment kept;
  uint64_t removed = 0;
  bool ok = true;
  MqttMessage m;
  int64_t off = from;
  for (int64_t next = 0; off < segs_[target].end && ReadRecord(in, off, &m, &next); off = next) {
    if (m.cls == MqttClass::kReading) {
      ++removed;
      continue;
    }
    const std::string rec = Encode(m);
    ok = ok && WriteFull(out, rec);
    kept.end += static_cast<int64_t>(rec.size());
    ++kept.records;
  }
  ok = ok && platform::SyncFd(out);
  platform::CloseFd(out);
  platform::CloseFd(in);
  if (!ok || !platform::RenameReplacing(tmp, path)) {
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(tmp), ec);
    return false;
  }
  if (readSeq_ == target) CloseReader();
  segs_[target] = kept;
  if (target == head_.seg) head_.off = 0;
  dropped_ += removed;
  ++generation_;
  dirty_ = true;
  if (kept.end == 0) {
    RemoveSegment(target);
    if (head_.seg == target) head_ = {segs_.begin()->first, 0};
  }
  Recount();
  return true;
}

void MqttDiskQueue::RemoveSegment(uint64_t seq) {
  if (seq == tailSeq_) return;
  if (readSeq_ == seq) CloseReader();
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(SegPath(seq)), ec);
  segs_.erase(seq);
}

void MqttDiskQueue::CloseReader() {
  if (readFd_ >= 0) platform::CloseFd(readFd_);
  readFd_ = -1;
}

bool MqttDiskQueue::Read(Pos* at, MqttMessage* out) {
  for (;;) {
    auto it = segs_.lower_bound(at->seg);
    if (it == segs_.end()) return false;
    if (it->first != at->seg) *at = {it->first, 0};
    if (at->off >= it->second.end) {
      if (std::next(it) == segs_.end()) return false;
      *at = {std::next(it)->first, 0};
      continue;
    }
    if (readFd_ < 0 || readSeq_ != at->seg) {
      CloseReader();
      readFd_ = platform::OpenRead(SegPath(at->seg));
      readSeq_ = at->seg;
      if (readFd_ < 0) {
        at->off = it->second.end;
        continue;
      }
    }
    int64_t next = 0;
    if (!ReadRecord(readFd_, at->off, out, &next)) {
      at->off = it->second.end;  // unreadable: the rest of the segment is lost
      continue;
    }
    at->off = next;
    return true;
  }
}

void MqttDiskQueue::Consume(const Pos& next, MqttClass cls) {
  auto it = segs_.find(next.seg);
  if (it != segs_.end()) {
    if (it->second.records > 0) --it->second.records;
    if (cls == MqttClass::kReading && it->second.readings > 0) --it->second.readings;
  }
  while (!segs_.empty() && segs_.begin()->first < next.seg && segs_.begin()->first != tailSeq_) {
    RemoveSegment(segs_.begin()->first);
  }
  head_ = next;
  // A delivered segment goes as soon as a later one exists.
  for (auto h = segs_.find(head_.seg);
       h != segs_.end() && head_.off >= h->second.end && std::next(h) != segs_.end();
       h = segs_.find(head_.seg)) {
    const uint64_t following = std::next(h)->first;
    RemoveSegment(head_.seg);
    head_ = {following, 0};
  }
  dirty_ = true;
  Recount();
}

void MqttDiskQueue::SaveHead() {
  const std::string path = JoinPath(dir_, "head");
  const std::string tmp = path + ".tmp";
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(tmp), ec);
  const int fd = platform::OpenAppend(tmp, platform::AppendAccess::kWriteOnly);
  if (fd < 0) return;
  const bool ok = WriteFull(fd, fmt::format("{} {}\n", head_.seg, head_.off));
  platform::CloseFd(fd);
  if (ok && platform::RenameReplacing(tmp, path)) {
    savedHead_ = head_;
    dirty_ = false;
  }
}

ErrorRef MqttDiskQueue::Sync() {
  if (tailFd_ >= 0 && !platform::SyncFd(tailFd_)) return IoError("同步", SegPath(tailSeq_));
  if (dirty_ && !(savedHead_ == head_)) SaveHead();
  return nullptr;
}

}  // namespace torvane
