// The one fake clock of the tests, fuzz targets and benchmarks. By default
// time moves only by hand (Advance, Set) and a sleep moves it at once; three
// switches cover the other uses:
//  - SetMonoStep(d): every Mono() read moves the clock by d (code that
//    measures spans between reads sees time pass without sleeping);
//  - UseRealIntervals(): Mono() and sleeps are the real ones, the wall clock
//    stays where it was set (log lines keep one time);
//  - LimitSleeps(): a sleep moves the clock only by what Allow() granted;
//    without an allowance it waits a few real milliseconds and returns, so a
//    loop that sleeps still sees a stop request.
#pragma once

#include <algorithm>
#include <chrono>

#include "funcs/clock.h"
#include "platform/mutex.h"

namespace torvane::testing {

class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime{}) : wall_(start) {}

  WallTime Now() override {
    MutexLock lock(mu_);
    return wall_;
  }
  MonoTime Mono() override {
    MutexLock lock(mu_);
    if (realIntervals_) return Clock::Real()->Mono();
    if (monoStep_ > std::chrono::nanoseconds::zero()) AdvanceLocked(monoStep_);
    return mono_;
  }
  void SleepFor(std::chrono::nanoseconds d) override {
    MutexLock lock(mu_);
    if (realIntervals_) {
      lock.Unlock();
      Clock::Real()->SleepFor(d);
      return;
    }
    if (!limitSleeps_) {
      AdvanceLocked(d);
      return;
    }
    if (allowed_ <= std::chrono::nanoseconds::zero()) {
      allowance_.WaitFor(lock, std::chrono::milliseconds(5), [] { return false; });
      return;
    }
    const auto step = std::min(d, allowed_);
    allowed_ -= step;
    AdvanceLocked(step);
  }

  void Advance(std::chrono::nanoseconds d) {
    MutexLock lock(mu_);
    AdvanceLocked(d);
  }
  void Set(WallTime t) {
    MutexLock lock(mu_);
    wall_ = t;
  }

  void SetMonoStep(std::chrono::nanoseconds d) {
    MutexLock lock(mu_);
    monoStep_ = d;
  }
  void UseRealIntervals() {
    MutexLock lock(mu_);
    realIntervals_ = true;
  }
  void LimitSleeps() {
    MutexLock lock(mu_);
    limitSleeps_ = true;
  }
  // Lets sleeps move the clock by `d` more, in all.
  void Allow(std::chrono::nanoseconds d) {
    MutexLock lock(mu_);
    allowed_ += d;
    allowance_.SignalAll();
  }
  // What is left of the allowance.
  std::chrono::nanoseconds Allowed() {
    MutexLock lock(mu_);
    return allowed_;
  }

 private:
  void AdvanceLocked(std::chrono::nanoseconds d) REQUIRES(mu_) {
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    mono_ += std::chrono::duration_cast<MonoTime::duration>(d);
  }

  Mutex mu_;
  CondVar allowance_;
  WallTime wall_ GUARDED_BY(mu_);
  MonoTime mono_ GUARDED_BY(mu_){};
  std::chrono::nanoseconds monoStep_ GUARDED_BY(mu_){0};
  std::chrono::nanoseconds allowed_ GUARDED_BY(mu_){0};
  bool realIntervals_ GUARDED_BY(mu_) = false;
  bool limitSleeps_ GUARDED_BY(mu_) = false;
};

}  // namespace torvane::testing
