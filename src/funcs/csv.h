// Comma-separated records as the history files hold them: standard double
// quote rules (a quoted field may hold commas, line ends and doubled quotes),
// records of any length, LF or CR LF line ends.
//
// A record the reader rejects (a stray quote in an unquoted field, text after
// a closing quote, a quote that never closes) is reported once and reading
// goes on with the line after the one where that record began, so one bad or
// torn line never hides the lines after it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace torvane {

// One field as a record is written: quoted (inner quotes doubled) when it
// holds a comma, a quote or a line end, as is otherwise.
std::string CsvField(std::string_view s);

class CsvReader {
 public:
  enum class Result { kRecord, kBad, kEnd };

  explicit CsvReader(std::string_view text) : text_(text) {}

  // The next record into `fields`. kBad: the record starting at line `line()`
  // was rejected (`fields` is cleared); kEnd: nothing more.
  Result Next(std::vector<std::string>& fields);

  // Line number (from 1) where the last returned record began.
  size_t line() const { return line_; }
  // Why the last kBad record was rejected.
  const std::string& error() const { return error_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  size_t nextLine_ = 1;
  size_t line_ = 0;
  std::string error_;
};

}  // namespace torvane
