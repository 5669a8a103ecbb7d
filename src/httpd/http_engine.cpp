#include "httpd/http_engine.h"

#include <algorithm>
#include <filesystem>
#include <array>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/x509.h>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "funcs/text.h"
#include "platform/mutex.h"
#include "platform/net.h"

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

void HttpRouter::HandleFiles(std::string pattern, HttpHandler handler) {
  routes_[std::move(pattern)] = Route{std::move(handler), true, true};
}

HttpRouter::Match HttpRouter::Find(const std::string& path) const {
  Match m;
  // A pattern equal to the path is the longest match there can be.
  if (auto exact = routes_.find(path); exact != routes_.end()) {
    m.handler = &exact->second.handler;
    m.blocking = exact->second.blocking;
    m.files = exact->second.files;
    m.pattern = exact->first;
    return m;
  }
  size_t best = 0;
  for (const auto& [pattern, route] : routes_) {
    bool hit = pattern.back() == '/' ? StartsWith(path, pattern) : path == pattern;
    if (hit && (m.handler == nullptr || pattern.size() > best)) {
      m.handler = &route.handler;
      m.blocking = route.blocking;
      m.files = route.files;
      m.pattern = pattern;
      best = pattern.size();
    }
  }
  // A subtree asked for without its slash: send the client to it (no exact
  // pattern of that name exists, see above).
  if (!path.empty() && path.back() != '/' && routes_.count(path + "/") > 0) {
    m.handler = nullptr;
    m.redirect = path + "/";
  }
  return m;
}

// --- Responses ---

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// 1xx, 204 and 304 replies end with their header block.
bool Bodiless(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Replies that carry no Content-Length at all.
bool Lengthless(int status) {
  return (status >= 100 && status < 200) || status == 204;
}

}  // namespace

void AppendResponseHead(std::string& out, const HttpResponse& res, unsigned version,
                        bool keep_alive) {
  const int status = res.status;
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10 % 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  out += static_cast<char>('0' + status / 100 % 10);
  out += static_cast<char>('0' + status / 10 % 10);
  out += static_cast<char>('0' + status % 10);
  out += ' ';
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  bool hasType = false, hasLength = false, hasConnection = false;
  const auto& hs = res.headers;
  for (size_t i = 0; i < hs.size(); ++i) {
    const std::string& name = hs[i].first;
    bool later = false;
    for (size_t j = i + 1; j < hs.size() && !later; ++j) later = beast::iequals(hs[j].first, name);
    if (later) continue;  // the last one given counts
    // A 1xx or 204 reply never announces a length; a 304 only the one its
    // handler gives (that of the 200 it stands for).
    if (Lengthless(status) && beast::iequals(name, "Content-Length")) continue;
    hasType = hasType || beast::iequals(name, "Content-Type");
    hasLength = hasLength || beast::iequals(name, "Content-Length");
    hasConnection = hasConnection || beast::iequals(name, "Connection");
    std::string_view value = hs[i].second;
    while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
    while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
    out += name;
    out += ": ";
    const size_t at = out.size();
    out += value;
    // Values may quote a request or a stored text: never a line break or NUL.
    for (size_t k = at; k < out.size(); ++k) {
      if (out[k] == '\r' || out[k] == '\n' || out[k] == '\0') out[k] = ' ';
    }
    out += "\r\n";
  }
  if (!hasType && status != 304) out += "Content-Type: text/plain; charset=utf-8\r\n";
  if (!hasConnection) {
    if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
    if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
  }
  if (!hasLength && !Bodiless(status)) {
    // A HEAD reply announces the length of the body it leaves out.
    const size_t length = res.Body().size();
    out += "Content-Length: ";
    out += std::to_string(length);
    out += "\r\n";
  }
  out += "\r\n";
}

// --- Engine ---

namespace {

// A reply kept whole, head and body, in a memory file: sent to every client
// that asks for the same shared body with the same head, by the kernel,
// without copying it for each.
struct ReplyFile {
  const std::string* body = nullptr;
  std::shared_ptr<const std::string> keep;  // holds `body` where it is
  std::string head;
  int file = -1;  // -1: none could be made; written from memory
  size_t size = 0;
  ~ReplyFile() { platform::CloseMemoryFile(file); }
};

std::vector<std::unique_ptr<net::io_context>> MakeContexts(int n) {
  std::vector<std::unique_ptr<net::io_context>> out;
  for (int i = 0; i < std::max(n, 1); ++i) out.push_back(std::make_unique<net::io_context>(1));
  return out;
}

}  // namespace

