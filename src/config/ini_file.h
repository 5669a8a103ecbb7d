// The INI dialect of the configuration files:
//  - section and key names match without regard to case and are kept in
//    lower case;
//  - a key is separated from its value by "=" or ":", whichever comes first;
//  - lines beginning with ";" or "#" are comments; there are no comments
//    after a value (";" or "#" later in a line belong to the value; a load
//    notes an unquoted value holding a blank followed by ";" or "#", which is
//    almost always a comment meant);
//  - keys before the first section header belong to the default section "";
//  - an absent key reads as empty text;
//  - a value wrapped in one pair of double quotes or backquotes loses them;
//  - a UTF-8 byte-order mark at the start is skipped; CR LF line ends are fine.
// Loading several files merges them: a later file's key wins.
// Only regular files of at most 4 MiB are read; a message quotes a bad line
// by its first 200 bytes at most.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace torvane {

inline constexpr uint64_t kMaxIniFileBytes = uint64_t{4} << 20;
inline constexpr size_t kMaxQuotedLine = 200;

// Integer with automatic base: decimal, hexadecimal after "0x", octal after a
// leading 0, optional sign. Anything else (including overflow of 64 bits) is
// not an integer.
std::optional<int64_t> ParseAutoBaseInt(std::string_view text);

class IniFile {
 public:
  // What a load noticed that is not an error but rarely meant: a section
  // header twice in one file (its keys merge), a key twice in one section of
  // one file (the later value wins).
  struct Note {
    std::string file;
    size_t line = 0;
    std::string section, key;  // lower case
    std::string text;
  };

  // Merges INI text into this file. Fails (and changes nothing) on text that
  // is not INI: NUL bytes, an unclosed section header, a line that is neither
  // a comment, a section header nor a key with a separator.
  ErrorRef LoadText(std::string_view text, std::string_view source_name);
  // Reads and merges a file; a path that is not a regular file (a folder, a
  // FIFO, a device, a link to one), a file over 4 MiB, I/O errors and parse
  // errors fail.
  ErrorRef LoadFile(const std::string& path);

  bool HasSection(std::string_view section) const;
  bool HasKey(std::string_view section, std::string_view key) const;
  // Value of a key, empty text when absent.
  std::string Get(std::string_view section, std::string_view key) const;
  // The line (from 1) of the key's value in effect, or of the section's first
  // header when `key` is empty; 0 when there is none.
  size_t Line(std::string_view section, std::string_view key = {}) const;
  // The key's value when it reads as an integer.
  std::optional<int64_t> GetInt(std::string_view section, std::string_view key) const;
  // Keys of a section in lower case, in the order they first appeared.
  std::vector<std::string> Keys(std::string_view section) const;
  // Names of the sections in lower case, in byte order ("" is the top level).
  std::vector<std::string> Sections() const;
  // The notes of every load, in order.
  const std::vector<Note>& Notes() const { return notes_; }

 private:
  struct Section {
    std::vector<std::string> order;
    std::map<std::string, std::string> values;
    std::map<std::string, size_t> lines;
    size_t header = 0;
  };
  std::map<std::string, Section> sections_;
  std::vector<Note> notes_;
};

}  // namespace torvane
