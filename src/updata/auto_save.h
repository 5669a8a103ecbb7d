// The minute snapshots: once a minute the whole real-time table is appended
// as one line "<RFC 3339 time> <JSON>" to the history file gl12-ls.dat (the
// installation serves the boilers with bus addresses 1 and 2) or gl45-ls.dat
// in the data directory.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "funcs/append_file.h"
#include "funcs/clock.h"
#include "gl/guolu.h"
#include "platform/mutex.h"
#include "tx485/logs.h"
#include "tx485/rtd.h"
#include "tx485/services.h"

namespace torvane {

// "gl12-ls.dat" when the list holds a boiler with address 1 or 2, otherwise
// "gl45-ls.dat".
std::string SnapshotFileName(const std::vector<std::shared_ptr<GuoLu>>& list);
// The same for the boards of these addresses.
std::string SnapshotFileNameOf(const std::vector<uint8_t>& addrs);

struct AutoSaveOptions {
  explicit AutoSaveOptions(const Services& services)
      : services(services),
        append([&err = services.err](const std::string& path, std::string_view line) {
          AppendFile(path, line, err);
        }) {}

  const Services& services;  // the table, the clock, the error log
  std::string dir4Dat;       // the snapshot file's folder
  std::chrono::nanoseconds interval = std::chrono::seconds(60);
  std::stop_token stop;  // never requested in the service
  WriteFn console = StdoutWriter();
  // Appends one line to the file: AppendFile, failures to the error log of
  // `services`, unless a test puts another in its place.
  std::function<void(const std::string& path, std::string_view line)> append;
};

// Held around every write to a snapshot file of this process: an appended
// line and the replacement of a file whose oldest lines are removed
// (TrimSnapshotFile), so that no line goes into a file being replaced.
Mutex& SnapshotFilesMutex();

// Removes the lines made before `keepFrom` from the front of the snapshot
// file `path`. Lines are in time order: the cut is made before the first
// line whose time is `keepFrom` or later, or does not read as a time, and
// nothing after it goes. The rest is copied to "<path>.tmp" (most of it
// without the lock, the lines appended meanwhile under it), synced and
// renamed over the file: a crash leaves the old file or the new one whole.
// Returns the lines removed (0: nothing to do), or -1 with `why` set.
int64_t TrimSnapshotFile(const std::string& path, Clock::WallTime keepFrom, std::string* why);

// The ticker: one snapshot line per tick on a fixed grid from the start (the
// first one interval after it). Ticks that fall due while a snapshot is
// being written are dropped, not made up. Returns when `stop` is requested.
void RunSnapshots(const std::string& path, const AutoSaveOptions& opts);

// The task body, given the complete boiler list: picks the file in
// opts.dir4Dat, prints "start AutoSaveDat:  <path>" and runs the ticker.
void AutoSaveDat(const AutoSaveOptions& opts, const std::vector<std::shared_ptr<GuoLu>>& boilers);

}  // namespace torvane
