#include "httpd/http_engine.h"

#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "funcs/text.h"

namespace torvane {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// --- Forms and requests ---

bool PercentDecode(std::string_view in, std::string* out, bool plus_is_space) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = HexDigitValue(in[i + 1]);
      int lo = HexDigitValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      *out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      *out += ' ';
    } else {
      *out += c;
    }
  }
  return true;
}

ErrorRef ParseFormText(std::string_view text, FormValues* out) {
  ErrorRef first;
  for (const std::string& pair : Split(text, '&')) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view rawKey = std::string_view(pair).substr(0, eq);
    std::string_view rawVal =
        eq == std::string::npos ? std::string_view() : std::string_view(pair).substr(eq + 1);
    std::string key, val;
    if (!PercentDecode(rawKey, &key, true) || !PercentDecode(rawVal, &val, true)) {
      if (!first) first = MakeError(fmt::format("invalid URL escape in {:?}", pair));
      continue;
    }
    (*out)[key].push_back(std::move(val));
  }
  return first;
}

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ToLowerAscii(k) == ToLowerAscii(name)) return v;
  }
  return "";
}

void HttpRequest::ParseForm() const {
  if (formParsed_) return;
  formParsed_ = true;
  formErr_ = ParseFormText(rawQuery, &form_);
  std::string type = ToLowerAscii(Header("Content-Type"));
  if (StartsWith(type, "application/x-www-form-urlencoded")) {
    ErrorRef err = ParseFormText(body, &form_);
    if (!formErr_) formErr_ = err;
  }
}

const FormValues& HttpRequest::Form() const {
  ParseForm();
  return form_;
}

ErrorRef HttpRequest::FormError() const {
  ParseForm();
  return formErr_;
}

std::string HttpRequest::FormValue(const std::string& name) const {
  const FormValues& f = Form();
  auto it = f.find(name);
  return it == f.end() || it->second.empty() ? std::string() : it->second.front();
}

bool HttpRequest::HasForm(const std::string& name) const {
  return Form().count(name) > 0;
}

std::string SafeHeaderValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