struct HttpEngine::Impl {
  // Declared first: sessions still queued in the contexts touch these while
  // they are destroyed.
  std::atomic<size_t> conns{0};
  Mutex obsMu;
  HttpObserver observer GUARDED_BY(obsMu);
  std::atomic<bool> stopped{false};
  HttpRouter router;
  HttpLimits limits;
  // One context per socket thread; a connection stays on the one that
  // accepted it, so its handlers never run at the same time.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  // A timer on each context makes it take its descriptors (epoll, timer,
  // wake-up) at the start, not at its first connection, when the process
  // may have none left.
  std::vector<net::steady_timer> reactors;
  // Per context, touched only by its thread: the latest reply file made.
  std::vector<std::shared_ptr<ReplyFile>> replyFiles;
  size_t nextContext = 0;  // the accept loop's turn
  tcp::acceptor acceptor;
  net::steady_timer acceptPause;
  net::thread_pool blocking;
  net::thread_pool files;
  std::vector<std::thread> threads;
  // Set by UseTls: every connection speaks TLS first.
  std::shared_ptr<net::ssl::context> tls;

  Impl(HttpRouter r, HttpLimits l)
      : router(std::move(r)),
        limits(l),
        contexts(MakeContexts(l.io_threads)),
        acceptor(*contexts.front()),
        acceptPause(*contexts.front()),
        blocking(static_cast<size_t>(l.blocking_threads)),
        files(static_cast<size_t>(l.file_threads > 0 ? l.file_threads : 1)) {
    for (auto& c : contexts) {
      work.push_back(net::make_work_guard(*c));
      reactors.emplace_back(*c);
    }
    replyFiles.resize(contexts.size());
  }

  void Observe(const std::string& route, int status, std::chrono::nanoseconds took) {
    HttpObserver obs;
    {
      MutexLock lock(obsMu);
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

// One connection. Its time limits share one timer: `deadline_` is moved by
// each step (no system call), and the timer, when it fires, closes the
// connection or waits again for the deadline as it stands then.
class Session : public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;

  Session(tcp::socket socket, HttpEngine::Impl& impl, size_t context)
      : socket_(std::move(socket)), impl_(impl), context_(context), timer_(socket_.get_executor()) {
    beast::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ = RemoteText(ep);
    socket_.native_non_blocking(true, ec);  // for sends from reply files
    if (impl_.tls) tls_.emplace(socket_, *impl_.tls);
  }
  ~Session() { impl_.conns.fetch_sub(1); }

  void Start() {
    // The first request must be whole within the request time of the accept.
    SetDeadline(Clock::now() + impl_.limits.request_time);
    requestTimed_ = true;
    if (!tls_) return NextRequest();
    // The handshake is part of the first request's time.
    tls_->async_handshake(net::ssl::stream_base::server,
                          [self = shared_from_this()](beast::error_code ec) {
                            if (ec || self->closed_) return self->Close();
                            self->NextRequest();
                          });
  }

 private:
  void SetDeadline(Clock::time_point at) {
    deadline_ = at;
    if (at == Clock::time_point::max()) return;  // no limit: the timer may lapse
    if (timerArmed_ && at >= timerAt_) return;  // the timer fires first and looks again
    ArmTimer(at);
  }

  void ArmTimer(Clock::time_point at) {
    timerAt_ = at;
    timerArmed_ = true;
    timer_.expires_at(at);  // a wait still pending ends as aborted
    timer_.async_wait([self = shared_from_this(), turn = ++timerTurn_](beast::error_code ec) {
      self->OnTimer(ec, turn);
    });
  }

  void OnTimer(beast::error_code ec, uint64_t turn) {
    if (ec || turn != timerTurn_ || closed_) return;
    timerArmed_ = false;
    if (deadline_ == Clock::time_point::max()) return;  // a handler at work: no limit
    if (Clock::now() >= deadline_) return Close();  // slow request, idle connection or stuck write
    ArmTimer(deadline_);
  }

  void NextRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(impl_.limits.header_bytes));
    parser_->body_limit(impl_.limits.body_bytes);
    bodyStarted_ = false;
    version_ = 11;
    head_ = false;
    if (buffer_.size() > 0 && !requestTimed_) {
      requestStart_ = Clock::now();
      requestStarted_ = true;
    }
    Parse();
  }

