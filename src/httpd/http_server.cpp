#include "httpd/http_server.h"

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <re2/re2.h>

#include "config/config.h"
#include "funcs/clock.h"
#include "funcs/process_exit.h"
#include "funcs/text.h"
#include "gl/guolu.h"
#include "httpd/handlers.h"
#include "httpd/metrics.h"
#include "httpd/operator_page.h"
#include "httpd/static_files.h"
#include "tx485/logs.h"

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

bool HttpServer::IsAllow(const std::string& hip, const std::string& cip) const {
  auto loopback = [](const std::string& s) { return s == "localhost" || s == "127.0.0.1"; };
  if (loopback(hip) && loopback(cip)) return true;
  for (const auto& [prefix, any] : bmd) {
    if (StartsWith(cip, prefix)) return true;
  }
  logDebug.Println("http access deny:", cip, hip);
  return false;
}

std::string ClientIp(const HttpRequest& req) {
  return req.remote.substr(0, req.remote.find(':'));
}

std::string HostIp(const HttpRequest& req) {
  std::string host = req.Header("Host");
  return host.substr(0, host.find(':'));
}

void IllegualAguments(HttpResponse& res, const std::string& msg) {
  res.status = 400;
  res.body = msg;
}

namespace {

void Health(const std::string& ctx, const HttpRequest& req, HttpResponse& res) {
  if (req.path == ctx + "/health/time") {
    res.body = FormatRfc3339(Clock::Real()->Now());
  } else if (req.path == ctx + "/health/time/unix") {
    res.body = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::Real()->Now().time_since_epoch())
            .count());
  } else {
    res.body = "ok";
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

}  // namespace

HttpRouter HttpServer::Routes() {
  HttpRouter r;
  const std::string c = ctx;
  const std::string homeDir = home;
  r.Handle("/", [c](const HttpRequest&, HttpResponse& res) {
    std::shared_ptr<GuoLu> first = GlListReady() && !glList.empty() ? glList.front() : nullptr;
    if (!first) {
      res.status = 503;
      res.body = "服务正在启动，请稍后再试\n";
      return;
    }
    res.Redirect(fmt::format("{}/html/gl{}.htm", c, first->addr));
  });
  r.Handle(c + "/html/", [c, homeDir](const HttpRequest& req, HttpResponse& res) {
    const std::string_view rel = std::string_view(req.path).substr(c.size() + 6);
    // A boiler page the site does not have: the built-in operator page.
    static const RE2 kBoilerPage(R"(gl\d{1,3}\.htm)");
    std::error_code ec;
    if (RE2::FullMatch(rel, kBoilerPage) &&
        !std::filesystem::exists(std::filesystem::path(homeDir) / std::string(rel), ec)) {
      res.Set("Content-Type", "text/html; charset=utf-8");
      res.Set("Cache-Control", "no-cache");
      res.body = std::string(OperatorPage());
      return;
    }
    ServeStatic(homeDir, rel, req, res);
  });
  r.Handle(
      c + "/bpq",
      [this](const HttpRequest& req, HttpResponse& res) { hdlr_bpqkz(*this, req, res); }, true);
  r.Handle(c + "/gl_settings", hdlr_get_gl_rtds);
  r.Handle(c + "/rtd", hdlr_get_gl_rtds);
  r.Handle(
      c + "/tx", [this](const HttpRequest& req, HttpResponse& res) { hdlr_txcmd(*this, req, res); },
      true);
  r.Handle(c + "/weather", http_hdlr_weather);
  r.Handle(c + "/health/", [c](const HttpRequest& req, HttpResponse& res) { Health(c, req, res); });
  r.Handle(c + "/hello", Hello);
  r.Handle(c + "/metrics", [](const HttpRequest&, HttpResponse& res) {
    res.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    res.body = MetricsText();
  });
  r.Handle(c + "/drives", [](const HttpRequest&, HttpResponse& res) {
    res.Set("Content-Type", "application/json");
    res.Set("Access-Control-Allow-Origin", "*");
    res.body = DrivesJson();
  });
  return r;
}

void HttpServer::Start() {
  BuildAllowList(ini_file.Get("http", "auth"));
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(home, ec);
  if (!ec) home = abs.lexically_normal().string();
  logDebug.Printf("StartHttpServer[{}/{}]... @{}", addr, ctx + "/html/", home);

  HttpEngine engine(Routes());
  engine.SetObserver([](const std::string& route, int status, std::chrono::nanoseconds) {
    CountHttpRequest(route, status);
  });
  ErrorRef err = engine.Listen(addr);
  if (!err) err = engine.Run();
  std::string msg =
      fmt::format("启动失败:请检查程序是否已经启动或端口[{}]是否被占用:{}", addr, err);
  std::fwrite(msg.data(), 1, msg.size(), stdout);
  ExitProcess(1);
}

void StartHttpServer() {
  httpd.Start();
}

}  // namespace torvane
