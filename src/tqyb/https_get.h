// One GET request over HTTPS (or plain HTTP where the URL asks for it) with
// libcurl: peer certificate and host name always verified, bounded time and
// bounded reply body.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace torvane {

struct HttpGetLimits {
  std::chrono::milliseconds connect_timeout{5000};  // TCP and TLS handshake
  std::chrono::milliseconds total_timeout{20000};   // the whole request
  size_t max_body = 1 << 20;                        // a longer reply body fails
};

struct HttpGetResult {
  // Where the request failed: none, before a status arrived (connection,
  // TLS, time limit, a status other than 200) or while the body was read.
  enum class Stage { kOk, kRequest, kBody };
  Stage stage = Stage::kOk;
  long status = 0;
  std::string body;
  std::string error;  // empty on success; may quote the URL
  bool ok() const { return stage == Stage::kOk; }
};

// Trusted certificates: the system's bundle plus, when `cafile` is set, the
// PEM certificates of that file.
class TrustStore {
 public:
  explicit TrustStore(std::string cafile = {});
  // Empty when the default store serves (no extra file).
  const std::string& pem() const { return pem_; }
  // Why the extra file could not be read; empty when all is well.
  const std::string& error() const { return error_; }

 private:
  std::string pem_;
  std::string error_;
};

// Only "http" and "https" URLs are fetched; no redirect is followed.
HttpGetResult HttpGet(const std::string& url, const TrustStore& trust, const HttpGetLimits& limits);

}  // namespace torvane
