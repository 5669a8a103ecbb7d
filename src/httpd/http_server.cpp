#include "httpd/http_server.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/host_name.hpp>

#include "config/config.h"
#include "funcs/clock.h"
#include "funcs/process_exit.h"
#include "funcs/text.h"
#include "gl/guolu.h"
#include "auth/secrets.h"
#include "auth/settings.h"
#include "auth/sessions.h"
#include "httpd/account_routes.h"
#include "httpd/handlers.h"
#include "httpd/metrics.h"
#include "httpd/operator_page.h"
#include "httpd/static_files.h"
#include "tx485/logs.h"
#include "updata/event_log.h"

namespace torvane {

HttpServer httpd;

std::string HttpServer::String() const {
  return addr + ctx + "@" + home;
}

ErrorRef HttpServer::Set(const std::string& value) {
  static const RE2 kForm(R"(^([\w.-]*:\d+)([\w/]*)$)");
  std::string a, c;
  if (!RE2::FullMatch(value, kForm, &a, &c)) return MakeError("格式错误");
  addr = a;
  ctx = c;
  return nullptr;
}

void HttpServer::BuildAllowList(const std::string& auth) {
  bmd.clear();
  bmd["127.0.0.1"] = "*";
  bmd["localhost"] = "*";
  if (auth.empty()) return;
  std::vector<std::string> items = Split(auth, ',');
  if (items.size() > 1 && TrimView(items.back()).empty()) items.pop_back();
  for (const std::string& item : items) bmd[std::string(TrimView(item))] = "*";
}

namespace {

std::optional<boost::asio::ip::address> ParseAddress(std::string_view text) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// The IPv6 loopback in any of its spellings.
bool IsV6Loopback(std::string_view text) {
  auto a = ParseAddress(text);
  return a && a->is_v6() && a->to_v6().is_loopback();
}

bool IsLoopbackName(std::string_view s) {
  return s == "localhost" || s == "127.0.0.1" || IsV6Loopback(s);
}

// "host:port", "[v6]:port" or a bare host: the host without brackets.
std::string_view HostPart(std::string_view hostport) {
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    return close == std::string_view::npos ? hostport.substr(1) : hostport.substr(1, close - 1);
  }
  return hostport.substr(0, hostport.find(':'));
}

std::vector<std::string> LowerList(const std::string& list, bool origin) {
  std::vector<std::string> out;
  for (const std::string& item : Split(list, ',')) {
    std::string v = ToLowerAscii(TrimView(item));
    if (origin) {
      while (!v.empty() && v.back() == '/') v.pop_back();
    }
    if (!v.empty()) out.push_back(std::move(v));
  }
  return out;
}

bool Listed(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

bool HttpServer::IsAllow(const std::string& hip, const std::string& cip) const {
  if (IsLoopbackName(hip) && IsLoopbackName(cip)) return true;
  // ::1 is admitted wherever 127.0.0.1 is.
  const std::string& who = IsV6Loopback(cip) ? std::string("127.0.0.1") : cip;
  for (const auto& [prefix, any] : bmd) {
    if (StartsWith(who, prefix)) return true;
  }
  return false;
}

void HttpServer::BuildSiteLists(const std::string& origins_list, const std::string& hosts_list,
                                const std::string& own_name) {
  origins = LowerList(origins_list, true);
  hosts = LowerList(hosts_list, false);
  hostName = ToLowerAscii(TrimView(own_name));
}

bool HttpServer::OriginAllowed(const HttpRequest& req) const {
  std::string origin = ToLowerAscii(TrimView(req.Header("Origin")));
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  if (origin.empty()) return false;
  if (Listed(origins, origin)) return true;
  const std::string host = ToLowerAscii(TrimView(req.Header("Host")));
  if (host.empty()) return false;
  if (origin == "http://" + host) return true;
  // Browsers leave the default port out of the origin.
  return EndsWith(host, ":80") && origin == "http://" + host.substr(0, host.size() - 3);
}

std::string HttpServer::CrossSite(const HttpRequest& req) const {
  const std::string origin(TrimView(req.Header("Origin")));
  const bool hasOrigin = !origin.empty();
  const bool allowedOrigin = hasOrigin && OriginAllowed(req);
  if (hasOrigin && !allowedOrigin) return "Origin: " + origin;
  const std::string site = ToLowerAscii(TrimView(req.Header("Sec-Fetch-Site")));
  if ((site == "cross-site" || site == "same-site") && !allowedOrigin) {
    return "Sec-Fetch-Site: " + site;
  }
  // A name that is not ours may have been rebound to this computer's address.
  const std::string hostport(TrimView(req.Header("Host")));
  if (hostport.empty()) return "";
  const std::string host = ToLowerAscii(HostPart(hostport));
  if (ParseAddress(host) || host == "localhost" || (!hostName.empty() && host == hostName) ||
      Listed(hosts, host)) {
    return "";
  }
  return "Host: " + hostport;
}

std::string ClientIp(const HttpRequest& req) {
  const std::string_view remote = req.remote;
  std::string_view addr;
  if (!remote.empty() && remote.front() == '[') {
    addr = HostPart(remote);
  } else {
    addr = remote.substr(0, remote.rfind(':'));
  }
  auto a = ParseAddress(addr);
  return a ? a->to_string() : std::string(addr);
}

std::string HostIp(const HttpRequest& req) {
  return std::string(HostPart(req.Header("Host")));
}

void IllegualAguments(HttpResponse& res, const std::string& msg) {
  res.status = 400;
  res.body = msg;
}

namespace {

void Health(const std::string& ctx, const HttpContext& x, const HttpRequest& req,
            HttpResponse& res) {
  Clock& clock = x.services.clock;
  if (req.path == ctx + "/health/time") {
    res.body = FormatRfc3339(clock.Now());
  } else if (req.path == ctx + "/health/time/unix") {
    res.body = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch())
            .count());
  } else {
    res.body = "ok";
    // Alive, but a log that cannot be written says so, a line each, until
    // it can again.
    if (x.logProblems) {
      for (const std::string& p : x.logProblems()) res.body += "\n日志无法写入: " + p;
    }
  }
}

// Header names as browsers' servers print them: "user-agent" -> "User-Agent".
std::string CanonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void Hello(const HttpRequest& req, HttpResponse& res) {
  std::string& b = res.body;
  b += req.method + " " + req.target + "\n";
  b += "---------Header----------\n";
  std::map<std::string, std::vector<std::string>> headers;
  std::vector<std::string> order;
  for (const auto& [k, v] : req.headers) {
    std::string name = CanonicalHeader(k);
    if (name == "Host") continue;
    if (!headers.count(name)) order.push_back(name);
    headers[name].push_back(v);
  }
  for (const std::string& name : order)
    b += fmt::format("\t{}={}\n", name, ValueText(headers[name]));
  b += "---------Cookies----------\n";
  for (const auto& [k, v] : req.headers) {
    if (ToLowerAscii(k) != "cookie") continue;
    for (const std::string& part : Split(v, ';')) {
      std::string_view p = TrimView(part);
      size_t eq = p.find('=');
      if (p.empty() || eq == std::string_view::npos || eq == 0) continue;
      std::string name(p.substr(0, eq)), value(p.substr(eq + 1));
      b += fmt::format("\t{}={}\t{}={}\n", name, value, name, value);
    }
  }
  b += "\n---------Form----------\n";
  if (ErrorRef err = req.FormError()) {
    b += err->message() + "\n";
    return;
  }
  for (const auto& [name, values] : req.Form())
    b += fmt::format("\t{}={}\n", name, ValueText(values));
}

// What a route does with a request, and so the methods it carries out.
enum class RouteKind {
  kRead,         // GET, HEAD (the same reply without its body) and POST
  kCommand,      // GET and POST: drive commands, the bus console
  kPostCommand,  // POST only; the handler answers other methods itself
};

const char* MethodsOf(RouteKind kind) {
  switch (kind) {
    case RouteKind::kRead: return "GET, HEAD, POST";
    case RouteKind::kCommand: return "GET, POST";
    case RouteKind::kPostCommand: return "POST";
  }
  return "";
}

// A browser's preflight (OPTIONS): answered, never carried out. A read route
// is open to every page; a command route only to a page that the cross-site
// rule and the allow-list admit, which gets its own origin back.
void Preflight(const HttpServer& srv, RouteKind kind, const HttpRequest& req, HttpResponse& res) {
  const std::string methods = MethodsOf(kind);
  res.Set("Allow", methods + ", OPTIONS");
  if (kind != RouteKind::kRead) {
    const std::string cip = ClientIp(req);
    const std::string origin(TrimView(req.Header("Origin")));
    if (!srv.IsAllow(HostIp(req), cip) || !srv.CrossSite(req).empty()) {
      res.status = 403;
      res.body = fmt::format("您的IP【{}】未授权此操作，请联系管理员", cip);
      return;
    }
    res.Set("Access-Control-Allow-Origin", origin.empty() ? std::string("*") : origin);
    if (!origin.empty()) res.Set("Vary", "Origin");
  } else {
    res.Set("Access-Control-Allow-Origin", "*");
  }
  res.status = 204;
  res.Set("Access-Control-Allow-Methods", methods);
  res.Set("Access-Control-Allow-Headers", "Content-Type");
  res.Set("Access-Control-Max-Age", "600");
}

// Who may use each route: the one table of the service's routes (under the
// route prefix), what each does and the least role it needs once the site
// has accounts. Without accounts the allow-list alone decides, as the
// handlers of drive control and the console check.
struct RouteRule {
  std::string_view path;
  RouteKind kind;
  Role least;
};
constexpr RouteRule kRouteRules[] = {
    {"/", RouteKind::kRead, Role::kNone},       // the root: to the first boiler's page
    {"/html/", RouteKind::kRead, Role::kNone},  // the page, which asks for a login itself
    {"/session", RouteKind::kRead, Role::kNone},
    {"/login", RouteKind::kPostCommand, Role::kNone},
    {"/logout", RouteKind::kPostCommand, Role::kNone},
    {"/rtd", RouteKind::kRead, Role::kViewer},
    {"/gl_settings", RouteKind::kRead, Role::kViewer},
    {"/weather", RouteKind::kRead, Role::kViewer},
    {"/meta", RouteKind::kRead, Role::kViewer},
    {"/alarms", RouteKind::kRead, Role::kViewer},
    {"/events", RouteKind::kRead, Role::kViewer},
    {"/history", RouteKind::kRead, Role::kViewer},
    {"/report", RouteKind::kRead, Role::kViewer},
    {"/health/", RouteKind::kRead, Role::kViewer},
    {"/hello", RouteKind::kRead, Role::kViewer},
    {"/metrics", RouteKind::kRead, Role::kViewer},
    {"/drives", RouteKind::kRead, Role::kViewer},
    {"/quality", RouteKind::kRead, Role::kViewer},
    {"/links", RouteKind::kRead, Role::kViewer},
    {"/modbus-map.csv", RouteKind::kRead, Role::kViewer},
    {"/notify", RouteKind::kRead, Role::kOperator},
    {"/bpq", RouteKind::kCommand, Role::kOperator},
    {"/alarms/ack", RouteKind::kPostCommand, Role::kOperator},
    {"/tx", RouteKind::kCommand, Role::kEngineer},
    {"/reload", RouteKind::kPostCommand, Role::kEngineer},
    {"/users", RouteKind::kCommand, Role::kAdmin},
    {"/tokens", RouteKind::kCommand, Role::kAdmin},
    {"/notify/test", RouteKind::kPostCommand, Role::kAdmin},
};

const RouteRule& RuleOf(std::string_view path) {
  for (const RouteRule& r : kRouteRules) {
    if (r.path == path) return r;
  }
  std::abort();  // a route without a rule is a fault of this file
}

// Once the site has accounts: who the request comes from and whether that
// one may use the route. A request without a valid login gets 401, a login
// whose role is too low 403, a logged-in page's request that changes
// something without its session's token 403. Sets the request's actor.
bool Admitted(const HttpContext& x, const RouteRule& rule, const HttpRequest& req,
              HttpResponse& res) {
  if (!x.access) return true;
  const std::string cip = ClientIp(req);
  const Principal p = x.access->Resolve(req.Header("Cookie"), req.Header("Authorization"), cip,
                                        !req.Header(kRefreshHeader).empty());
  if (p.kind == Principal::Kind::kOpen) return true;
  req.actor = p.Audit(cip);
  if (p.role < rule.least) {
    const bool named = p.kind == Principal::Kind::kSession || p.kind == Principal::Kind::kToken ||
                       p.kind == Principal::Kind::kTrusted;
    res.status = named ? 403 : 401;
    res.body = named ? fmt::format("权限不足：此操作需要{}权限 / needs role {}",
                                   RoleLabel(rule.least), RoleName(rule.least))
               : p.badToken     ? "令牌无效或已删除 / token invalid"
               : p.staleSession ? "登录已失效，请重新登录 / login expired"
                                : "请先登录 / login required";
    if (!named) res.Set("WWW-Authenticate", "Bearer");
    x.targets.events.Refused(named ? "role" : "login", {"", "access", cip, std::string(rule.path),
                                                          req.method, "", res.body});
    return false;
  }
  // A page's request that changes something carries its session's token:
  // another site's page can make the browser send the cookie, not the token.
  if (rule.kind != RouteKind::kRead && p.kind == Principal::Kind::kSession &&
      rule.least > Role::kNone && !SameSecret(req.Header(kCsrfHeader), p.csrf)) {
    res.status = 403;
    res.body = "请求缺少本页的操作令牌，未执行；请刷新页面后重试 / CSRF token missing or wrong, nothing done";
    x.targets.events.Refused("csrf", {"", "access", req.actor, std::string(rule.path), req.method,
                                      "", res.body});
    return false;
  }
  if (p.kind == Principal::Kind::kToken) NoteTokenUse(x, p.name, cip);
  return true;
}

// The same request's address over HTTPS, on the service's HTTPS port.
std::string HttpsUrl(const HttpServer& srv, const HttpRequest& req) {
  std::string host = HostIp(req);
  if (host.empty()) host = "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return srv.tlsPort == 443 ? fmt::format("https://{}{}", host, req.target)
                            : fmt::format("https://{}:{}{}", host, srv.tlsPort, req.target);
}

// `handler` run only for the methods of the route's kind (OPTIONS is a
// preflight, any other method, HEAD on a command route too, 405 with the ones
// it takes), and only for those its rule admits. Every read route answers
// "Access-Control-Allow-Origin: *".
HttpHandler Guarded(const HttpServer& srv, const HttpContext& x, std::string_view path,
                    HttpHandler handler) {
  const RouteRule& rule = RuleOf(path);
  return [&srv, &x, &rule, handler = std::move(handler)](const HttpRequest& req, HttpResponse& res) {
    const RouteKind kind = rule.kind;
    const std::string& m = req.method;
    if (m == "OPTIONS") return Preflight(srv, kind, req, res);
    const bool carried = kind == RouteKind::kRead      ? m == "GET" || m == "HEAD" || m == "POST"
                         : kind == RouteKind::kCommand ? m == "GET" || m == "POST"
                                                       : true;
    if (kind == RouteKind::kRead) res.Set("Access-Control-Allow-Origin", "*");
    if (!carried) {
      res.status = 405;
      res.Set("Allow", std::string(MethodsOf(kind)) + ", OPTIONS");
      res.body = fmt::format("不接受{}方法，未执行 / method not allowed, nothing done", SafeHeaderValue(m));
      return;
    }
    if (srv.tlsPort > 0 && !req.tls) {
      // With HTTPS, browsers are sent there for the page, and a password
      // never travels in the clear; peers keep reading and commanding here.
      const std::string https = HttpsUrl(srv, req);
      if (srv.redirectHttp && (rule.path == "/" || rule.path == "/html/") && (m == "GET" || m == "HEAD")) {
        return res.Redirect(https);
      }
      if (rule.path == "/login") {
        res.status = 403;
        res.body = fmt::format("请通过 HTTPS 登录：{} / log in over HTTPS", https);
        return;
      }
    }
    if (!Admitted(x, rule, req, res)) return;
    handler(req, res);
  };
}

}  // namespace

