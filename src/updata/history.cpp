/*
 * Answers range queries over snapshot files, whose lines hold a time, a blank and then JSON.
 * IndexOf keeps the time and byte offset of each complete line with a readable time, and extends
 * that index as the file grows. Query uses it to read just the stretch it needs and folds the
 * values found into buckets of equal width, set by HistoryStep; HistoryJson prints the result. The
 * cached indexes are guarded by a mutex, but Query scans with the unchanging index it was handed,
 * so its own reads run outside the lock.
 */
#include "updata/history.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "config/config.h"
#include "funcs/clock.h"
#include "funcs/text.h"
#include "gl/guolu.h"
#include "platform/file_io.h"
#include "tx485/rtd.h"
#include "updata/auto_save.h"

namespace torvane {

namespace {

constexpr size_t kChunk = 4 << 20;

int64_t UnixSeconds(Clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The value after `"key":` at `p`: a number, or true/false; nullopt for a
// text or anything else.
std::optional<double> ValueAt(const char* p, const char* end) {
  if (p >= end) return std::nullopt;
  // The length is tested before the comparison, so a line cut short after "tr" is not read past
  // its end.
  if (*p == 't') return end - p >= 4 && std::memcmp(p, "true", 4) == 0 ? std::optional<double>(1) : std::nullopt;
  if (*p == 'f') return end - p >= 5 && std::memcmp(p, "false", 5) == 0 ? std::optional<double>(0) : std::nullopt;
  bool neg = false;
  if (*p == '-') {
    neg = true;
    ++p;
  }
  if (p >= end || *p < '0' || *p > '9') return std::nullopt;
  int64_t v = 0;
  while (p < end && *p >= '0' && *p <= '9' && v < (int64_t(1) << 40)) v = v * 10 + (*p++ - '0');
  // A fraction or exponent yields no value instead of a wrong whole number: 12.5 is not taken as
  // 12.
  if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return std::nullopt;
  return static_cast<double>(neg ? -v : v);
}

struct KeyFinder {
  std::string needle;  // "key":
  // Holds iterators into needle, so needle must be declared first and the object must not be
  // copied; Query therefore keeps finders behind unique_ptr.
  std::boyer_moore_horspool_searcher<std::string::const_iterator> searcher;
  explicit KeyFinder(const std::string& key)
      : needle("\"" + key + "\":"), searcher(needle.begin(), needle.end()) {}
  KeyFinder(const KeyFinder&) = delete;

  // The value of the key in one line of JSON (a member of the object, not a
  // text that happens to hold the same characters).
  std::optional<double> Find(const char* b, const char* e) const {
    const char* from = b;
    while (from < e) {
      const char* hit = searcher(from, e).first;
      if (hit == e) return std::nullopt;
      // Inside a JSON string the quote would be escaped, so a backslash would precede it instead.
      // The test relies on JSON written without blanks before the key.
      if (hit > b && (hit[-1] == '{' || hit[-1] == ',')) return ValueAt(hit + needle.size(), e);
      from = hit + 1;
    }
    return std::nullopt;
  }
};

}  // namespace

int64_t HistoryStep(int64_t from, int64_t to, int64_t wanted) {
  const int64_t span = std::max<int64_t>(to - from, 60);
  int64_t step = std::max<int64_t>(wanted, 60);
  // Rounded up so that the span fits into kMaxBuckets. Rounding up to whole minutes afterwards can
  // only lower the number of buckets: a step of 90 becomes (90 + 59) / 60 * 60 = 120.
  step = std::max(step, (span + kMaxBuckets - 1) / kMaxBuckets);
  return (step + 59) / 60 * 60;
}

std::string HistoryJson(const HistoryResult& r) {
  std::string out = fmt::format("{{\"from\":{},\"to\":{},\"step\":{},\"series\":{{", r.from, r.to, r.step);
  bool firstKey = true;
  for (const auto& [key, buckets] : r.series) {
    if (!firstKey) out += ",";
    firstKey = false;
    AppendJsonString(out, key);
    out += ":[";
    for (size_t i = 0; i < buckets.size(); ++i) {
      if (i) out += ",";
      // An empty bucket keeps its place as null, so entry i always starts at from + i * step.
      if (!buckets[i]) {
        out += "null";
      } else {
        out += fmt::format("[{},{},{}]", buckets[i]->min, buckets[i]->max, buckets[i]->last);
      }
    }
    out += "]";
  }
  return out + "}}";
}

std::vector<std::string> SnapshotFiles(const std::string& dir, const std::string& current) {
  std::vector<std::string> out;
  // Cut at the first dot, so "snap.dat" gives "snap", which also matches "snap-1.dat".
  const std::string stem = current.substr(0, current.find('.'));
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // "<file>.tmp" is a trim's copy under way (or left by a crash): its
    // lines are the file's own.
    if (StartsWith(name, stem) && !EndsWith(name, ".tmp") && it->is_regular_file(ec)) {
      out.push_back(JoinPath(dir, name));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::shared_ptr<const HistoryStore::Index> HistoryStore::IndexOf(const std::string& file) {
  MutexLock lock(mu_);
  std::shared_ptr<const Index>& slot = indexes_[file];
  const int fd = platform::OpenRead(file);
  if (fd < 0) {
    // Forgets the cached index, so a file that appears here later is indexed from its start.
    slot.reset();
    return std::make_shared<const Index>();
  }
  const int64_t size = platform::FileSize(fd);
  // The first line's time tells the same file from one put in its place.
  std::string head(40, '\0');
  const std::ptrdiff_t headLen = platform::ReadAt(fd, head.data(), head.size(), 0);
  head.resize(headLen > 0 ? static_cast<size_t>(headLen) : 0);
  // The old index can be extended if the file still reaches its end and begins with the same
  // bytes. A head that has grown since, from a file under 40 bytes, also forces a new index unless
  // no line had been passed yet.
  const bool same = slot && slot->end <= size && StartsWith(head, slot->head) &&
                    (slot->head.size() == head.size() || slot->end == 0);
  if (same && slot->end == size) {
    platform::CloseFd(fd);
    return slot;
  }
  // A file that shrank or begins otherwise was replaced: index it again.
  auto idx = same ? std::make_shared<Index>(*slot) : std::make_shared<Index>();
  idx->head = head;
  std::string buf;
  int64_t pos = idx->end;
  while (pos < size) {
    buf.resize(static_cast<size_t>(std::min<int64_t>(kChunk, size - pos)));
    const std::ptrdiff_t got = platform::ReadAt(fd, buf.data(), buf.size(), pos);
    if (got <= 0) break;
    const char* b = buf.data();
    const char* e = b + got;
    const char* line = b;
    for (const char* nl; (nl = static_cast<const char*>(std::memchr(line, '\n', e - line)));
         line = nl + 1) {
      const char* sp = static_cast<const char*>(std::memchr(line, ' ', nl - line));
      Clock::WallTime t;
      if (sp && ParseRfc3339(std::string_view(line, sp - line), &t)) {
        const int64_t secs = UnixSeconds(t);
        // One step back in time is enough to rule out binary search for this file; Query then
        // checks every line.
        if (!idx->times.empty() && secs < idx->times.back()) idx->sorted = false;
        idx->times.push_back(secs);
        idx->offsets.push_back(pos + (line - b));
      }
      // Moves past lines without a readable time as well, so the next call does not scan them
      // again.
      idx->end = pos + (nl + 1 - b);
    }
    // No line end in the chunk: a torn last line (or a line longer than a
    // chunk, which no snapshot is); it waits until it is complete.
    if (line == b) break;
    // Continues at the start of the unfinished line, so a line split between two chunks is read
    // whole the next time.
    pos += line - b;
  }
  platform::CloseFd(fd);
  // The pointer is replaced and the old index left unchanged, because a running Query may still
  // hold it.
  slot = idx;
  return idx;
}

HistoryResult HistoryStore::Query(const std::vector<std::string>& files,
                                  const std::vector<std::string>& keys, int64_t from, int64_t to,
                                  int64_t step) {
  HistoryResult r;
  r.from = from;
  r.to = std::max(to, from);
  r.step = HistoryStep(r.from, r.to, step);
  // Rounded up so the last, partial step has a bucket: 150 seconds at step 60 give 3. An empty
  // range still gets one.
  const size_t n = static_cast<size_t>(std::max<int64_t>(1, (r.to - r.from + r.step - 1) / r.step));
  std::vector<std::unique_ptr<KeyFinder>> finders;
  std::vector<std::vector<int64_t>> lastTime(keys.size(), std::vector<int64_t>(n, INT64_MIN));
  for (const std::string& k : keys) {
    finders.push_back(std::make_unique<KeyFinder>(k));
    r.series.emplace_back(k, std::vector<std::optional<HistoryBucket>>(n));
  }
  std::string buf;
  for (const std::string& file : files) {
    std::shared_ptr<const Index> idx = IndexOf(file);
    if (idx->times.empty()) continue;
    size_t i0 = 0, i1 = idx->times.size();
    if (idx->sorted) {
      // Both ends use lower_bound, which makes the range half open: a line at exactly from is
      // included, one at exactly to is not.
      i0 = std::lower_bound(idx->times.begin(), idx->times.end(), r.from) - idx->times.begin();
      i1 = std::lower_bound(idx->times.begin(), idx->times.end(), r.to) - idx->times.begin();
    }
    if (i0 >= i1) continue;
    const int fd = platform::OpenRead(file);
    if (fd < 0) continue;
    size_t i = i0;
    while (i < i1) {
      // Whole lines, about one chunk at a time.
      const int64_t start = idx->offsets[i];
      size_t j = i + 1;
      while (j < i1 && idx->offsets[j] - start < static_cast<int64_t>(kChunk)) ++j;
      // The end comes from the next indexed line even if it lies outside the range; the last line
      // ends at the index's end.
      const int64_t stop = j < idx->offsets.size() ? idx->offsets[j] : idx->end;
      buf.resize(static_cast<size_t>(stop - start));
      // A short read, as when the file shrank after indexing, ends work on this file; values
      // already folded in stay.
      if (platform::ReadAt(fd, buf.data(), buf.size(), start) != static_cast<std::ptrdiff_t>(buf.size())) break;
      for (size_t l = i; l < j; ++l) {
        const int64_t t = idx->times[l];
        // Needed for unsorted files, where i0 and i1 span everything; it also keeps the bucket
        // number within bounds.
        if (t < r.from || t >= r.to) continue;
        const char* b = buf.data() + (idx->offsets[l] - start);
        const char* e = buf.data() + ((l + 1 < idx->offsets.size() ? idx->offsets[l + 1] : idx->end) - start);
        const size_t bucket = static_cast<size_t>((t - r.from) / r.step);
        for (size_t k = 0; k < keys.size(); ++k) {
          std::optional<double> v = finders[k]->Find(b, e);
          if (!v) continue;
          std::optional<HistoryBucket>& slot = r.series[k].second[bucket];
          if (!slot) {
            // Sum and count start at zero because the shared lines below add this first value too.
            slot = HistoryBucket{*v, *v, *v, 0, 0};
          } else {
            slot->min = std::min(slot->min, *v);
            slot->max = std::max(slot->max, *v);
          }
          slot->sum += *v;
          ++slot->count;
          // The latest time decides, not the order of files or lines; at equal times the line read
          // later wins.
          if (t >= lastTime[k][bucket]) {
            slot->last = *v;
            lastTime[k][bucket] = t;
          }
        }
      }
      i = j;
    }
    platform::CloseFd(fd);
  }
  return r;
}

HistoryStore& SiteHistory() {
  static HistoryStore* store = new HistoryStore;  // for the whole process
  return *store;
}

}  // namespace torvane