  // Feeds the buffered bytes to the parser until the request is whole, an
  // error, or more bytes are needed.
  void Parse() {
    for (;;) {
      if (buffer_.size() == 0) return ReadMore();
      beast::error_code ec;
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) return ReadMore();
      if (ec) return OnError(ec);
      if (parser_->is_done()) return OnRequest();
      if (parser_->is_header_done() && !bodyStarted_) {
        bodyStarted_ = true;
        parser_->eager(true);
        if (WantsContinue()) return SendContinue();
        continue;
      }
      if (used == 0) return ReadMore();
    }
  }

  // A client that asks "Expect: 100-continue" waits for the interim reply
  // before it sends the body; a request without a body to come needs none.
  bool WantsContinue() const {
    const auto& h = parser_->get();
    const auto expect = h[http::field::expect];
    return h.version() >= 11 &&
           ToLowerAscii(TrimView(std::string_view(expect.data(), expect.size()))) == "100-continue";
  }

  void SendContinue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    AsyncWrite(net::buffer(kContinue.data(), kContinue.size()),
               [self = shared_from_this()](beast::error_code ec, size_t) {
                 if (ec || self->closed_) return self->Close();
                 self->Parse();
               });
  }

  void ReadMore() {
    // A request begun must be whole within the request time of its first byte.
    if (requestStarted_ && !requestTimed_) {
      requestTimed_ = true;
      SetDeadline(requestStart_ + impl_.limits.request_time);
    }
    auto then = [self = shared_from_this()](beast::error_code ec, size_t n) { self->OnBytes(ec, n); };
    const auto space = buffer_.prepare(beast::read_size(buffer_, 65536));
    if (tls_) return tls_->async_read_some(space, std::move(then));
    socket_.async_read_some(space, std::move(then));
  }

  // Writes all of `bufs` to the client, through TLS where the connection has it.
  template <class Buffers, class Then>
  void AsyncWrite(const Buffers& bufs, Then then) {
    if (tls_) return net::async_write(*tls_, bufs, std::move(then));
    net::async_write(socket_, bufs, std::move(then));
  }

  void OnBytes(beast::error_code ec, size_t n) {
    if (closed_) return;
    if ((ec == net::error::eof || ec == net::ssl::error::stream_truncated) && parser_->got_some()) {
      return OnError(http::error::partial_message);
    }
    if (ec) return Close();  // closed by the client, reset, or cut off by the deadline
    buffer_.commit(n);
    if (!requestStarted_) {
      requestStarted_ = true;
      requestStart_ = Clock::now();
    }
    Parse();
  }

  void OnError(beast::error_code ec) {
    if (ec == http::error::header_limit) return Fail(431, "请求头过大");
    if (ec == http::error::body_limit) return Fail(413, "请求体过大");
    Fail(400, "Bad Request");
  }

  void OnRequest() {
    started_ = Clock::now();
    requestStarted_ = false;
    requestTimed_ = false;
    http::request<http::string_body> raw = parser_->release();
    auto req = std::make_shared<HttpRequest>();
    req->method = std::string(raw.method_string());
    req->target = std::string(raw.target());
    req->remote = remote_;
    req->tls = tls_.has_value();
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
      SetDeadline(Clock::time_point::max());  // the bus may take its time
      // Off the socket threads; the reply comes back on this session's thread.
      net::post(m.files ? impl_.files : impl_.blocking, [self = shared_from_this(), req, handler] {
        auto res = std::make_shared<HttpResponse>();
        Run(*handler, *req, *res);
        net::post(self->socket_.get_executor(), [self, res] {
          if (!self->closed_) self->Write(res);
        });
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
    started_ = Clock::now();
    auto res = std::make_shared<HttpResponse>();
    res->status = status;
    res->body = text;
    Write(res);
  }

  // The header block and the body go out in one write; a shared body is
  // sent from where it is kept: from a memory file holding the whole reply
  // where the system has them, so the kernel does not copy it each time.
  void Write(std::shared_ptr<HttpResponse> r) {
    head_bytes_.clear();
    AppendResponseHead(head_bytes_, *r, version_ ? version_ : 11, keepAlive_);
    impl_.Observe(route_, r->status, Clock::now() - started_);
    SetDeadline(Clock::now() + impl_.limits.write_time);
    const bool withBody = !head_ && !Bodiless(r->status);
    if (withBody && r->sharedBody && !tls_) {  // under TLS the bytes go through the cipher
      std::shared_ptr<ReplyFile>& kept = impl_.replyFiles[context_];
      if (!kept || kept->body != r->sharedBody.get() || kept->head != head_bytes_) {
        auto made = std::make_shared<ReplyFile>();
        made->body = r->sharedBody.get();
        made->keep = r->sharedBody;
        made->head = head_bytes_;
        made->size = head_bytes_.size() + r->sharedBody->size();
        made->file = platform::MemoryFile(head_bytes_ + *r->sharedBody);
        kept = std::move(made);
      }
      if (kept->file >= 0) {
        file_ = kept;
        fileSent_ = 0;
        return SendFile();
      }
    }
    // Under TLS the head and a body of moderate size go as one piece: one
    // record, one pass of the cipher, instead of one for each.
    if (tls_ && withBody && r->Body().size() <= 64 * 1024) {
      head_bytes_ += r->Body();
      res_ = std::move(r);
      AsyncWrite(net::buffer(head_bytes_), [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->Close();
        self->Written();
      });
      return;
    }
    std::array<net::const_buffer, 2> bufs{net::buffer(head_bytes_), net::const_buffer()};
    if (withBody) bufs[1] = net::buffer(r->Body());
    res_ = std::move(r);  // kept until written
    AsyncWrite(bufs, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->Written();
    });
  }

  void SendFile() {
    while (fileSent_ < file_->size) {
      const long long n = platform::SendFromFile(socket_.native_handle(), file_->file, fileSent_,
                                                 file_->size - fileSent_);
      if (n < 0) return Close();
      if (n == 0) {
        socket_.async_wait(tcp::socket::wait_write,
                           [self = shared_from_this()](beast::error_code ec) {
                             if (ec || self->closed_) return self->Close();
                             self->SendFile();
                           });
        return;
      }
      fileSent_ += static_cast<uint64_t>(n);
    }
    Written();
  }

  void Written() {
    res_.reset();
    file_.reset();
    if (closed_ || !keepAlive_) return Close();
    // Between requests: the next one's first byte within the idle time.
    SetDeadline(Clock::now() + impl_.limits.idle_time);
    NextRequest();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    timer_.cancel();
  }

  tcp::socket socket_;
  // Over socket_, for an engine that speaks TLS. (It is closed with the
  // socket, without TLS's closing alert: a reply's length tells its end.)
  std::optional<net::ssl::stream<tcp::socket&>> tls_;
  HttpEngine::Impl& impl_;
  size_t context_;
  net::steady_timer timer_;
  Clock::time_point deadline_{};
  Clock::time_point timerAt_{};
  bool timerArmed_ = false;
  uint64_t timerTurn_ = 0;
  bool closed_ = false;

  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool bodyStarted_ = false;
  bool requestStarted_ = false;  // bytes of the next request have arrived
  bool requestTimed_ = false;    // its deadline is set
  Clock::time_point requestStart_{};

  std::string head_bytes_;
  std::shared_ptr<HttpResponse> res_;
  std::shared_ptr<ReplyFile> file_;  // being sent
  uint64_t fileSent_ = 0;
  std::string remote_;
  std::string route_;
  bool keepAlive_ = false;
  bool head_ = false;
  unsigned version_ = 11;
  Clock::time_point started_{};
};

}  // namespace

