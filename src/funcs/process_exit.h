// Ending the process from master mode, where background tasks may be blocked
// on shared objects at any moment.
#pragma once

#include <string_view>

namespace torvane {

// Flushes the standard streams and ends the process with `status` without
// running static destructors or exit handlers: the objects the background
// tasks wait on or use (the boiler list, the table, condition variables)
// stay intact until the process is gone, so the exit can never block.
[[noreturn]] void ExitProcess(int status);

// The options listing shown after an invalid start value: the program
// registers its printer at start (nothing is shown before that).
void SetUsagePrinter(void (*print)());
// Writes `message` to standard output, then the options listing.
void PrintWithUsage(std::string_view message);

}  // namespace torvane
