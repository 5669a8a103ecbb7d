#include "funcs/process_exit.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "funcs/log_writers.h"
#include "platform/service.h"

namespace torvane {

void ExitProcess(int status) {
  platform::NoteProcessEnd(status);
  // A console nobody reads does not hold the end: its writer may be stuck
  // in a write, holding the stream.
  if (FlushConsole(std::chrono::seconds(1))) std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

namespace {
std::atomic<void (*)()> usagePrinter{nullptr};
}  // namespace

void SetUsagePrinter(void (*print)()) {
  usagePrinter.store(print);
}

void PrintWithUsage(std::string_view message) {
  FlushConsole(std::chrono::seconds(1));  // what came before stays before
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fflush(stdout);
  if (void (*print)() = usagePrinter.load()) print();
}

}  // namespace torvane
