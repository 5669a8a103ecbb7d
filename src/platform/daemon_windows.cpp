#include "platform/daemon.h"

#include <windows.h>

#include <thread>
#include <utility>

#include "platform/mutex.h"

namespace torvane::platform {

namespace {

std::function<void()>* stopHandler = nullptr;  // set once, used until the process ends

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    // Not CTRL_LOGOFF_EVENT: a service gets it whenever any user logs off,
    // and must run on.
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (stopHandler != nullptr) (*stopHandler)();  // ends the process
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

// Windows has no notify socket: the service control manager learns the
// state from the service's own status reports.
bool NotifyServiceManager(std::string_view) {
  return false;
}

std::chrono::microseconds WatchdogInterval() {
  return std::chrono::microseconds(0);
}

void OnStopRequest(std::function<void()> onStop) {
  stopHandler = new std::function<void()>(std::move(onStop));
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

namespace {

// Set once at start; reloads come one at a time.
std::function<void(const char*)>* reloadHandler = nullptr;
Mutex reloadMu;

}  // namespace

void OnReloadRequest(std::function<void(const char*)> onReload) {
  reloadHandler = new std::function<void(const char*)>(std::move(onReload));
}

void RequestReload() {
  if (reloadHandler == nullptr) return;
  std::thread([] {
    MutexLock lock(reloadMu);
    (*reloadHandler)("service");
  }).detach();
}

}  // namespace torvane::platform