HttpRouter HttpServer::Routes(const HttpContext& context) {
  HttpRouter r;
  const std::string c = ctx;
  const std::string homeDir = home;
  const HttpContext* x = &context;
  // Each route under its rule of kRouteRules.
  const auto guard = [this, x](std::string_view path, HttpHandler h) {
    return Guarded(*this, *x, path, std::move(h));
  };
  r.Handle("/", guard("/", [c, x](const HttpRequest&, HttpResponse& res) {
    const std::vector<std::shared_ptr<GuoLu>> boilers = x->targets.boilers.Snapshot();
    std::shared_ptr<GuoLu> first = boilers.empty() ? nullptr : boilers.front();
    if (!first) {
      res.status = 503;
      res.body = "服务正在启动，请稍后再试\n";
      return;
    }
    res.Redirect(fmt::format("{}/html/gl{}.htm", c, first->addr));
  }));
  r.Handle(c + "/html/", guard("/html/", [c, homeDir, x](const HttpRequest& req, HttpResponse& res) {
    const std::string_view rel = std::string_view(req.path).substr(c.size() + 6);
    // A boiler page, the overview or the shift log the site does not have:
    // the built-in operator page (it tells them apart by the path).
    static const RE2 kBoilerPage(R"(gl(\d{1,3})\.htm)");
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::path(homeDir) / std::string(rel), ec)) {
      return ServeStatic(homeDir, rel, req, res);
    }
    int n = 0;
    const bool boilerPage = RE2::FullMatch(rel, kBoilerPage, &n);
    if (!boilerPage && rel != kOverviewPage && rel != kReportPage) {
      return ServeStatic(homeDir, rel, req, res);
    }
    const GlRoster& boilers = x->targets.boilers;
    // A boiler the site does not have: its page would show nothing.
    if (boilerPage && boilers.Ready() &&
        (n > 255 || !boilers.GetGuoLuByAddr(static_cast<uint8_t>(n)))) {
      res.status = 404;
      res.Set("Content-Type", "text/html; charset=utf-8");
      res.body = fmt::format(
          "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta "
          "charset=\"utf-8\"><title>无此锅炉</title>"
          "</head><body><h1>无此锅炉：{}#</h1><p><a "
          "href=\"{}/html/{}\">返回总览</a></p></body></html>\n",
          n, c, kOverviewPage);
      return;
    }
    res.Set("Content-Type", "text/html; charset=utf-8");
    res.Set("Cache-Control", "no-cache");
    res.body = std::string(OperatorPage());
  }));
  r.Handle(
      c + "/bpq",
      guard("/bpq", [this, x](const HttpRequest& req, HttpResponse& res) { hdlr_bpqkz(*this, *x, req, res); }),
      true);
  const HttpHandler rtd = [x](const HttpRequest& req, HttpResponse& res) {
    hdlr_get_gl_rtds(*x, req, res);
  };
  r.Handle(c + "/gl_settings", guard("/gl_settings", rtd));
  r.Handle(c + "/rtd", guard("/rtd", rtd));
  r.Handle(
      c + "/tx",
      guard("/tx", [this, x](const HttpRequest& req, HttpResponse& res) { hdlr_txcmd(*this, *x, req, res); }),
      true);
  // It waits for the polling thread's next gap: off the socket thread.
  r.HandleFiles(c + "/reload", guard("/reload", [this, x](const HttpRequest& req, HttpResponse& res) {
                 hdlr_reload(*this, *x, req, res);
               }));
  r.Handle(c + "/weather",
           guard("/weather", [x](const HttpRequest& req, HttpResponse& res) { http_hdlr_weather(*x, req, res); }));
  r.Handle(c + "/meta",
           guard("/meta", [x](const HttpRequest& req, HttpResponse& res) { hdlr_meta(*x, req, res); }));
  r.Handle(c + "/alarms",
           guard("/alarms", [x](const HttpRequest& req, HttpResponse& res) { hdlr_alarms(*x, req, res); }));
  // It appends to the event log: off the socket thread, as drive commands.
  r.Handle(
      c + "/alarms/ack",
      guard("/alarms/ack", [this, x](const HttpRequest& req, HttpResponse& res) {
        hdlr_alarm_ack(*this, *x, req, res);
      }),
      true);
  // They read files of any length: off the socket thread, and apart from the
  // bus commands' pool, so no number of trend requests delays a drive command.
  r.HandleFiles(c + "/events",
                guard("/events", [x](const HttpRequest& req, HttpResponse& res) { hdlr_events(*x, req, res); }));
  r.HandleFiles(c + "/history",
                guard("/history", [x](const HttpRequest& req, HttpResponse& res) { hdlr_history(*x, req, res); }));
  r.HandleFiles(c + "/report",
                guard("/report", [x](const HttpRequest& req, HttpResponse& res) { hdlr_report(*x, req, res); }));
  r.Handle(c + "/health/",
           guard("/health/", [c, x](const HttpRequest& req, HttpResponse& res) { Health(c, *x, req, res); }));
  r.Handle(c + "/hello", guard("/hello", Hello));
  r.Handle(c + "/metrics", guard("/metrics", [x](const HttpRequest&, HttpResponse& res) {
             res.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
             res.body = MetricsText(*x);
           }));
  r.Handle(c + "/drives", guard("/drives", [x](const HttpRequest&, HttpResponse& res) {
             res.Set("Content-Type", "application/json");
             res.body = DrivesJson(*x);
           }));
  r.Handle(c + "/quality", guard("/quality", [x](const HttpRequest&, HttpResponse& res) {
             res.Set("Content-Type", "application/json");
             res.Set("Cache-Control", "no-cache");
             res.body = QualityJson(*x);
           }));
  r.Handle(c + "/modbus-map.csv", guard("/modbus-map.csv", [x](const HttpRequest&, HttpResponse& res) {
             res.Set("Cache-Control", "no-cache");
             if (!x->modbusMapCsv) {
               res.status = 404;
               res.Set("Content-Type", "text/plain; charset=utf-8");
               res.body = "未配置Modbus TCP（[modbus]节） / Modbus TCP is not configured\n";
               return;
             }
             res.Set("Content-Type", "text/csv; charset=utf-8");
             res.Set("Content-Disposition", "attachment; filename=\"modbus-map.csv\"");
             res.body = x->modbusMapCsv();
           }));
  r.Handle(c + "/links", guard("/links", [x](const HttpRequest&, HttpResponse& res) {
             res.Set("Content-Type", "application/json");
             res.Set("Cache-Control", "no-cache");
             res.body = LinksJson(*x);
           }));
  r.Handle(c + "/notify", guard("/notify", [x](const HttpRequest&, HttpResponse& res) {
             res.Set("Content-Type", "application/json");
             res.Set("Cache-Control", "no-cache");
             res.body = x->notifyJson ? x->notifyJson() : std::string("[]");
           }));
  // It waits for the channel's answer (seconds): off the socket thread.
  r.HandleFiles(c + "/notify/test", guard("/notify/test", [this, x](const HttpRequest& req, HttpResponse& res) {
                  hdlr_notify_test(*this, *x, req, res);
                }));
  AddAccountRoutes(r, c, *x, guard);
  return r;
}

