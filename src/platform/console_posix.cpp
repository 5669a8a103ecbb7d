/*
 * Reads a line with terminal echo off and tells whether an output stream is the systemd journal.
 * ReadSecretLine changes the terminal only when standard input is one, and puts the saved settings
 * back after reading.
 */
#include "platform/console.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace torvane::platform {

void PrepareConsole() {}

bool ReadSecretLine(const std::string& prompt, std::string* out) {
  out->clear();
  termios old{};
  const bool tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (tty) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the line end still shows, so the next prompt starts a line
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  bool got = false;
  for (;;) {
    char c;
    // One byte per read, without stdio buffering, leaves whatever follows the line end for the
    // next reader.
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n <= 0) break;
    // An empty line thus returns true with an empty result, while input that ends before any byte
    // returns false.
    got = true;
    if (c == '\n') break;
    out->push_back(c);
  }
  if (tty) ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return got;
}

namespace {

bool IsJournal(int fd) {
  const char* js = std::getenv("JOURNAL_STREAM");
  if (js == nullptr || *js == '\0') return false;
  uintmax_t dev = 0, ino = 0;
  char tail = 0;
  // The extra %c catches trailing text: "8:123" converts two fields, "8:123x" three, and is
  // refused.
  if (std::sscanf(js, "%ju:%ju%c", &dev, &ino, &tail) != 2) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<uintmax_t>(st.st_dev) == dev && static_cast<uintmax_t>(st.st_ino) == ino;
}

}  // namespace

bool StdoutIsJournal() {
  return IsJournal(STDOUT_FILENO);
}

bool StderrIsJournal() {
  return IsJournal(STDERR_FILENO);
}

}  // namespace torvane::platform
