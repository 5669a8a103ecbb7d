#include "funcs/ticker.h"

#include <algorithm>

namespace torvane {

void RunTicks(Clock& clock, std::chrono::nanoseconds interval, std::stop_token stop,
              const std::function<void()>& tick) {
  // Without a way to stop, sleep to the tick at once; otherwise in short
  // slices so that a stop request is seen.
  const std::chrono::nanoseconds slice =
      stop.stop_possible() ? std::chrono::nanoseconds(std::chrono::milliseconds(200)) : interval;
  const Clock::MonoTime start = clock.Mono();
  int64_t n = 1;
  while (!stop.stop_requested()) {
    const Clock::MonoTime due = start + n * interval;
    for (Clock::MonoTime now = clock.Mono(); now < due; now = clock.Mono()) {
      if (stop.stop_requested()) return;
      clock.SleepFor(std::min<std::chrono::nanoseconds>(due - now, slice));
    }
    if (stop.stop_requested()) return;
    tick();
    // The next tick is the first grid point still ahead.
    n = (clock.Mono() - start) / interval + 1;
  }
}

}  // namespace torvane
