// Errors are values returned beside results. An error is a shared, immutable
// message; the fixed transport errors are single instances compared by
// identity (`err == ErrTxResSize`). A null ErrorRef means success.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace torvane {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

using ErrorRef = std::shared_ptr<const Error>;

inline ErrorRef MakeError(std::string message) {
  return std::make_shared<const Error>(std::move(message));
}

}  // namespace torvane

// Errors print as their message; no error prints as "<nil>".
template <>
struct fmt::formatter<torvane::ErrorRef> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const torvane::ErrorRef& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(
        e ? std::string_view(e->message()) : std::string_view("<nil>"), ctx);
  }
};
