// A clock that tests move by hand.
#pragma once

#include <chrono>
#include <mutex>

#include "funcs/clock.h"

namespace torvane::testing {

class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime{}) : wall_(start) {}

  WallTime Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return wall_;
  }
  MonoTime Mono() override {
    std::lock_guard<std::mutex> lock(mu_);
    return mono_;
  }
  // Sleeping advances the clock at once.
  void SleepFor(std::chrono::nanoseconds d) override { Advance(d); }

  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
  void Set(WallTime t) {
    std::lock_guard<std::mutex> lock(mu_);
    wall_ = t;
  }

 private:
  std::mutex mu_;
  WallTime wall_;
  MonoTime mono_{};
};

}  // namespace torvane::testing
