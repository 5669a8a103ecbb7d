// The HTTP service record: listen address, page folder, route prefix and the
// client allow-list. Registered as the "httpd" option; Start serves the
// routes for the life of the process.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/error.h"
#include "config/ini_file.h"
#include "config/labels.h"
#include "httpd/http_engine.h"
#include "tx485/services.h"
#include "updata/remote_cmd.h"

namespace torvane {

class AccessControl;
class AlarmMonitor;
class HistoryStore;
class MqttLink;
class RedisClientRef;
class RedisOut;
class SdplTable;
class WeatherStore;

// What a reload of the configuration answered (main does the reload).
struct HttpReloadReply {
  int status = 200;
  std::string text;
  std::string json;
};

// What the routes reach outside the HTTP service; master mode builds one
// from the process's instances, a test from its own.
struct HttpContext {
  const Services& services;    // clock, debug log, table, bus
  const CtrlTargets& targets;  // boilers (once complete), drive-control log, event log
  SdplTable& pending;          // set frequencies awaiting the board's report
  WeatherStore& weather;       // the report "/weather" serves
  AlarmMonitor& alarms;        // the active alarms "/alarms" lists
  HistoryStore& history;       // reads the snapshot files for "/history"
  const LabelStore& labels;    // the [labels] lines "/meta" serves
  std::string dir4Dat;         // the snapshot files' folder
  // Figures for "/metrics"; null: none.
  const RedisOut* redisWriter = nullptr;
  const RedisClientRef* redisClient = nullptr;
  const MqttLink* mqtt = nullptr;
  std::string version{};  // of this build: "/metrics" (torvane_build_info), the page
  std::vector<int> shifts{8 * 60, 16 * 60, 0};  // [common] shifts: starts in minutes, "/report"
  // Reads the configuration again for the client at the given address
  // ("/reload"); empty: the route answers 503.
  std::function<HttpReloadReply(const std::string& source)> reload{};
  // The logs' files that cannot be opened or written now, a line each, for
  // "/health/" (empty function: none known).
  std::function<std::vector<std::string>()> logProblems{};
  // Accounts, sessions and tokens; null: none (the allow-list alone decides).
  AccessControl* access = nullptr;
  // The Modbus TCP face (empty functions: none configured): its register map
  // as the integrator's CSV ("/modbus-map.csv"), its figures for "/metrics"
  // (exposition lines) and its state for "/links" (a JSON object).
  std::function<std::string()> modbusMapCsv{};
  std::function<std::string()> modbusMetrics{};
  std::function<std::string()> modbusLink{};
  // The notification channels (empty functions: none configured): their
  // state for "/notify" (a JSON array), their figures for "/metrics", and the
  // test message of a channel ("/notify/test", POST name=): the HTTP status
  // and the channel's answer.
  std::function<std::string()> notifyJson{};
  std::function<std::string()> notifyMetrics{};
  std::function<std::pair<int, std::string>(const std::string& name, const std::string& actor)>
      notifyTest{};
};

struct HttpServer {
  std::string addr = ":80";
  std::string home = "html";
  std::string ctx = "/gl";
  std::map<std::string, std::string> bmd;
  // Pages of other origins allowed to control drives ("http://scada.example:8080"),
  // host names the service answers to besides IP addresses, "localhost" and
  // the computer's own name; all in lower case.
  std::vector<std::string> origins;
  std::vector<std::string> hosts;
  std::string hostName;  // the computer's own name, lower case
  // HTTPS ([http] tls_cert, tls_key, tls_listen): the port it is served on
  // (0: none), and whether page requests over plain HTTP are sent there
  // ([http] redirectHttp, default 1). Logins are then taken over HTTPS only.
  int tlsPort = 0;
  bool redirectHttp = true;

  // "%s%s@%s" of addr, ctx and home: ":80/gl@html" with the defaults.
  std::string String() const;
  // Parses "host:port/context" ("127.0.0.1:81/gl", ":80"); a value of another
  // form changes nothing and fails with "格式错误".
  ErrorRef Set(const std::string& value);

  // The allow-list: "127.0.0.1", "localhost" and each item of `auth` split at
  // "," and trimmed (an empty item admits everybody; a trailing comma adds
  // nothing).
  void BuildAllowList(const std::string& auth);
  // Drive control and the bus console are allowed for loopback clients that
  // name a loopback host, and for clients whose address begins with a key of
  // the allow-list. The IPv6 loopback ::1 counts as 127.0.0.1. (The caller
  // writes a denial to the debug log: "http access deny:".)
  bool IsAllow(const std::string& hip, const std::string& cip) const;

  // The comma-separated [http] origins and [http] hosts, and the computer's
  // own name.
  void BuildSiteLists(const std::string& origins_list, const std::string& hosts_list,
                      const std::string& own_name);
  // Why a browser request for drive control or the console comes from
  // another site; empty when it does not. Refused: a Sec-Fetch-Site of
  // "cross-site" or "same-site" (unless the Origin is listed), an Origin
  // other than the service's own and the listed ones, and a Host that is
  // neither an IP address, "localhost", the computer's own name nor listed
  // (a rebound DNS name). Requests without these headers pass.
  std::string CrossSite(const HttpRequest& req) const;
  // Whether the request's Origin is the service's own or a listed one.
  bool OriginAllowed(const HttpRequest& req) const;

  // The route table under `ctx`, its handlers working on `context` (which
  // outlives the routes).
  HttpRouter Routes(const HttpContext& context);
  // Builds the allow-list from the configuration, makes `home` absolute,
  // listens and serves for ever. A failure to listen prints
  // "启动失败:HTTP服务无法监听[<addr>]:<error>", the error naming the cause
  // (platform::ListenFailureText), and ends the process with status 1.
  [[noreturn]] void Start(const HttpContext& context, const IniFile& ini);
};

extern HttpServer httpd;

// The background task of master mode: `httpd` serving `context`.
[[noreturn]] void StartHttpServer(const HttpContext& context, const IniFile& ini);

// The client's address and the request's host as the allow-list sees them:
// the address of the connection's remote end ("192.0.2.7", "::1"), and the
// host of the Host header without its port or brackets ("localhost", "::1").
std::string ClientIp(const HttpRequest& req);
std::string HostIp(const HttpRequest& req);

// Who sent the request, as event lines name them: the account, token or
// trusted address with the client's address ("alice@192.0.2.7"), or the
// address alone.
std::string Actor(const HttpRequest& req);

// Status 400 with `msg` as the whole body.
void IllegualAguments(HttpResponse& res, const std::string& msg);

}  // namespace torvane
