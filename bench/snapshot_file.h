// What the trend and shift-log benchmarks read: a snapshot file of one
// boiler's table (l1), a line a minute, as the snapshot task writes it.
#pragma once

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "funcs/clock.h"
#include "tx485/rtd.h"

namespace torvane::bench {

// One drive's six keys under `p` ("l1_sb1"): frequencies and flags, the
// odd drives running.
inline void SetDriveKeys(Rtd& t, const std::string& p, int sb) {
  t.Set(p + "_sdpl", 4500);
  t.Set(p + "_sxpl", 5000);
  t.Set(p + "_xxpl", 1000);
  t.Set(p + "_stoped", sb % 2 == 0);
  t.Set(p + "_runing", sb % 2 == 1);
  t.Set(p + "_warning", false);
}

// The drives and blocks of the table: four drives' frequencies and flags,
// the eight blocks' times and raw bytes and a counter each; 48 keys.
inline void FillDrivesAndBlocks(Rtd& t) {
  for (int sb = 1; sb <= 4; ++sb) SetDriveKeys(t, "l1_sb" + std::to_string(sb), sb);
  for (int fc = 0x40; fc <= 0x47; ++fc) {
    const std::string p = "l1_f" + std::to_string(fc);
    t.Set(p + "_rtime", "2026-11-26T08:30:05+08:00");
    t.Set(p + "_res", "012c01029e5a029a011027400300881313880000ab0102030405");
    t.Set("l1_m" + std::to_string(fc), 12345);
  }
}

// Writes `minutes` lines from `start` to `path`, each the table as
// `fill(table, minute)` leaves it; says the file's size on standard error.
inline void WriteSnapshotFile(const std::string& path, Clock::WallTime start, int minutes,
                              const std::function<void(Rtd&, int)>& fill) {
  std::ofstream out(path, std::ios::binary);
  Rtd t;
  for (int m = 0; m < minutes; ++m) {
    fill(t, m);
    out << FormatRfc3339(start + std::chrono::minutes(m)) << ' ' << t.StringJson() << '\n';
  }
  std::fprintf(stderr, "snapshot file: %lld bytes, %d lines\n", static_cast<long long>(out.tellp()),
               minutes);
}

}  // namespace torvane::bench
