#include "funcs/segment_queue.h"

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

void PutU32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
uint32_t GetU32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// A whole record: header and body.
std::string Encode(std::string_view body) {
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

void RemoveFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(path), ec);
}

// The head's text: "<segment> <offset> <check>\n".
std::string HeadText(uint64_t seg, int64_t off) {
  const std::string pos = fmt::format("{} {}", seg, off);
  return fmt::format("{} {:08x}\n", pos,
                     Crc32({reinterpret_cast<const uint8_t*>(pos.data()), pos.size()}));
}

enum class HeadState { kNone, kGood, kDamaged };

// Reads a head written by HeadText, or by the format before it ("<segment>
// <offset>\n", taken as it is). Anything else is damaged.
HeadState ParseHead(const std::string& text, uint64_t* seg, int64_t* off) {
  if (text.empty()) return HeadState::kNone;
  size_t i = 0;
  const auto number = [&](uint64_t* v) {
    const size_t from = i;
    *v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - from < 18) {
      *v = *v * 10 + static_cast<uint64_t>(text[i++] - '0');
    }
    return i > from && (i == text.size() || text[i] < '0' || text[i] > '9');
  };
  uint64_t s = 0, o = 0;
  if (!number(&s) || i >= text.size() || text[i++] != ' ' || !number(&o)) return HeadState::kDamaged;
  const size_t posEnd = i;
  if (text.substr(i) != "\n") {
    if (text.size() != posEnd + 10 || text[posEnd] != ' ' || text.back() != '\n') {
      return HeadState::kDamaged;
    }
    if (text != HeadText(s, static_cast<int64_t>(o))) return HeadState::kDamaged;
  }
  *seg = s;
  *off = static_cast<int64_t>(o);
  return HeadState::kGood;
}

}  // namespace

SegmentQueue::SegmentQueue(Format format, std::string dir, uint64_t limitBytes,
                           uint64_t segmentBytes)
    : format_(std::move(format)),
      dir_(std::move(dir)),
      limit_(limitBytes),
      segBytes_(segmentBytes != 0 ? segmentBytes
                                  : std::clamp<uint64_t>(limitBytes / 16, 4096, 1u << 20)) {}

SegmentQueue::~SegmentQueue() {
  Sync();
  CloseReader();
  if (tailFd_ >= 0) platform::CloseFd(tailFd_);
}

std::string SegmentQueue::SegPath(uint64_t seq) const {
  return JoinPath(dir_, fmt::format("q-{:016}.seg", seq));
}

ErrorRef SegmentQueue::IoError(const std::string& what, const std::string& path) const {
  return MakeError(fmt::format("{}{}失败：{}: {}", format_.what, what, path, std::strerror(errno)));
}

bool SegmentQueue::ReadRecord(int fd, int64_t off, std::string* body, int64_t* next) const {
  std::array<uint8_t, kHeader> h{};
  if (!ReadFull(fd, h.data(), h.size(), off)) return false;
  if (std::memcmp(h.data(), kMagic, 4) != 0) return false;
  const uint32_t len = GetU32(h.data() + 4);
  if (len < std::max<uint32_t>(format_.minBody, 1) || len > kMaxBody) return false;
  std::string b(len, '\0');
  if (!ReadFull(fd, b.data(), len, off + static_cast<int64_t>(kHeader))) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  if (Crc32({p, len}) != GetU32(h.data() + 8)) return false;
  if (p[0] >= format_.classes || (format_.valid && !format_.valid(b))) return false;
  *body = std::move(b);
  *next = off + static_cast<int64_t>(kHeader + len);
  return true;
}

bool SegmentQueue::ReadNext(int fd, int64_t off, int64_t limit, std::string* out, int64_t* at,
                             int64_t* next) {
  if (ReadRecord(fd, off, out, next) && *next <= limit) {
    *at = off;
    return true;
  }
  // Damaged: the next marker that begins an intact record.
  std::vector<uint8_t> buf(64 << 10);
  for (int64_t pos = off + 1; pos + static_cast<int64_t>(kHeader) <= limit;) {
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - pos));
    const std::ptrdiff_t n = platform::ReadAt(fd, buf.data(), want, pos);
    if (n < 4) return false;
    for (std::ptrdiff_t i = 0; i + 4 <= n; ++i) {
      if (std::memcmp(buf.data() + i, kMagic, 4) == 0 && ReadRecord(fd, pos + i, out, next) &&
          *next <= limit) {
        *at = pos + i;
        return true;
      }
    }
    pos += n - 3;
  }
  return false;
}