void HttpResponse::Set(std::string name, std::string value) {
  value = SafeHeaderValue(value);
  for (auto& [k, v] : headers) {
    if (ToLowerAscii(k) == ToLowerAscii(name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

bool HttpResponse::Has(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ToLowerAscii(k) == ToLowerAscii(name)) return true;
  }
  return false;
}

void HttpResponse::Redirect(const std::string& location) {
  status = 301;
  // The location comes from the request's decoded path: line breaks and NUL
  // are escaped again, so the client is sent where it asked to go.
  std::string loc;
  for (char c : location) {
    if (c == '\r' || c == '\n' || c == '\0') {
      loc += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      loc += c;
    }
  }
  Set("Location", loc);
  Set("Content-Type", "text/html; charset=utf-8");
  // The location quotes the request's path and query: escaped for HTML.
  body = "<a href=\"" + HtmlEscape(loc) + "\">Moved Permanently</a>.\n\n";
}

// --- Router ---

void HttpRouter::Handle(std::string pattern, HttpHandler handler, bool blocking) {
  routes_[std::move(pattern)] = Route{std::move(handler), blocking};
}

HttpRouter::Match HttpRouter::Find(const std::string& path) const {
  Match m;
  size_t best = 0;
  for (const auto& [pattern, route] : routes_) {
    bool hit = pattern.back() == '/' ? StartsWith(path, pattern) : path == pattern;
    if (hit && (m.handler == nullptr || pattern.size() > best)) {
      m.handler = &route.handler;
      m.blocking = route.blocking;
      m.pattern = pattern;
      best = pattern.size();
    }
  }
  // A subtree asked for without its slash: send the client to it, unless an
  // exact pattern of that name exists.
  if (!path.empty() && path.back() != '/' && routes_.count(path) == 0 &&
      routes_.count(path + "/") > 0) {
    m.handler = nullptr;
    m.redirect = path + "/";
  }
  return m;
}

// --- Engine ---

struct HttpEngine::Impl {
  // Declared first: sessions still queued in the context touch these while
  // it is destroyed.
  std::atomic<size_t> conns{0};
  std::mutex obsMu;
  HttpObserver observer;
  std::atomic<bool> stopped{false};
  HttpRouter router;
  HttpLimits limits;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  net::steady_timer acceptPause{ioc};
  net::thread_pool blocking;
  std::vector<std::thread> threads;

  Impl(HttpRouter r, HttpLimits l)
      : router(std::move(r)),
        limits(l),
        ioc(l.io_threads),
        blocking(static_cast<size_t>(l.blocking_threads)) {}

  void Observe(const std::string& route, int status, std::chrono::nanoseconds took) {
    HttpObserver obs;
    {
      std::lock_guard<std::mutex> lock(obsMu);
      obs = observer;
    }
    if (obs) obs(route, status, took);
  }
  void DoAccept();
};

namespace {

std::string RemoteText(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpEngine::Impl& impl)
      : stream_(std::move(socket)), impl_(impl), idle_(stream_.get_executor()) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = RemoteText(ep);
  }
  ~Session() { impl_.conns.fetch_sub(1); }

  void Start() { ReadRequest(); }

 private:
  void ReadRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(impl_.limits.header_bytes));
    parser_->body_limit(impl_.limits.body_bytes);
    stream_.expires_after(impl_.limits.request_time);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  // A client that asks "Expect: 100-continue" waits for the interim reply
  // before it sends the body; a request without a body to come needs none.
  void OnHeader(beast::error_code ec) {
    if (ec || parser_->is_done()) return OnRead(ec);
    const auto& h = parser_->get();
    const auto expect = h[http::field::expect];
    if (h.version() >= 11 &&
        ToLowerAscii(TrimView(std::string_view(expect.data(), expect.size()))) == "100-continue") {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      http::async_write(stream_, *cont,
                        [self = shared_from_this(), cont](beast::error_code ec, size_t) {
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  // Between requests: wait for the next one's first byte, at most the idle time.
  void WaitIdle() {
    if (buffer_.size() > 0) return ReadRequest();
    stream_.expires_never();
    idle_.expires_after(impl_.limits.idle_time);
    idle_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) {
        beast::error_code ignored;
        self->stream_.socket().cancel(ignored);
        self->idleExpired_ = true;
      }
    });
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this()](beast::error_code ec) {
                                  self->idle_.cancel();
                                  if (ec || self->idleExpired_) return self->Close();
                                  self->ReadRequest();
                                });
  }

  void OnRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == net::error::operation_aborted || ec == net::error::connection_reset ||
        ec == net::error::eof) {
      return Close();
    }
    if (ec == http::error::header_limit) return Fail(431, "请求头过大");
    if (ec == http::error::body_limit) return Fail(413, "请求体过大");
    if (ec) return Fail(400, "Bad Request");

    started_ = std::chrono::steady_clock::now();
    http::request<http::string_body> raw = parser_->release();
    auto req = std::make_shared<HttpRequest>();
    req->method = std::string(raw.method_string());
    req->target = std::string(raw.target());
    req->remote = remote_;
    req->body = std::move(raw.body());
    for (const auto& f : raw)
      req->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    keepAlive_ = raw.keep_alive();
    version_ = raw.version();
    head_ = raw.method() == http::verb::head;

    std::string_view target = req->target;
    size_t q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    if (q != std::string_view::npos) req->rawQuery = std::string(target.substr(q + 1));
    if (rawPath.empty() || rawPath[0] != '/' || !PercentDecode(rawPath, &req->path, false)) {
      return Fail(400, "Bad Request");
    }

    HttpRouter::Match m = impl_.router.Find(req->path);
    route_ = m.pattern;
    if (!m.redirect.empty()) {
      auto res = std::make_shared<HttpResponse>();
      std::string loc = m.redirect;
      if (!req->rawQuery.empty()) loc += "?" + req->rawQuery;
      res->Redirect(loc);
      return Write(res);
    }
    if (m.handler == nullptr) {
      auto res = std::make_shared<HttpResponse>();
      res->status = 404;
      res->body = "404 page not found\n";
      return Write(res);
    }
    const HttpHandler* handler = m.handler;
    if (m.blocking) {
      // Off the socket threads; the reply comes back on this session's strand.
      net::post(impl_.blocking, [self = shared_from_this(), req, handler] {
        auto res = std::make_shared<HttpResponse>();
        Run(*handler, *req, *res);
        net::post(self->stream_.get_executor(), [self, res] { self->Write(res); });
      });
      return;
    }
    auto res = std::make_shared<HttpResponse>();
    Run(*handler, *req, *res);
    Write(res);
  }

  static void Run(const HttpHandler& handler, const HttpRequest& req, HttpResponse& res) {
    try {
      handler(req, res);
    } catch (const std::exception& e) {
      res = HttpResponse();
      res.status = 500;
      res.body = std::string(e.what()) + "\n";
    }
  }

  void Fail(int status, const char* text) {
    keepAlive_ = false;
    started_ = std::chrono::steady_clock::now();
    auto res = std::make_shared<HttpResponse>();
    res->status = status;
    res->body = text;
    Write(res);
  }

  void Write(const std::shared_ptr<HttpResponse>& r) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version_ ? version_ : 11);
    res->result(static_cast<unsigned>(r->status));
    // Values may quote a request or a stored text: never a line break or NUL.
    for (const auto& [k, v] : r->headers) res->set(k, SafeHeaderValue(v));
    if (!r->Has("Content-Type") && r->status != 304) {
      res->set(http::field::content_type, "text/plain; charset=utf-8");
    }
    const size_t length = r->body.size();
    if (!head_) res->body() = std::move(r->body);
    res->keep_alive(keepAlive_);
    if (r->Has("Content-Length")) {
      // A handler that set the length itself (HEAD of a file) keeps it.
    } else if (head_) {
      res->content_length(length);
    } else {
      res->prepare_payload();
    }
    impl_.Observe(route_, r->status, std::chrono::steady_clock::now() - started_);
    stream_.expires_after(impl_.limits.write_time);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, size_t) {
                        if (ec || !self->keepAlive_) return self->Close();
                        self->WaitIdle();
                      });
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  HttpEngine::Impl& impl_;
  net::steady_timer idle_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_;
  std::string route_;
  bool keepAlive_ = false;
  bool head_ = false;
  bool idleExpired_ = false;
  unsigned version_ = 11;
  std::chrono::steady_clock::time_point started_{};
};

}  // namespace

