// Master mode as a Windows service, and the commands that install and control
// it: `torvane -service install|uninstall|start|stop|status|reload`. Elsewhere every
// command answers that services are a Windows feature.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace torvane::platform {

inline constexpr const char* kServiceName = "torvane";

// Runs master mode with the given options; never returns.
using MasterRunner = std::function<void(const std::vector<std::string>&)>;

// `args` are the words after -service: the verb, then for install the
// options master mode is to run with (the current folder becomes the
// service's working folder, where its INI files are). The verb run is the
// one the service control manager starts the program with. Prints one line
// and returns the exit status: 0 done, 1 refused or failed.
int ServiceCommand(const std::vector<std::string>& args, const MasterRunner& run_master);

// What must happen before a service asked to stop ends its process (the
// orderly stop of master mode); run once the stop is reported pending and
// before the service reports itself stopped. It must return (a second stop
// request waits for the first and returns), so that the stop is always
// reported.
void SetBeforeServiceEnd(std::function<void()> fn);

// When the process runs as a Windows service: asks it to stop as the
// service control manager would (stop pending, then the stop path set by
// SetBeforeServiceEnd, stopped reported, process ended) and returns true; the
// caller only waits. False when the process is no service (the caller ends
// it itself).
bool RequestServiceStop();

// Called just before the process ends with `status` from master mode: run
// as a service, a status other than 0 is a fatal end and is written to the
// event log. Nothing to do in console mode.
void NoteProcessEnd(int status);

}  // namespace torvane::platform
