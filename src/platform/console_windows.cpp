// The Windows console shows bytes in its own code page: switch it to UTF-8.
// Standard output and error are binary, so that the program writes the same
// bytes as on Linux (no "\r" added before each "\n"; the console shows a
// bare "\n" as a line end).
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "platform/console.h"

namespace torvane::platform {

void PrepareConsole() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

bool ReadSecretLine(const std::string& prompt, std::string* out) {
  out->clear();
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode)) {
    // A console: echo off, read as UTF-16, hand back UTF-8.
    SetConsoleMode(in, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT |
                           ENABLE_PROCESSED_INPUT);
    std::fwrite(prompt.data(), 1, prompt.size(), stderr);
    std::fflush(stderr);
    std::wstring line;
    bool got = false;
    for (;;) {
      wchar_t buf[256];
      DWORD n = 0;
      if (!ReadConsoleW(in, buf, 256, &n, nullptr) || n == 0) break;
      got = true;
      line.append(buf, n);
      if (!line.empty() && line.back() == L'\n') break;
    }
    SetConsoleMode(in, mode);
    std::fputs("\n", stderr);
    while (!line.empty() && (line.back() == L'\n' || line.back() == L'\r')) line.pop_back();
    if (!line.empty()) {
      const int size = WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()),
                                           nullptr, 0, nullptr, nullptr);
      out->resize(static_cast<size_t>(size));
      WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), out->data(), size,
                          nullptr, nullptr);
    }
    SecureZeroMemory(line.data(), line.size() * sizeof(wchar_t));
    return got;
  }
  // A pipe or a file: the next line as it is.
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  bool got = false;
  for (int c; (c = std::fgetc(stdin)) != EOF;) {
    got = true;
    if (c == '\n') break;
    out->push_back(static_cast<char>(c));
  }
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return got;
}

// The Windows service's output goes to no journal.
bool StdoutIsJournal() {
  return false;
}

bool StderrIsJournal() {
  return false;
}

}  // namespace torvane::platform
