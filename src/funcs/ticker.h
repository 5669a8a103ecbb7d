// A fixed-grid ticker for the once-a-minute tasks.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "funcs/clock.h"

namespace torvane {

// Calls `tick` on a fixed grid from now: first one `interval` after the
// start, then every `interval`. Ticks that fall due while `tick` runs are
// dropped, not made up. Returns when `stop` is requested (never, without a
// stop source).
void RunTicks(Clock& clock, std::chrono::nanoseconds interval, std::stop_token stop,
              const std::function<void()>& tick);

}  // namespace torvane
