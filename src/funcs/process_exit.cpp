#include "funcs/process_exit.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "funcs/log_writers.h"
#include "platform/service.h"

namespace torvane {

void ExitProcess(int status) {
  platform::NoteProcessEnd(status);
  FlushConsole(std::chrono::seconds(1));  // a console nobody reads does not hold the end
  std::fflush(stdout);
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