void HttpEngine::Impl::DoAccept() {
  const size_t turn = nextContext;
  nextContext = (nextContext + 1) % contexts.size();
  net::io_context& target = *contexts[turn];
  acceptor.async_accept(target, [this, &target, turn](beast::error_code ec, tcp::socket socket) {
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
      // Started on its own thread, where all its steps run.
      net::post(target,
                [s = std::make_shared<Session>(std::move(socket), *this, turn)] { s->Start(); });
    }
    DoAccept();
  });
}

HttpEngine::HttpEngine(HttpRouter router, HttpLimits limits)
    : impl_(std::make_unique<Impl>(std::move(router), limits)) {}

HttpEngine::~HttpEngine() {
  Stop();
}

ErrorRef HttpEngine::UseTls(const std::string& certFile, const std::string& keyFile) {
  auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
  beast::error_code ec;
  ctx->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                       net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                       net::ssl::context::no_tlsv1_1 | net::ssl::context::single_dh_use,
                   ec);
  // A key locked by a passphrase is refused, never asked for on a console.
  ctx->set_password_callback([](size_t, net::ssl::context::password_purpose) { return std::string(); },
                             ec);
  for (const auto& [what, file] : {std::pair{"证书文件", &certFile}, std::pair{"私钥文件", &keyFile}}) {
    std::error_code fec;
    if (!std::filesystem::is_regular_file(*file, fec)) {
      return MakeError(fmt::format("{}{}不存在或不是文件", what, *file));
    }
  }
  ctx->use_certificate_chain_file(certFile, ec);
  if (ec) return MakeError(fmt::format("证书文件{}无法使用: {}", certFile, ec.message()));
  ctx->use_private_key_file(keyFile, net::ssl::context::pem, ec);
  if (ec && ec.message().find("mismatch") != std::string::npos) {
    return MakeError(fmt::format("证书{}与私钥{}不是一对", certFile, keyFile));
  }
  if (ec) return MakeError(fmt::format("私钥文件{}无法使用（或有口令）: {}", keyFile, ec.message()));
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return MakeError(fmt::format("证书{}与私钥{}不是一对", certFile, keyFile));
  }
  impl_->tls = std::move(ctx);
  return nullptr;
}

