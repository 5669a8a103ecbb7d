#include "platform/console.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>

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
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n <= 0) break;
    got = true;
    if (c == '\n') break;
    out->push_back(c);
  }
  if (tty) ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return got;
}

}  // namespace torvane::platform
