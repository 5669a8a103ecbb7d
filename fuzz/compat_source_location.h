// Forced into every fuzz build: clang 14 with the system's libstdc++ 12 has no
// std::source_location (the library needs a compiler built-in that clang 14
// lacks). The stand-in gives the same members from clang's older built-ins.
#pragma once

#include <source_location>

#ifndef __cpp_lib_source_location
namespace std {
struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* func = __builtin_FUNCTION(),
                                           unsigned line = __builtin_LINE()) noexcept {
    source_location l;
    l.file_ = file;
    l.func_ = func;
    l.line_ = line;
    return l;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return func_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* func_ = "";
  unsigned line_ = 0;
};
}  // namespace std
#endif
