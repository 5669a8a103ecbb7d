// Trends from the minute snapshot files: the lines "<RFC 3339 time> <JSON>"
// that the snapshot task appends, read back for a few keys over a window and
// cut into at most kMaxBuckets buckets, each with the minimum, maximum and
// last value of the lines that fall into it (spikes stay visible); a bucket
// without any value (the service was down, the board did not answer) is a
// gap. The files are only read: each one gets an index of its lines' times
// and offsets, built at the first query and extended as the file grows.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mutex.h"

namespace torvane {

inline constexpr int64_t kMaxBuckets = 1000;

struct HistoryBucket {
  double min, max, last;
  double sum = 0;     // of the values in the bucket
  int64_t count = 0;  // values in the bucket
};

struct HistoryResult {
  int64_t from = 0, to = 0, step = 60;  // unix seconds; bucket i starts at from + i*step
  // Per key, one entry per bucket; nullopt is a gap.
  std::vector<std::pair<std::string, std::vector<std::optional<HistoryBucket>>>> series;
};

// The step actually used for [from, to): at least 60 s and `wanted`, and wide
// enough for at most kMaxBuckets buckets; a multiple of 60.
int64_t HistoryStep(int64_t from, int64_t to, int64_t wanted);

// {"from":F,"to":T,"step":S,"series":{"K":[null,[min,max,last],...]}}
std::string HistoryJson(const HistoryResult& r);

// The snapshot files of a data folder: the current one ("gl12-ls.dat") and
// older ones kept beside it under names that begin with its stem
// ("gl12-ls-2026-11.dat", "gl12-ls.dat.1"), in name order; not a trim's
// working copy ("gl12-ls.dat.tmp").
std::vector<std::string> SnapshotFiles(const std::string& dir, const std::string& current);

class HistoryStore {
 public:
  // Series of `keys` over [from, to) from `files`. Lines without a line end
  // (torn by a crash) and lines that do not read are left out; a value that
  // is not a number ("-X-") counts as missing; true and false count as 1 and 0.
  HistoryResult Query(const std::vector<std::string>& files, const std::vector<std::string>& keys,
                      int64_t from, int64_t to, int64_t step);

 private:
  struct Index {
    int64_t end = 0;  // bytes indexed: the end of the last complete line
    std::vector<int64_t> times;
    std::vector<int64_t> offsets;  // line starts; offsets.back() is followed by `end`
    bool sorted = true;
    std::string head;  // the file's first bytes when indexed
  };
  std::shared_ptr<const Index> IndexOf(const std::string& file) EXCLUDES(mu_);

  Mutex mu_;
  std::map<std::string, std::shared_ptr<const Index>> indexes_ GUARDED_BY(mu_);
};

// The service's store (the files of the snapshot task).
HistoryStore& SiteHistory();

}  // namespace torvane