void SegmentQueue::NoteSkipped(uint64_t seq, int64_t off) {
  if (skippedAt_.emplace(seq, off).second) ++skipped_;
}

int64_t SegmentQueue::Scan(uint64_t seq, int64_t from, Segment* seg) {
  const int fd = platform::OpenRead(SegPath(seq));
  if (fd < 0) return 0;
  const int64_t size = platform::FileSize(fd);
  int64_t off = 0, at = 0, next = 0;
  std::string m;
  while (ReadNext(fd, off, size, &m, &at, &next)) {
    if (at != off && at > from) NoteSkipped(seq, off);
    off = next;
    if (at < from) continue;
    ++seg->records;
    if (Droppable(static_cast<uint8_t>(m[0]))) ++seg->readings;
  }
  platform::CloseFd(fd);
  seg->end = off;
  return size;
}

bool SegmentQueue::MakeReserve() {
  if (reserved_) return true;
  const std::string path = JoinPath(dir_, "reserve");
  const int64_t size = static_cast<int64_t>(std::min<uint64_t>(segBytes_, 1u << 20));
  int fd = platform::OpenRead(path);
  if (fd >= 0) {
    reserved_ = platform::FileSize(fd) == size;
    platform::CloseFd(fd);
    if (reserved_) return true;
  }
  RemoveFile(path);  // a reserve cut short
  if (StepFails("reserve.write")) return false;
  fd = platform::OpenAppend(path, platform::AppendAccess::kWriteOnly);
  if (fd < 0) return false;
  const std::string zeros(static_cast<size_t>(size), '\0');
  reserved_ = WriteFull(fd, zeros) && platform::SyncFd(fd);
  platform::CloseFd(fd);
  if (!reserved_) RemoveFile(path);
  return reserved_;
}

bool SegmentQueue::FreeReserve() {
  if (!reserved_) return false;
  RemoveFile(JoinPath(dir_, "reserve"));
  reserved_ = false;
  return true;
}

bool SegmentQueue::StartsRecord(uint64_t seq, int64_t pos) {
  const int fd = platform::OpenRead(SegPath(seq));
  if (fd < 0) return false;
  const int64_t size = platform::FileSize(fd);
  int64_t off = 0, at = 0, next = 0;
  std::string m;
  bool starts = false;
  while (!starts && off < pos && ReadNext(fd, off, size, &m, &at, &next)) {
    starts = at == pos;
    off = next;
  }
  platform::CloseFd(fd);
  return starts || off == pos;
}

ErrorRef SegmentQueue::OpenTail(uint64_t seq, const char* step) {
  const std::string path = SegPath(seq);
  const int fd =
      StepFails(step) ? -1 : platform::OpenAppend(path, platform::AppendAccess::kReadWrite);
  if (fd < 0) return IoError("打开", path);
  if (tailFd_ >= 0) platform::CloseFd(tailFd_);
  tailFd_ = fd;
  tailSeq_ = seq;
  segs_.try_emplace(seq);
  newFiles_ = true;
  return nullptr;
}