void HttpServer::Start(const HttpContext& context, const IniFile& ini) {
  // The trusted addresses keep the allow-list's access without a login. (An
  // empty item of the list admits everybody: none is made here.)
  std::string allow = ini.Get("http", "auth");
  for (const std::string& t : AccessSettingsFromIni(ini, nullptr).trusted) {
    allow = Trim(allow).empty() ? t : allow + "," + t;
  }
  BuildAllowList(allow);
  boost::system::error_code nameErr;
  const std::string own = boost::asio::ip::host_name(nameErr);
  BuildSiteLists(ini.Get("http", "origins"), ini.Get("http", "hosts"),
                 nameErr ? std::string() : own);
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(home, ec);
  if (!ec) home = abs.lexically_normal().string();
  context.services.debug.Printf("StartHttpServer[{}/{}]... @{}", addr, ctx + "/html/", home);

  const auto count = [](const std::string& route, int status, std::chrono::nanoseconds) {
    CountHttpRequest(route, status);
  };
  // HTTPS beside the plain port, on its own engine and threads.
  std::unique_ptr<HttpEngine> secure;
  if (const std::string cert = ini.Get("http", "tls_cert"); !cert.empty()) {
    std::string tlsListen = ini.Get("http", "tls_listen");
    if (tlsListen.empty()) tlsListen = ":443";
    redirectHttp = ini.Get("http", "redirectHttp") != "0";
    // Two socket threads: the cipher's work, unlike plain replies, takes
    // the processor, and a connection stays on one thread all the same.
    HttpLimits limits;
    limits.io_threads = 2;
    secure = std::make_unique<HttpEngine>(Routes(context), limits);
    secure->SetObserver(count);
    ErrorRef err = secure->UseTls(cert, ini.Get("http", "tls_key"));
    if (err) {
      std::string msg = fmt::format("启动失败:HTTPS无法启用:{}\n", err);
      std::fwrite(msg.data(), 1, msg.size(), stdout);
      ExitProcess(1);
    }
    if ((err = secure->Listen(tlsListen))) {
      std::string msg = fmt::format("启动失败:HTTPS服务无法监听[{}]:{}\n", tlsListen, err);
      std::fwrite(msg.data(), 1, msg.size(), stdout);
      ExitProcess(1);
    }
    tlsPort = secure->port();
    secure->Start();
    context.services.debug.Printf("StartHttpsServer[{}]", tlsListen);
  }

  HttpEngine engine(Routes(context));
  engine.SetObserver(count);
  ErrorRef err = engine.Listen(addr);
  if (!err) err = engine.Run();
  std::string msg =
      fmt::format("启动失败:HTTP服务无法监听[{}]:{}\n", addr, err);
  std::fwrite(msg.data(), 1, msg.size(), stdout);
  ExitProcess(1);
}

void StartHttpServer(const HttpContext& context, const IniFile& ini) {
  httpd.Start(context, ini);
}

}  // namespace torvane
