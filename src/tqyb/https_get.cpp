/*
 * Fetches one URL per call through a fresh libcurl handle and reports the outcome in a result
 * whose stage tells which part failed. A TrustStore, built beforehand, joins the system's
 * certificate bundle with an extra PEM file, and no request is sent while it carries an error. The
 * reply body collects in a sink that ends the transfer once the size limit would be passed.
 * libcurl's process-wide setup runs once, however many threads arrive.
 */
#include "tqyb/https_get.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

namespace torvane {
namespace {

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool ReadWholeFile(const std::string& path, std::string* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = fmt::format("{}: {}", path, std::strerror(errno));
    return false;
  }
  std::ostringstream ss;
  // An empty file sets the fail bit of ss, not of in, so it counts as read and gives an empty
  // text.
  ss << in.rdbuf();
  if (in.bad()) {
    *error = fmt::format("{}: read failed", path);
    return false;
  }
  *out = ss.str();
  return true;
}

struct BodySink {
  std::string body;
  size_t max = 0;
  bool too_large = false;
};

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t len = size * n;
  // A body of exactly max bytes still passes: with max 10 and 8 bytes held, 2 more fit, while 3
  // end the transfer.
  if (sink->body.size() + len > sink->max) {
    sink->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body.append(data, len);
  return len;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

TrustStore::TrustStore(std::string cafile) {
  if (cafile.empty()) return;
  std::string extra;
  if (!ReadWholeFile(cafile, &extra, &error_)) {
    error_ = "cafile " + error_;
    return;
  }
  // The system's bundle first, so that the extra file adds to it rather than
  // replacing it.
  GlobalInitOnce();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info && info->cainfo) {
    std::string system, ignored;
    if (ReadWholeFile(info->cainfo, &system, &ignored)) pem_ = std::move(system);
  }
  // The END line of the bundle and the BEGIN line of the extra file must not run together, or the
  // PEM text could not be parsed.
  if (!pem_.empty() && pem_.back() != '\n') pem_ += '\n';
  pem_ += extra;
}

HttpGetResult HttpGet(const std::string& url, const TrustStore& trust,
                      const HttpGetLimits& limits) {
  HttpGetResult res;
  auto fail = [&](HttpGetResult::Stage stage, std::string reason) {
    res.stage = stage;
    res.error = fmt::format("Get \"{}\": {}", url, reason);
    return res;
  };
  if (!trust.error().empty()) return fail(HttpGetResult::Stage::kRequest, trust.error());

  GlobalInitOnce();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return fail(HttpGetResult::Stage::kRequest, "curl_easy_init failed");
  CURL* c = curl.get();

  char errbuf[CURL_ERROR_SIZE] = {0};
  BodySink sink;
  sink.max = limits.max_body;

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_DEFAULT_PROTOCOL, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for its time limits, which would disturb the other threads of
  // the process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
  // Refuses at once when the server announces a larger size; a reply without a length is caught by
  // WriteBody as it arrives.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_blob blob{};
  if (!trust.pem().empty()) {
    blob.data = const_cast<char*>(trust.pem().data());
    blob.len = trust.pem().size();
    // libcurl reads the PEM text in place, so the trust store must stay alive and unchanged until
    // the transfer ends.
    blob.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  }

  const CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);

  auto reason = [&] {
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      return fmt::format("reply body over {} bytes", limits.max_body);
    }
    return std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  };
  // The status is judged before the transfer code, so a 404 whose body was also too long is
  // reported as "status 404". Since redirects are not followed, a 301 ends here too.
  if (res.status != 0 && res.status != 200) {
    return fail(HttpGetResult::Stage::kRequest, fmt::format("status {}", res.status));
  }
  if (rc != CURLE_OK) {
    // No status yet: the request itself failed; a 200 status means the body
    // could not be read whole.
    return fail(res.status == 0 ? HttpGetResult::Stage::kRequest : HttpGetResult::Stage::kBody,
                reason());
  }
  res.body = std::move(sink.body);
  return res;
}

}  // namespace torvane
