// The HTTP listener: a small server on Boost.Beast with the router the
// service's routes rely on.
//
// Routing: a pattern ending in "/" covers its whole subtree, any other
// pattern matches exactly; the longest matching pattern wins; every method is
// accepted. A request for a subtree's path without its trailing slash
// ("/gl/health" for "/gl/health/") is answered 301 to the path with it.
//
// Limits: request headers 8 KiB (431 beyond), body 64 KiB (413 beyond); a
// request must arrive whole within 10 s of its first byte; an idle
// keep-alive connection closes after 30 s; at most 512 open connections
// (further ones are closed at once). Connections are dealt to the socket
// threads in turn and each stays on its thread, so its steps need no
// locking. A reply with a shared body goes out from a memory file holding
// the whole reply where the system has them. When accept fails (no descriptors left)
// it is tried again after 50 ms, never at once. A request that expects
// "100-continue" gets the interim reply before its body is read. Handlers
// marked blocking (those that wait for the bus or read files at length) run
// on a pool of their own, so socket threads never wait behind the bus lock
// or a long read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace torvane {

// Query or form values: name to values in order of appearance.
using FormValues = std::map<std::string, std::vector<std::string>>;

// Percent-decoding; '+' becomes a blank when `plus_is_space`. False on a
// malformed escape.
bool PercentDecode(std::string_view in, std::string* out, bool plus_is_space);
// Parses "a=1&b=2" into `out` (appending). Fails on a malformed escape with
// the text of the failure; pairs before it are kept.
ErrorRef ParseFormText(std::string_view text, FormValues* out);

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as received
  std::string path;    // percent-decoded path
  std::string rawQuery;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;
  std::string remote;  // "203.0.113.5:50122", "[2001:db8::1]:50122"
  bool tls = false;  // came over HTTPS
  // Who sent it as the event log names them ("alice@192.0.2.7"): set by the
  // route's access check before the handler runs; empty where no account
  // applies (the handler names the address).
  mutable std::string actor;

  // First value of a header (case-insensitive name), empty when absent.
  std::string Header(std::string_view name) const;
  // Query and, for a URL-encoded body, the body's fields (query first).
  // Parsed once; `error` holds the failure of a malformed text.
  const FormValues& Form() const;
  ErrorRef FormError() const;
  // First value of a form field; empty when absent.
  std::string FormValue(const std::string& name) const;
  // Whether the field is present.
  bool HasForm(const std::string& name) const;

 private:
  void ParseForm() const;
  mutable bool formParsed_ = false;
  mutable FormValues form_;
  mutable ErrorRef formErr_;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, sent as the body instead of `body`, without a copy: a
  // rendering its owner keeps and shares with every reader.
  std::shared_ptr<const std::string> sharedBody;

  // The body that is sent: `sharedBody` when set, else `body`.
  const std::string& Body() const { return sharedBody ? *sharedBody : body; }

  // Sets or replaces a header; each CR, LF and NUL of the value becomes a
  // blank (the engine does the same for values added otherwise).
  void Set(std::string name, std::string value);
  bool Has(std::string_view name) const;
  // Status 301 to `location` (CR, LF and NUL percent-escaped).
  void Redirect(const std::string& location);
};

// `value` with each CR, LF and NUL replaced by a blank.
std::string SafeHeaderValue(std::string_view value);

// Appends the status line and header block of `res` as the engine sends it
// to a request of HTTP `version` (10 or 11): each header once (a name given
// twice, in any case, keeps its last value, at the place of that last
// occurrence), values made safe and trimmed of blanks, "Content-Type:
// text/plain; charset=utf-8" when none was set (not for 304), "Connection:
// close" (HTTP/1.1) or "Connection: keep-alive" (HTTP/1.0) as `keep_alive`
// asks, and "Content-Length" of the body unless the handler set it (a HEAD
// reply: of the body left out). 1xx and 204 replies carry none, whatever the
// handler set; 304 only the one the handler set (that of the 200).
void AppendResponseHead(std::string& out, const HttpResponse& res, unsigned version,
                        bool keep_alive);

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

// Whether the PEM certificate chain and key would serve HTTPS at `now`: the
// files read, the key has no passphrase, they are a pair, the certificate is
// valid now. A certificate that ends within 30 days sets `*soon` (the date
// and the days left).
ErrorRef CheckTlsPair(const std::string& certFile, const std::string& keyFile,
                      std::chrono::system_clock::time_point now, std::string* soon);

class HttpRouter {
 public:
  // `blocking`: the handler may wait (for the bus, for files); run it off
  // socket threads.
  void Handle(std::string pattern, HttpHandler handler, bool blocking = false);
  // A handler that reads files at length: it runs on a pool of its own, so
  // reads never hold up the bus commands of the blocking pool.
  void HandleFiles(std::string pattern, HttpHandler handler);
  struct Match {
    const HttpHandler* handler = nullptr;
    bool blocking = false;
    bool files = false;  // on the file pool (blocking is then true as well)
    std::string redirect;  // set when the answer is a redirect to this path
    std::string pattern;
  };
  Match Find(const std::string& path) const;

 private:
  struct Route {
    HttpHandler handler;
    bool blocking;
    bool files = false;
  };
  std::map<std::string, Route> routes_;
};

struct HttpLimits {
  size_t header_bytes = 8 * 1024;
  size_t body_bytes = 64 * 1024;
  std::chrono::milliseconds request_time{10000};
  std::chrono::milliseconds idle_time{30000};
  std::chrono::milliseconds write_time{30000};
  size_t max_connections = 512;
  // Pause before accepting again after accept failed (descriptors run out).
  std::chrono::milliseconds accept_pause{50};
  // One socket thread: it serves every connection from one wait for events,
  // and the service's handlers that take time run on the blocking pool.
  int io_threads = 1;
  int blocking_threads = 4;
  int file_threads = 2;
};

// Called after each request: the route pattern ("" when none matched), the
// status and the time taken.
using HttpObserver =
    std::function<void(const std::string& route, int status, std::chrono::nanoseconds took)>;

class HttpEngine {
 public:
  HttpEngine(HttpRouter router, HttpLimits limits = {});
  ~HttpEngine();
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  // Makes every connection speak TLS (1.2 or later) with the PEM certificate
  // chain and key of these files, before Start. Fails, naming the file, on a
  // file that does not read, a key with a passphrase, or a pair that does not match.
  ErrorRef UseTls(const std::string& certFile, const std::string& keyFile);
  // Binds `addr` ("host:port"; an empty host listens on every interface).
  ErrorRef Listen(const std::string& addr);
  // The bound port (after Listen).
  int port() const;
  // Serves on background threads until Stop or destruction.
  void Start();
  // Serves on the calling thread as well; returns when the engine stops.
  ErrorRef Run();
  void Stop();

  void SetObserver(HttpObserver observer);
  size_t open_connections() const;

  struct Impl;

 private:
  friend ErrorRef CheckTlsPair(const std::string&, const std::string&,
                               std::chrono::system_clock::time_point, std::string*);
  std::unique_ptr<Impl> impl_;
};

}  // namespace torvane
