#include "funcs/csv.h"

namespace torvane {

namespace {

// Position just after the line end at or after `from` (or the end of text).
size_t AfterLineEnd(std::string_view text, size_t from) {
  size_t nl = text.find('\n', from);
  return nl == std::string_view::npos ? text.size() : nl + 1;
}

}  // namespace

CsvReader::Result CsvReader::Next(std::vector<std::string>& fields) {
  fields.clear();
  error_.clear();
  if (pos_ >= text_.size()) return Result::kEnd;

  const size_t start = pos_;
  line_ = nextLine_;
  size_t lines = 1;  // lines the record spans
  size_t i = pos_;
  std::string field;

  auto reject = [&](std::string why) {
    error_ = std::move(why);
    fields.clear();
    // Resume on the line after the one where the record began.
    pos_ = AfterLineEnd(text_, start);
    nextLine_ = line_ + 1;
    return Result::kBad;
  };

  for (;;) {
    field.clear();
    if (i < text_.size() && text_[i] == '"') {
      // Quoted field.
      ++i;
      for (;;) {
        if (i >= text_.size()) return reject("unterminated quoted field");
        char c = text_[i];
        if (c == '"') {
          if (i + 1 < text_.size() && text_[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        if (c == '\n') ++lines;
        field += c;
        ++i;
      }
      // After the closing quote: a separator or the end of the line.
      if (i < text_.size() && text_[i] == '\r' && i + 1 < text_.size() && text_[i + 1] == '\n') ++i;
      if (i < text_.size() && text_[i] != ',' && text_[i] != '\n') {
        return reject("text after a closing quote");
      }
    } else {
      while (i < text_.size() && text_[i] != ',' && text_[i] != '\n') {
        if (text_[i] == '"') return reject("quote inside an unquoted field");
        field += text_[i];
        ++i;
      }
      if (!field.empty() && field.back() == '\r' && (i >= text_.size() || text_[i] == '\n')) {
        field.pop_back();
      }
    }
    fields.push_back(std::move(field));
    if (i >= text_.size()) break;
    if (text_[i] == '\n') {
      ++i;
      break;
    }
    ++i;  // the comma
  }
  pos_ = i;
  nextLine_ = line_ + lines;
  return Result::kRecord;
}

std::string CsvField(std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace torvane
