// libFuzzer target: the way of an HTTP request from its bytes to a reply, as
// the listener takes it: the request parser with the listener's limits, the
// path's percent-decoding, the service's routes (context "/gl", a page folder
// of its own), forms and the handlers. The client is not on the allow-list,
// so drive control and the bus console refuse before they act.
//
// Input: the bytes a client sends (one request; the end of the input is the
// end of the connection).
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "fuzz_rig.h"
#include "support/http_rig.h"
#include "httpd/http_engine.h"
#include "httpd/http_server.h"

using namespace torvane;
using namespace torvane::fuzzing;
namespace http = boost::beast::http;

namespace {

// Every byte but letters and digits written as an escape.
std::string Escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

void CheckForm(const HttpRequest& req) {
  const FormValues& form = req.Form();
  ErrorRef err = req.FormError();
  // The fields written back as a form text read back the same.
  std::string text;
  for (const auto& [name, values] : form) {
    for (const std::string& v : values) text += "&" + Escape(name) + "=" + Escape(v);
  }
  FormValues again;
  Check(ParseFormText(text, &again) == nullptr && again == form);
  for (const auto& [name, values] : form) {
    Check(req.HasForm(name) && !values.empty() && req.FormValue(name) == values.front());
  }
  (void)err;
}

HttpRouter& Router() {
  static HttpRouter* router = [] {
    auto* rig = new testing::HttpRig(Shared::Get().dir);  // for the whole run
    auto* srv = new HttpServer;
    srv->ctx = "/gl";
    srv->home = MakeSite();
    srv->bmd.clear();  // nobody is allowed to drive
    return new HttpRouter(srv->Routes(rig->context));
  }();
  return *router;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Router();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(8 * 1024);
  parser.body_limit(64 * 1024);
  parser.eager(true);
  boost::beast::error_code ec;
  boost::asio::const_buffer buf(data, size);
  while (buf.size() > 0 && !parser.is_done()) {
    size_t n = parser.put(buf, ec);
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (ec) return 0;
    buf += n;
  }
  if (!parser.got_some()) return 0;  // nothing came: the listener just closes
  if (!parser.is_done()) {
    parser.put_eof(ec);
    if (ec || !parser.is_done()) return 0;
  }

  // As the listener builds its request.
  http::request<http::string_body> raw = parser.release();
  HttpRequest req;
  req.method = std::string(raw.method_string());
  req.target = std::string(raw.target());
  req.remote = "203.0.113.5:50122";
  req.body = std::move(raw.body());
  for (const auto& f : raw)
    req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  std::string_view target = req.target;
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  if (rawPath.empty() || rawPath[0] != '/' || !PercentDecode(rawPath, &req.path, false)) return 0;

  // The decoded path, escaped again, decodes to itself.
  std::string path2;
  Check(PercentDecode(Escape(req.path), &path2, false) && path2 == req.path);

  HttpRouter::Match m = Router().Find(req.path);
  if (!m.redirect.empty()) {
    Check(m.handler == nullptr && m.redirect == req.path + "/");
    return 0;
  }
  if (m.handler == nullptr) return 0;
  const std::string& p = m.pattern;
  Check(p.back() == '/' ? req.path.compare(0, p.size(), p) == 0 : req.path == p);

  CheckForm(req);
  HttpResponse res;
  try {
    (*m.handler)(req, res);
  } catch (const std::exception&) {
    return 0;  // answered 500 by the listener
  }
  // Nobody may drive: a command route refuses (403), or takes no such method (405).
  Check(res.status == 403 || res.status == 405 || (m.pattern != "/gl/bpq" && m.pattern != "/gl/tx"));
  // (Replies may echo what the client sent, the secret's text among it.)
  const bool asked = std::string_view(reinterpret_cast<const char*>(data), size).find(kSecret) !=
                     std::string_view::npos;
  Check(asked || m.pattern != "/gl/html/" || res.body.find(kSecret) == std::string::npos);
  for (const auto& [k, v] : res.headers) {
    Check(k.find_first_of("\r\n:") == std::string::npos && v.find_first_of("\r\n") == std::string::npos);
  }
  return 0;
}
