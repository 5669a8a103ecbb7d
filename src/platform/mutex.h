// The mutexes of torvane: std::mutex and std::shared_mutex with the lock
// annotations of platform/thread_annotations.h, so that a clang build with
// -Wthread-safety checks every GUARDED_BY field and REQUIRES contract.
//
//   Mutex mu_;  int n_ GUARDED_BY(mu_);
//   { MutexLock l(mu_); ++n_; }            // scoped, like std::lock_guard
//   { MutexLock l(mu_); cv_.Wait(l, [&] { return n_ > 0; }); }
//
// A MutexLock may be unlocked and locked again inside its scope (Unlock/Lock),
// as std::unique_lock can; it releases the mutex at the end only if it holds it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>

#include "platform/thread_annotations.h"

namespace torvane {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds this mutex (checked nowhere else).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  friend class CondVar;
  std::mutex mu_;
};

// Tag for a MutexLock that takes over a mutex its caller already locked.
struct AdoptLock {};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lk_(mu.mu_) {}
  MutexLock(Mutex& mu, AdoptLock) REQUIRES(mu) : lk_(mu.mu_, std::adopt_lock) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() { lk_.unlock(); }
  void Lock() ACQUIRE() { lk_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lk_;
};

// A condition variable waited on with a MutexLock held; the mutex is held
// again when a wait returns. The waits that take a stop_token also end when a
// stop is requested (then they return false, or what `pred` says).
class CondVar {
 public:
  void Wait(MutexLock& l) { cv_.wait(l.lk_); }
  template <class Pred>
  void Wait(MutexLock& l, Pred pred) {
    cv_.wait(l.lk_, pred);
  }
  template <class Pred>
  bool Wait(MutexLock& l, std::stop_token stop, Pred pred) {
    return cv_.wait(l.lk_, stop, pred);
  }
  // False when the time ran out before `pred` held.
  template <class Rep, class Period, class Pred>
  bool WaitFor(MutexLock& l, std::chrono::duration<Rep, Period> d, Pred pred) {
    return cv_.wait_for(l.lk_, d, pred);
  }
  template <class Rep, class Period, class Pred>
  bool WaitFor(MutexLock& l, std::stop_token stop, std::chrono::duration<Rep, Period> d,
               Pred pred) {
    return cv_.wait_for(l.lk_, stop, d, pred);
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

// A reader-writer mutex: many readers or one writer.
class CAPABILITY("shared_mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace torvane
