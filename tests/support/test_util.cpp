/*
 * Reads and writes whole files in binary mode, so line ends stay untouched, and counts matches in
 * text.
 */
#include "support/test_util.h"

#include <fstream>
#include <sstream>

namespace torvane::testing {

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Steps on by one character, so "aa" is found twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace torvane::testing
