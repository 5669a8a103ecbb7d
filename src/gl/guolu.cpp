#include "gl/guolu.h"

#include <condition_variable>
#include <mutex>

namespace torvane {

std::vector<std::shared_ptr<GuoLu>> glList = [] {
  std::vector<std::shared_ptr<GuoLu>> list;
  list.reserve(4);
  return list;
}();

namespace {
// Background tasks wait on these for the life of the process: they are never
// destroyed, so no exit path can tear them down under a waiting thread.
struct ReadyState {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
};
ReadyState& Ready() {
  static ReadyState* state = new ReadyState;
  return *state;
}
}  // namespace

void MarkGlListReady() {
  ReadyState& r = Ready();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    r.ready = true;
  }
  r.cv.notify_all();
}

void WaitGlListReady() {
  ReadyState& r = Ready();
  std::unique_lock<std::mutex> lock(r.mu);
  r.cv.wait(lock, [&r] { return r.ready; });
}

bool GlListReady() {
  ReadyState& r = Ready();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.ready;
}

}  // namespace torvane
