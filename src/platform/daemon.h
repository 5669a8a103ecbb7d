// What a service manager expects of a long-running process: to hear when it
// is ready, a watchdog ping while it works, and an orderly end when asked.
// On Linux the manager is systemd (its notify protocol: datagrams to the
// socket named by NOTIFY_SOCKET); elsewhere there is none to tell.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace torvane::platform {

// Sends one state ("READY=1", "WATCHDOG=1", "STOPPING=1") to the service
// manager. False when the process has none or the send failed; never blocks.
bool NotifyServiceManager(std::string_view state);

// The watchdog interval the service manager asks for (WATCHDOG_USEC, when
// WATCHDOG_PID is unset or this process); zero when it asks for none.
std::chrono::microseconds WatchdogInterval();

// Runs `onStop` on a task of its own when the process is asked to end
// (SIGTERM or SIGINT; on Windows Ctrl-C, Ctrl-Break, closing the console or
// shutdown). `onStop` ends the process. Call it before any other thread is
// started: on POSIX the signals are blocked in every thread and taken by
// that task alone (SIGHUP too, for OnReloadRequest's task).
void OnStopRequest(std::function<void()> onStop);

// Runs `onReload` each time the process is asked to read its configuration
// again, with who asked: "SIGHUP" on POSIX (systemctl reload); run as a
// Windows service, "service" for the service control "paramchange"
// (`torvane -service reload`, `sc control torvane paramchange`). Calls come
// one at a time, on a task of their own. On POSIX, call it before any other
// thread is started, as OnStopRequest.
void OnReloadRequest(std::function<void(const char* source)> onReload);

// Runs the function OnReloadRequest set, on a task of its own; nothing when
// none is set. (The Windows service's control handler calls it.)
void RequestReload();

}  // namespace torvane::platform
