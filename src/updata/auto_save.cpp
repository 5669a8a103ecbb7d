#include "updata/auto_save.h"

#include <algorithm>

#include <fmt/format.h>

#include "config/config.h"
#include "funcs/text.h"

namespace torvane {

std::string SnapshotFileName(const std::vector<std::shared_ptr<GuoLu>>& list) {
  for (const auto& gl : list) {
    if (gl && (gl->addr == 1 || gl->addr == 2)) return "gl12-ls.dat";
  }
  return "gl45-ls.dat";
}

void RunSnapshots(const std::string& path, const AutoSaveOptions& opts) {
  Clock& clock = *opts.clock;
  const auto interval = opts.interval;
  // Without a way to stop, sleep to the tick at once; otherwise in short
  // slices so that a stop request is seen.
  const std::chrono::nanoseconds slice =
      opts.stop.stop_possible() ? std::chrono::nanoseconds(std::chrono::milliseconds(200))
                                : interval;
  const Clock::MonoTime start = clock.Mono();
  int64_t tick = 1;
  while (!opts.stop.stop_requested()) {
    const Clock::MonoTime due = start + tick * interval;
    for (Clock::MonoTime now = clock.Mono(); now < due; now = clock.Mono()) {
      if (opts.stop.stop_requested()) return;
      clock.SleepFor(std::min<std::chrono::nanoseconds>(due - now, slice));
    }
    if (opts.stop.stop_requested()) return;

    std::string line = FormatRfc3339(clock.Now());
    line += ' ';
    line += opts.rtd->StringJson();
    line += '\n';
    opts.append(path, line);
    // The next tick is the first grid point still ahead.
    tick = (clock.Mono() - start) / interval + 1;
  }
}

void AutoSaveDat(const AutoSaveOptions& opts) {
  WaitGlListReady();
  const std::string path = JoinPath(appCfg.dir4Dat, SnapshotFileName(glList));
  if (opts.console) opts.console(fmt::format("start AutoSaveDat:  {}\n", path));
  RunSnapshots(path, opts);
}

void AutoSaveDat() {
  AutoSaveDat(AutoSaveOptions{});
}

}  // namespace torvane