ErrorRef CheckTlsPair(const std::string& certFile, const std::string& keyFile,
                      std::chrono::system_clock::time_point now, std::string* soon) {
  HttpEngine probe{HttpRouter()};
  if (ErrorRef err = probe.UseTls(certFile, keyFile)) return err;
  X509* cert = SSL_CTX_get0_certificate(probe.impl_->tls->native_handle());
  if (cert == nullptr) return MakeError(fmt::format("证书文件{}中没有证书", certFile));
  const time_t t = std::chrono::system_clock::to_time_t(now);
  int days = 0, secs = 0;
  ASN1_TIME* at = ASN1_TIME_set(nullptr, t);
  const bool measured = at && ASN1_TIME_diff(&days, &secs, at, X509_get0_notAfter(cert)) == 1;
  int fromDays = 0, fromSecs = 0;
  const bool started = at && ASN1_TIME_diff(&fromDays, &fromSecs, X509_get0_notBefore(cert), at) == 1 &&
                       (fromDays > 0 || (fromDays == 0 && fromSecs >= 0));
  ASN1_TIME_free(at);
  char until[64] = "";
  if (BIO* bio = BIO_new(BIO_s_mem())) {
    ASN1_TIME_print(bio, X509_get0_notAfter(cert));
    const int n = BIO_read(bio, until, sizeof until - 1);
    until[n > 0 ? n : 0] = '\0';
    BIO_free(bio);
  }
  if (!measured) return MakeError(fmt::format("证书{}的有效期无法读取", certFile));
  if (days < 0 || (days == 0 && secs < 0)) {
    return MakeError(fmt::format("证书{}已过期（有效期至 {}），浏览器将拒绝连接", certFile, until));
  }
  if (!started) return MakeError(fmt::format("证书{}尚未生效（检查本机时间）", certFile));
  if (days < 30 && soon != nullptr) {
    *soon = fmt::format("证书{}将于{}天后过期（有效期至 {}），请及时更换", certFile, days, until);
  }
  return nullptr;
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
    tcp::resolver resolver(*impl_->contexts.front());
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return MakeError(fmt::format("listen tcp {}: {}", addr, ec.message()));
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }
  std::string last = "no address";
  int lastCode = 0;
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
    lastCode = ec.value();
    // Another process on the port: no use trying the other family.
    if (ec == net::error::address_in_use) break;
  }
  if (impl_->acceptor.is_open()) impl_->acceptor.close(ec);
  return MakeError(
      fmt::format("listen tcp {}: bind: {}", addr, platform::ListenFailureText(lastCode, addr, last)));
}

int HttpEngine::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void HttpEngine::Start() {
  impl_->DoAccept();
  for (auto& c : impl_->contexts) {
    impl_->threads.emplace_back([ctx = c.get()] { ctx->run(); });
  }
}

ErrorRef HttpEngine::Run() {
  impl_->DoAccept();
  for (size_t i = 1; i < impl_->contexts.size(); ++i) {
    impl_->threads.emplace_back([ctx = impl_->contexts[i].get()] { ctx->run(); });
  }
  impl_->contexts.front()->run();
  return impl_->stopped ? nullptr : MakeError("serving ended");
}

void HttpEngine::Stop() {
  if (impl_->stopped.exchange(true)) return;
  for (auto& w : impl_->work) w.reset();
  for (auto& c : impl_->contexts) c->stop();
  for (auto& t : impl_->threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  impl_->blocking.join();
  impl_->files.join();
}

void HttpEngine::SetObserver(HttpObserver observer) {
  MutexLock lock(impl_->obsMu);
  impl_->observer = std::move(observer);
}

size_t HttpEngine::open_connections() const {
  return impl_->conns.load();
}

}  // namespace torvane
