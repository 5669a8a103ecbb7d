#include "updata/auto_save.h"

#include <fmt/format.h>

#include "funcs/text.h"
#include "funcs/ticker.h"

namespace torvane {

std::string SnapshotFileNameOf(const std::vector<uint8_t>& addrs) {
  for (uint8_t a : addrs) {
    if (a == 1 || a == 2) return "gl12-ls.dat";
  }
  return "gl45-ls.dat";
}

std::string SnapshotFileName(const std::vector<std::shared_ptr<GuoLu>>& list) {
  std::vector<uint8_t> addrs;
  for (const auto& gl : list) {
    if (gl) addrs.push_back(gl->addr);
  }
  return SnapshotFileNameOf(addrs);
}

void RunSnapshots(const std::string& path, const AutoSaveOptions& opts) {
  Clock& clock = opts.services.clock;
  RunTicks(clock, opts.interval, opts.stop, [&] {
    std::string line = FormatRfc3339(clock.Now());
    line += ' ';
    line += opts.services.rtd.StringJson();
    line += '\n';
    opts.append(path, line);
  });
}

void AutoSaveDat(const AutoSaveOptions& opts, const std::vector<std::shared_ptr<GuoLu>>& boilers) {
  const std::string path = JoinPath(opts.dir4Dat, SnapshotFileName(boilers));
  if (opts.console) opts.console(fmt::format("start AutoSaveDat:  {}\n", path));
  RunSnapshots(path, opts);
}

}  // namespace torvane
