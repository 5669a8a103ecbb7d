#include "funcs/log_writers.h"

#include <cstdio>

namespace torvane {

WriteFn StdoutWriter() {
  return [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  };
}

WriteFn StderrWriter() {
  return [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
  };
}

// ---------------------------------------------------------------------------
// ErrLog

namespace {

// Backslash escapes of a quoted value, or null for a byte without one.
const char* NamedEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

}  // namespace

std::string QuoteLogValue(std::string_view v) {
  bool bare = true;
  for (unsigned char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) {
      bare = false;
      break;
    }
  }
  if (bare) return std::string(v);

  std::string out = "\"";
  size_t i = 0;
  while (i < v.size()) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (const char* named = NamedEscape(c)) {
      out += named;
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (size_t len = Utf8SequenceLength(v, i); len > 0) {
      out.append(v.substr(i, len));  // ASCII and well-formed UTF-8 unchanged
      i += len;
    } else {
      out += fmt::format("\\x{:02x}", c);  // a byte that is not UTF-8
      ++i;
    }
  }
  out += '"';
  return out;
}

namespace {

// "void torvane::AppendFile(const string&, ...)" -> "torvane::AppendFile"
std::string QualifiedName(std::string_view signature) {
  size_t paren = signature.find('(');
  std::string_view head = signature.substr(0, paren);
  size_t space = head.rfind(' ');
  if (space != std::string_view::npos) head = head.substr(space + 1);
  return std::string(head);
}

// Source path relative to the project folder, as path:line.
std::string ShortSource(const std::source_location& loc) {
  static const std::string_view kRoot = [] {
    std::string_view self = __FILE__;
    size_t pos = self.rfind("src/funcs/log_writers.cpp");
    return pos == std::string_view::npos ? std::string_view() : self.substr(0, pos);
  }();
  std::string_view file = loc.file_name();
  if (!kRoot.empty() && file.substr(0, kRoot.size()) == kRoot) file.remove_prefix(kRoot.size());
  return fmt::format("{}:{}", file, loc.line());
}

}  // namespace

ErrLog::ErrLog(Clock* clock, WriteFn out) : clock_(clock), out_(std::move(out)) {}

void ErrLog::SetOutput(WriteFn out) {
  MutexLock lock(mu_);
  out_ = std::move(out);
}

void ErrLog::Entry(std::string_view msg, const std::source_location& loc) {
  MutexLock lock(mu_);
  if (!out_) return;
  std::string line = fmt::format("time={} level=info msg={} func={} file={}\n",
                                 QuoteLogValue(FormatRfc3339(clock_->Now())), QuoteLogValue(msg),
                                 QuoteLogValue(QualifiedName(loc.function_name())),
                                 QuoteLogValue(ShortSource(loc)));
  out_(line);
}

// ---------------------------------------------------------------------------
// DebugLog

DebugLog::DebugLog(Clock* clock, WriteFn out, Header header)
    : clock_(clock), out_(std::move(out)), header_(header) {}

bool DebugLog::Enabled() {
  MutexLock lock(mu_);
  return static_cast<bool>(out_);
}

void DebugLog::SetOutput(WriteFn out) {
  MutexLock lock(mu_);
  out_ = std::move(out);
}

void DebugLog::SetHeader(Header header) {
  MutexLock lock(mu_);
  header_ = header;
}

void DebugLog::SetPrefix(std::string prefix) {
  MutexLock lock(mu_);
  prefix_ = std::move(prefix);
}

void DebugLog::Line(std::string_view text) {
  MutexLock lock(mu_);
  if (!out_) return;
  std::string line = prefix_;
  switch (header_) {
    case Header::kNone:
      break;
    case Header::kDateTime:
      line += FormatLogDateTime(clock_->Now()) + " ";
      break;
    case Header::kTimeMicros:
      line += FormatHmsMicros(clock_->Now()) + " ";
      break;
  }
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  out_(line);
}

}  // namespace torvane