ErrorRef SegmentQueue::Open() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(fs::path(dir_), ec);
  if (ec) return MakeError(fmt::format("{}目录无法创建：{}: {}", format_.what, dir_, ec.message()));
  std::vector<uint64_t> found;
  for (const auto& e : fs::directory_iterator(fs::path(dir_), ec)) {
    const std::string name = e.path().filename().string();
    if (EndsWith(name, ".tmp")) {  // a rewrite or head save that a crash cut short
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

  // The head as last saved; a missing one means the start.
  head_ = {};
  HeadState headState = HeadState::kNone;
  {
    const int fd = platform::OpenRead(JoinPath(dir_, "head"));
    if (fd >= 0) {
      char buf[64] = {};
      const std::ptrdiff_t n = platform::ReadFd(fd, buf, sizeof buf);
      platform::CloseFd(fd);
      headState = n < 0 ? HeadState::kDamaged
                        : ParseHead(std::string(buf, static_cast<size_t>(n)), &head_.seg, &head_.off);
    }
  }
  if (found.empty()) {
    head_ = {std::max<uint64_t>(head_.seg, 1), 0};
    // A tail that cannot be made now is made at the first push.
    if (OpenTail(head_.seg, "open.tail") != nullptr) tailSeq_ = head_.seg;
    Recount();
    SaveHead(head_);
    MakeReserve();
    return nullptr;
  }
  if (headState == HeadState::kDamaged) {
    // Nothing is removed on the word of a damaged head: everything is read
    // again from the oldest segment.
    headDamaged_ = true;
    ++skipped_;
  }
  if (headState != HeadState::kGood || !std::binary_search(found.begin(), found.end(), head_.seg))
    head_ = {found.front(), 0};
  for (uint64_t seq : found) {
    if (seq < head_.seg) {
      fs::remove(fs::path(SegPath(seq)), ec);
      continue;
    }
    Segment seg;
    const int64_t size = Scan(seq, seq == head_.seg ? head_.off : 0, &seg);
    if (size > seg.end) {
      if (seq == found.back()) {
        // No intact record behind the last one: a record torn by a crash.
        // Cut it off so that appends go on cleanly.
        ++torn_;
        const int fd = platform::OpenAppend(SegPath(seq), platform::AppendAccess::kReadWrite);
        if (fd >= 0) {
          platform::TruncateFd(fd, seg.end);
          platform::CloseFd(fd);
        }
      } else {
        NoteSkipped(seq, seg.end);  // damage at the end of an earlier segment
      }
    }
    segs_[seq] = seg;
  }
  if (head_.off > segs_[head_.seg].end) head_.off = segs_[head_.seg].end;
  if (head_.off > 0 && head_.off < segs_[head_.seg].end && !StartsRecord(head_.seg, head_.off)) {
    // A head inside a record names no place this queue wrote: the segment
    // is read from its start.
    headDamaged_ = true;
    ++skipped_;
    head_.off = 0;
    Segment seg;
    Scan(head_.seg, 0, &seg);
    segs_[head_.seg] = seg;
  }
  const uint64_t last = segs_.rbegin()->first;
  const uint64_t tail = static_cast<uint64_t>(segs_[last].end) < segBytes_ ? last : last + 1;
  if (OpenTail(tail, "open.tail") != nullptr) tailSeq_ = tail;  // made at the first push
  Recount();
  SaveHead(head_);
  MakeReserve();
  return nullptr;
}

void SegmentQueue::Recount() {
  uint64_t m = 0, b = 0;
  for (const auto& [seq, seg] : segs_) {
    m += seg.records;
    b += static_cast<uint64_t>(seg.end);
  }
  messages_ = m;
  bytes_ = b;
}

ErrorRef SegmentQueue::Push(std::string_view body) {
  if (body.size() > kMaxBody || body.size() < std::max<uint32_t>(format_.minBody, 1) ||
      static_cast<uint8_t>(body[0]) >= format_.classes) {
    return MakeError(fmt::format("{}：记录长度或类别不对（{} 字节，上限 {}），未写入", format_.what,
                                 body.size(), kMaxBody));
  }
  const uint8_t cls = static_cast<uint8_t>(body[0]);
  const std::string rec = Encode(body);
  while (bytes_.load() + rec.size() > limit_) {
    if (!DropOldestReadings()) break;
  }
  if (bytes_.load() + rec.size() > limit_ && Droppable(cls)) {
    ++dropped_;  // nothing older to make room: this record goes
    return nullptr;
  }
  ErrorRef err = Append(rec, cls);
  if (err != nullptr) {
    // Not taken (a full disk, most often): the reserve gives the rewrites
    // room, readings go as for the limit, the reserve is made again first
    // (the next full disk needs it too) and the record is tried again, as
    // long as older readings are there to go. Without any, the reserve's
    // room takes the record.
    bool freed = FreeReserve();
    while (err != nullptr && DropOldestReadings()) {
      MakeReserve();
      err = Append(rec, cls);
    }
    if (err != nullptr) {
      freed = FreeReserve() || freed;
      if (freed) err = Append(rec, cls);
    }
  }
  if (err != nullptr) {
    ++lost_[cls];
    failing_ = true;
    return err;
  }
  failing_ = false;
  return nullptr;
}

ErrorRef SegmentQueue::Append(const std::string& rec, uint8_t cls) {
  if (tailFd_ < 0) {
    // The tail could not be made at Open: again now.
    if (ErrorRef err = OpenTail(tailSeq_, "append.roll")) return err;
  } else if (segs_[tailSeq_].end > 0 &&
             static_cast<uint64_t>(segs_[tailSeq_].end) + rec.size() > segBytes_) {
    platform::SyncFd(tailFd_);
    // A new segment that cannot be made (no inode left, say) leaves the
    // current one in use: it takes the record past its size, and the next
    // push tries the new one again.
    (void)OpenTail(tailSeq_ + 1, "append.roll");
  }
  Segment& seg = segs_[tailSeq_];
  if (StepFails("append.write") || !WriteFull(tailFd_, rec)) {
    ErrorRef err = IoError("写入", SegPath(tailSeq_));
    platform::TruncateFd(tailFd_, seg.end);  // no half record stays behind
    return err;
  }
  seg.end += static_cast<int64_t>(rec.size());
  ++seg.records;
  if (Droppable(cls)) ++seg.readings;
  ++messages_;
  bytes_ += rec.size();
  return nullptr;
}

bool SegmentQueue::DropOldestReadings() {
  // On a full disk the rewrite of one segment may fail where another one
  // (all readings: removed, no room needed) succeeds.
  std::vector<uint64_t> targets;
  for (const auto& [seq, seg] : segs_) {
    if (seg.readings > 0) targets.push_back(seq);
  }
  for (uint64_t target : targets) {
    if (segs_.contains(target) && DropReadingsOf(target)) return true;
  }
  return false;
}

// The rewrite never leaves the files in a state that reads wrong: the new
// segment is whole on the disk under a temporary name before anything else
// changes; when the head lies in it, the head is saved as its start (0)
// before the rename (a crash between the two sends the old segment's
// delivered records again, nothing is lost); then the rename puts it in
// place. A segment of readings only is removed, which needs no room: a head
// saved in it names a segment that is gone, and Open begins at the next.
bool SegmentQueue::DropReadingsOf(uint64_t target) {
  if (target == tailSeq_ && OpenTail(tailSeq_ + 1, "drop.roll") != nullptr) return false;
  const bool atHead = target == head_.seg;
  const Segment old = segs_[target];
  // Where the head goes when nothing of the segment stays.
  const auto following = std::next(segs_.find(target));
  const Pos after{following != segs_.end() ? following->first : tailSeq_, 0};
  if (old.records == old.readings) {
    Pos newHead = head_;
    if (atHead) newHead = after;
    RemoveSegment(target);
    head_ = newHead;
    dirty_ = true;
    dropped_ += old.readings;
    ++generation_;
    Recount();
    return true;
  }
  const int64_t from = atHead ? head_.off : 0;
  const std::string path = SegPath(target);
  const std::string tmp = path + ".tmp";
  RemoveFile(tmp);
  if (StepFails("drop.write")) return false;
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
  std::string m;
  const int64_t end = old.end;
  for (int64_t off = from, at = 0, next = 0; ok && ReadNext(in, off, end, &m, &at, &next);
       off = next) {
    if (at != off) NoteSkipped(target, off);
    if (Droppable(static_cast<uint8_t>(m[0]))) {
      ++removed;
      continue;
    }
    const std::string rec = Encode(m);
    ok = WriteFull(out, rec);
    kept.end += static_cast<int64_t>(rec.size());
    ++kept.records;
  }
  ok = ok && !StepFails("drop.sync") && platform::SyncFd(out);
  platform::CloseFd(out);
  platform::CloseFd(in);
  Pos newHead = head_;
  if (atHead)
    newHead = kept.end > 0 ? Pos{target, 0} : after;
  if (!ok || (atHead && !SaveHead(newHead))) {
    RemoveFile(tmp);
    dirty_ = true;
    return false;
  }
  if (kept.end == 0) {
    RemoveFile(tmp);
    RemoveSegment(target);
  } else if (StepFails("drop.rename") || !platform::RenameReplacing(tmp, path)) {
    RemoveFile(tmp);
    dirty_ = true;  // the head saved above names the old file's start: saved again at Sync
    return false;
  } else {
    segs_[target] = kept;
  }
  platform::SyncDir(dir_);
  if (readSeq_ == target) CloseReader();
  std::erase_if(skippedAt_, [target](const auto& k) { return k.first == target; });
  head_ = newHead;
  dropped_ += removed;
  ++generation_;
  Recount();
  return true;
}

void SegmentQueue::RemoveSegment(uint64_t seq) {
  if (seq == tailSeq_) return;
  if (readSeq_ == seq) CloseReader();
  if (!StepFails("remove")) RemoveFile(SegPath(seq));
  segs_.erase(seq);
  std::erase_if(skippedAt_, [seq](const auto& k) { return k.first == seq; });
}

void SegmentQueue::CloseReader() {
  if (readFd_ >= 0) platform::CloseFd(readFd_);
  readFd_ = -1;
}

bool SegmentQueue::Read(Pos* at, std::string* out) {
  if (at->gen != generation_) *at = Head();
  for (;;) {
    auto it = segs_.lower_bound(at->seg);
    if (it == segs_.end()) return false;
    if (it->first != at->seg) *at = {it->first, 0, generation_};
    if (at->off >= it->second.end) {
      if (std::next(it) == segs_.end()) return false;
      *at = {std::next(it)->first, 0, generation_};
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
    int64_t start = 0, next = 0;
    if (!ReadNext(readFd_, at->off, it->second.end, out, &start, &next)) {
      NoteSkipped(at->seg, at->off);  // nothing intact before the segment's end
      at->off = it->second.end;
      continue;
    }
    if (start != at->off) NoteSkipped(at->seg, at->off);
    at->off = next;
    return true;
  }
}

uint64_t SegmentQueue::BacklogBytes() const {
  uint64_t n = 0;
  for (auto it = segs_.lower_bound(head_.seg); it != segs_.end(); ++it) {
    const int64_t from = it->first == head_.seg ? head_.off : 0;
    if (it->second.end > from) n += static_cast<uint64_t>(it->second.end - from);
  }
  return n;
}

bool SegmentQueue::Consume(const Pos& next, uint8_t cls) {
  // A position read before a rewrite may now lie anywhere in the new file:
  // settling by it could pass over records not yet delivered.
  if (next.gen != generation_) return false;
  auto it = segs_.find(next.seg);
  if (it != segs_.end()) {
    if (it->second.records > 0) --it->second.records;
    if (Droppable(cls) && it->second.readings > 0) --it->second.readings;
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
  return true;
}

bool SegmentQueue::SaveHead(const Pos& at) {
  const std::string path = JoinPath(dir_, "head");
  const std::string tmp = path + ".tmp";
  RemoveFile(tmp);
  if (StepFails("head.write")) return false;
  const int fd = platform::OpenAppend(tmp, platform::AppendAccess::kWriteOnly);
  if (fd < 0) return false;
  const bool ok = WriteFull(fd, HeadText(at.seg, at.off)) && platform::SyncFd(fd);
  platform::CloseFd(fd);
  if (!ok || StepFails("head.rename") || !platform::RenameReplacing(tmp, path)) {
    RemoveFile(tmp);
    return false;
  }
  platform::SyncDir(dir_);
  savedHead_ = at;
  dirty_ = !(at == head_);
  return true;
}

ErrorRef SegmentQueue::Sync() {
  if (tailFd_ >= 0 && !platform::SyncFd(tailFd_)) return IoError("同步", SegPath(tailSeq_));
  if (newFiles_) {
    platform::SyncDir(dir_);  // the segments begun since: their names too
    newFiles_ = false;
  }
  if (dirty_ && !(savedHead_ == head_)) SaveHead(head_);
  if (!failing_) MakeReserve();  // given up for a full disk: back once there is room
  return nullptr;
}

}  // namespace torvane
