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
std::mutex g_ready_mu;
std::condition_variable g_ready_cv;
bool g_ready = false;
}  // namespace

void MarkGlListReady() {
  {
    std::lock_guard<std::mutex> lock(g_ready_mu);
    g_ready = true;
  }
  g_ready_cv.notify_all();
}

void WaitGlListReady() {
  std::unique_lock<std::mutex> lock(g_ready_mu);
  g_ready_cv.wait(lock, [] { return g_ready; });
}

bool GlListReady() {
  std::lock_guard<std::mutex> lock(g_ready_mu);
  return g_ready;
}

}  // namespace torvane