void HttpEngine::Impl::DoAccept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (stopped || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors (or memory): the client stays queued in the
      // kernel and accept would fail again at once. Wait a little, so the
      // socket threads keep serving the open connections instead of spinning.
      acceptPause.expires_after(limits.accept_pause);
      acceptPause.async_wait([this](beast::error_code) {
        if (!stopped) DoAccept();
      });
      return;
    }
    if (conns.load() >= limits.max_connections) {
      beast::error_code ignored;
      socket.close(ignored);  // over the limit: refused at once
    } else {
      conns.fetch_add(1);
      std::make_shared<Session>(std::move(socket), *this)->Start();
    }
    DoAccept();
  });
}

HttpEngine::HttpEngine(HttpRouter router, HttpLimits limits)
    : impl_(std::make_unique<Impl>(std::move(router), limits)) {}

HttpEngine::~HttpEngine() {
  Stop();
}

ErrorRef HttpEngine::Listen(const std::string& addr) {
  std::string host;
  int port = 0;
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return MakeError("listen " + addr + ": missing port");
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  try {
    port = std::stoi(addr.substr(colon + 1));
  } catch (...) {
    return MakeError("listen " + addr + ": invalid port");
  }
  if (port < 0 || port > 65535) return MakeError("listen " + addr + ": invalid port");

  beast::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), static_cast<uint16_t>(port));
    candidates.emplace_back(tcp::v4(), static_cast<uint16_t>(port));
  } else {
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return MakeError(fmt::format("listen tcp {}: {}", addr, ec.message()));
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }
  std::string last = "no address";
  for (const tcp::endpoint& ep : candidates) {
    tcp::acceptor& a = impl_->acceptor;
    if (a.is_open()) a.close(ec);
    a.open(ep.protocol(), ec);
    if (ec) {
      last = ec.message();
      continue;
    }
    a.set_option(net::socket_base::reuse_address(true), ec);
    if (ep.protocol() == tcp::v6() && host.empty()) a.set_option(net::ip::v6_only(false), ec);
    a.bind(ep, ec);
    if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) return nullptr;
    last = ec.message();
    // Another process on the port: no use trying the other family.
    if (ec == net::error::address_in_use) break;
  }
  if (impl_->acceptor.is_open()) impl_->acceptor.close(ec);
  return MakeError(fmt::format("listen tcp {}: bind: {}", addr, last));
}

int HttpEngine::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void HttpEngine::Start() {
  impl_->DoAccept();
  for (int i = 0; i < impl_->limits.io_threads; ++i) {
    impl_->threads.emplace_back([this] { impl_->ioc.run(); });
  }
}

ErrorRef HttpEngine::Run() {
  impl_->DoAccept();
  for (int i = 1; i < impl_->limits.io_threads; ++i) {
    impl_->threads.emplace_back([this] { impl_->ioc.run(); });
  }
  impl_->ioc.run();
  return impl_->stopped ? nullptr : MakeError("serving ended");
}

void HttpEngine::Stop() {
  if (impl_->stopped.exchange(true)) return;
  impl_->ioc.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  impl_->blocking.join();
}

void HttpEngine::SetObserver(HttpObserver observer) {
  std::lock_guard<std::mutex> lock(impl_->obsMu);
  impl_->observer = std::move(observer);
}

size_t HttpEngine::open_connections() const {
  return impl_->conns.load();
}

}  // namespace torvane
