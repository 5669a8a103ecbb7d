#include "httpd/handlers.h"

#include <fmt/format.h>

#include "config/labels.h"
#include "funcs/append_file.h"
#include "funcs/crc.h"
#include "funcs/csv.h"
#include "funcs/limits.h"
#include "funcs/text.h"
#include "gl/guolu.h"
#include "httpd/http_server.h"
#include "tqyb/tqyb.h"
#include "tx485/rtd.h"
#include "tx485/tx485_server.h"
#include "updata/alarms.h"
#include "updata/auto_save.h"
#include "updata/event_log.h"
#include "updata/event_text.h"
#include "updata/history.h"
#include "updata/report.h"

namespace torvane {

namespace {

void AllowOrigin(HttpResponse& res) {
  res.Set("Access-Control-Allow-Origin", "*");
}

// Drive control and the console: clients on the allow-list, and no page of
// another site (a browser on an allowed computer would otherwise carry out
// any page's request). A client that sends no Origin (a script, curl) gets
// "*" as before; an admitted page gets its own origin back, so it can read
// the reply; a refused page gets nothing it could read. The reason of a
// refusal ("allow-list", "cross-site"), none when admitted.
const char* Denied(const HttpServer& srv, DebugLog& debug, const HttpRequest& req,
                   HttpResponse& res) {
  const std::string cip = ClientIp(req);
  const std::string hip = HostIp(req);
  const bool hasOrigin = !TrimView(req.Header("Origin")).empty();
  const char* reason = nullptr;
  if (!srv.IsAllow(hip, cip)) {
    debug.Println("http access deny:", cip, hip);
    reason = "allow-list";
  } else if (const std::string why = srv.CrossSite(req); !why.empty()) {
    debug.Println("http cross-site deny:", cip, hip, why);
    reason = "cross-site";
  }
  if (!hasOrigin) {
    AllowOrigin(res);
  } else if (!reason) {
    res.Set("Access-Control-Allow-Origin", req.Header("Origin"));
    res.Set("Vary", "Origin");
  }
  if (!reason) return nullptr;
  res.status = 403;
  res.body = fmt::format("您的IP【{}】未授权此操作，请联系管理员", cip);
  return reason;
}

}  // namespace

std::string Actor(const HttpRequest& req) {
  return req.actor.empty() ? ClientIp(req) : req.actor;
}

namespace {

// Admits a POST-only route that changes something other than a drive (a
// reload, a notification test): another method 405, parameters beyond the
// command size 413, then the allow-list and the cross-site rule; each refusal
// an event-log line of `event` on `target`, action `action`. false when the
// request has been answered.
bool AdmitPostCommand(const HttpServer& srv, const HttpContext& x, const HttpRequest& req,
                      HttpResponse& res, const char* event, const char* target,
                      const char* action) {
  const std::string cip = ClientIp(req);
  EventLog& events = x.targets.events;
  if (req.method != "POST") {
    res.status = 405;
    res.Set("Allow", "POST, OPTIONS");
    res.body = "只接受POST / POST only\n";
    return false;
  }
  if (const size_t size = req.rawQuery.size() + req.body.size(); size > kMaxCommandBytes) {
    res.status = 413;
    res.body = fmt::format("参数过长（{} 字节，上限 {} 字节），未执行 / parameters too long, not carried out",
                           size, kMaxCommandBytes);
    events.Refused("too-long", {"", event, cip, target, action, "", res.body});
    return false;
  }
  if (const char* reason = Denied(srv, x.services.debug, req, res)) {
    events.Refused(reason, {"", event, cip, target, action, "", res.body});
    return false;
  }
  return true;
}

}  // namespace

void hdlr_notify_test(const HttpServer& srv, const HttpContext& x, const HttpRequest& req,
                      HttpResponse& res) {
  res.Set("Content-Type", "text/plain; charset=utf-8");
  if (!AdmitPostCommand(srv, x, req, res, "notify", "notify", "test")) return;
  if (!x.notifyTest) {
    res.status = 404;
    res.body = "未配置通知通道（[notify:名称]节） / no notification channel is configured\n";
    return;
  }
  const auto [status, text] = x.notifyTest(req.FormValue("name"), Actor(req));
  res.status = status;
  res.body = text + "\n";
}

void hdlr_reload(const HttpServer& srv, const HttpContext& x, const HttpRequest& req,
                 HttpResponse& res) {
  if (!AdmitPostCommand(srv, x, req, res, "reload", "config", "reload")) return;
  if (!x.reload) {
    res.status = 503;
    res.body = "此服务不能重新加载配置 / this service cannot reload its configuration\n";
    return;
  }
  const HttpReloadReply r = x.reload(Actor(req));
  res.status = r.status;
  if (req.FormValue("format") == "json") {
    res.Set("Content-Type", "application/json");
    res.body = r.json;
  } else {
    res.Set("Content-Type", "text/plain; charset=utf-8");
    res.body = r.text;
  }
}

bool save_bpqkz_log(DriveLog& log, const std::string& gldm, const std::string& sbdm,
                    const std::vector<std::string>& infos) {
  return log.Append(gldm, sbdm, infos);
}

void hdlr_get_gl_rtds(const HttpContext& x, const HttpRequest&, HttpResponse& res) {
  res.Set("Content-Type", "application/json");
  AllowOrigin(res);
  res.sharedBody = x.services.rtd.Json();  // the table's one rendering, not a copy
}

namespace {

// The reply to a command that comes once the orderly stop has begun.
void Stopping(HttpResponse& res) {
  res.status = 503;
  res.body = kCtrlStopping;
}

// The event log's name of an action of "/bpq".
std::string BpqAction(const std::string& dz) {
  return dz == "qd" ? "start" : dz == "tz" ? "stop" : dz;
}

}  // namespace

void hdlr_bpqkz(const HttpServer& srv, const HttpContext& x, const HttpRequest& req,
                HttpResponse& res) {
  const std::string cip = ClientIp(req);
  EventLog& events = x.targets.events;
  // Refusals at the door are counted by the log, not each written: any web
  // page can send them by the thousand.
  auto refused = [&](const char* reason, const std::string& gl, const std::string& sb,
                     const std::string& text) {
    events.Refused(reason, {"", "cmd", cip, gl.empty() && sb.empty() ? "" : gl + "_" + sb,
                            BpqAction(req.FormValue("dz")), "", text});
  };
  // Parameters longer than any command needs are refused unread; the event
  // line repeats a short cut of them only.
  if (const size_t size = req.rawQuery.size() + req.body.size(); size > kMaxCommandBytes) {
    res.status = 413;
    res.body = fmt::format(
        "参数过长（{} 字节，上限 {} 字节），未执行 / parameters too long, not carried out", size,
        kMaxCommandBytes);
    refused("too-long", CutText(req.FormValue("gl")), CutText(req.FormValue("sb")), res.body);
    return;
  }
  if (const char* reason = Denied(srv, x.services.debug, req, res)) {
    refused(reason, req.FormValue("gl"), req.FormValue("sb"), res.body);
    return;
  }
  // Once the orderly stop has begun nothing new reaches the bus; what got in
  // before is carried out and recorded before the logs stop.
  const CommandPass pass(x.targets.gate);
  if (!pass.admitted()) return Stopping(res);
  const std::string gl = req.FormValue("gl");
  const std::string sb = req.FormValue("sb");
  const std::string dz = req.FormValue("dz");
  if (gl.empty() || sb.empty() || dz.empty()) return IllegualAguments(res, "参数缺失");
  std::shared_ptr<GuoLu> g = x.targets.boilers.GetGuoLuByCode(gl);
  if (!g) {
    refused("boiler", gl, sb, "锅炉代码错误：" + gl);
    return IllegualAguments(res, "锅炉代码错误：" + gl);
  }

  // A refused or failed operation adds its reason as one more line.
  auto addError = [&](const ErrorRef& err) {
    if (err) res.body += err->message() + "\n";
  };
  // A record that could not be saved yet adds one more line too.
  auto addNotSaved = [&](bool saved) {
    if (!saved) res.body += std::string(kBpqkzNotSaved) + "\n";
  };
  // A command whose record could be neither written nor kept is refused
  // before it is carried out; once the reply has begun its status stays 200.
  auto cannotKeep = [&](const std::string& action, const std::vector<std::string>& infos,
                        const std::string& value) {
    if (x.targets.driveLog.CanKeep(g->code, sb, infos)) return false;
    LogDriveCommand(events, Actor(req), g->code, sb, action, value, kBpqkzCannotKeep);
    if (res.body.empty()) res.status = 503;
    res.body += std::string(kBpqkzCannotKeep) + "\n";
    return true;
  };
  // Only an accepted start or stop is a record: the replay of a refused one
  // would restore a state the drive never had.
  if (dz == "qd") {
    if (cannotKeep("start", {"start"}, "")) return;
    ErrorRef err = g->StartDev(sb);
    LogDriveCommand(events, Actor(req), g->code, sb, "start", "", err);
    const bool saved = err || save_bpqkz_log(x.targets.driveLog, g->code, sb, {"start"});
    res.body = fmt::format("starting {} {}\n", gl, sb);
    if (err) {
      addError(err);
    } else {
      res.body += "ok";
      if (!saved) res.body += "\n";
    }
    addNotSaved(saved);
  } else if (dz == "tz") {
    if (cannotKeep("stop", {"stop"}, "")) return;
    ErrorRef err = g->StopDev(sb);
    LogDriveCommand(events, Actor(req), g->code, sb, "stop", "", err);
    const bool saved = err || save_bpqkz_log(x.targets.driveLog, g->code, sb, {"stop"});
    res.body = fmt::format("stoping {} {}\n", gl, sb);
    addError(err);
    addNotSaved(saved);
  } else if (dz == "chg") {
    struct Param {
      const char* field;
      const char* item;
      ErrorRef (GuoLu::*op)(const std::string&, int32_t);
    };
    static const Param kParams[] = {
        {"sdpln", "sdpl", &GuoLu::SetBpqSdpl},
        {"xxpln", "xxpl", &GuoLu::SetBpqXxpl},
        {"sxpln", "sxpl", &GuoLu::SetBpqSxpl},
    };
    for (const Param& p : kParams) {
      const std::string text = req.FormValue(p.field);
      if (text.empty()) continue;
      std::optional<int32_t> v = ParseDecimalInt32(text);
      if (!v) {
        LogDriveCommand(events, Actor(req), g->code, sb, p.item, text, "频率值错误");
        // Once the reply has begun its status stays 200.
        if (res.body.empty()) return IllegualAguments(res, "频率值错误");
        res.body += "频率值错误";
        return;
      }
      // A frequency the drive cannot run is refused before it is recorded.
      if (ErrorRef why = g->CheckFreq(p.item, sb, *v)) {
        LogDriveCommand(events, Actor(req), g->code, sb, p.item, std::to_string(*v), why);
        if (res.body.empty()) return IllegualAguments(res, why->message());
        res.body += why->message();
        return;
      }
      if (cannotKeep(p.item, {p.item, std::to_string(*v)}, std::to_string(*v))) return;
      ErrorRef err = ((*g).*(p.op))(sb, *v);
      LogDriveCommand(events, Actor(req), g->code, sb, p.item, std::to_string(*v), err);
      const bool saved = save_bpqkz_log(x.targets.driveLog, g->code, sb, {p.item, std::to_string(*v)});
      res.body += fmt::format("{} {}\n", p.item, *v);
      addError(err);
      addNotSaved(saved);
    }
  } else {
    // An action this route does not know did nothing: a refusal, not an
    // empty success.
    const std::string why = "未知操作:" + CutText(dz);
    LogDriveCommand(events, Actor(req), g->code, sb, CutText(dz), "", why);
    return IllegualAguments(res, why);
  }
}

void hdlr_txcmd(const HttpServer& srv, const HttpContext& x, const HttpRequest& req,
                HttpResponse& res) {
  if (Denied(srv, x.services.debug, req, res)) return;
  const CommandPass pass(x.targets.gate);
  if (!pass.admitted()) return Stopping(res);
  constexpr int32_t kMaxLen = 256;
  int32_t len = ParseDecimalInt32(req.FormValue("len")).value_or(0);
  if (len < 0) len = 0;
  if (len > kMaxLen) {
    res.status = 400;
    res.body = "参数无效:len";
    return;
  }
  const std::string cmd = req.FormValue("cmd");
  if (cmd.empty()) {
    res.status = 400;
    res.body = "参数无效:cmd";
    return;
  }
  Bytes frame;
  bool ok = cmd.size() % 2 == 0;
  for (size_t i = 0; ok && i < cmd.size(); i += 2) {
    int hi = HexDigitValue(cmd[i]), lo = HexDigitValue(cmd[i + 1]);
    if (hi < 0 || lo < 0) ok = false;
    frame.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  if (!ok) {
    res.status = 400;
    res.body = "参数无效:cmd" + cmd;
    return;
  }
  const std::string crc = req.FormValue("crc");
  if (crc == "T" || crc == "t" || crc == "16") {
    frame.resize(frame.size() + 2);
    SetCrc16(frame);
  }
  Bytes reply(static_cast<size_t>(len));
  size_t got = x.services.bus.SendAndRecv(frame, reply);
  std::string body = fmt::format("{{\"errcode\":0,\"exp\":{},\"len\":{},\"req\":", len, got);
  AppendJsonString(body, cmd);
  body += ",\"res\":";
  AppendJsonString(body, ToHex(std::span<const uint8_t>(reply.data(), got)));
  body += "}";
  res.Set("Content-Type", "application/json");
  res.body = std::move(body);
}

void http_hdlr_weather(const HttpContext& x, const HttpRequest&, HttpResponse& res) {
  res.Set("Content-Type", "application/json");
  AllowOrigin(res);
  StoredWeather w = x.weather.Read();
  if (!w.weather_reporttime.empty()) res.Set("Last-modified", w.weather_reporttime);
  res.body = std::move(w.weather_json);
}

namespace {

// The last second a time parameter may name, 2200-12-31T23:59:59Z: the
// years RFC 3339 times are read in (1900 to 2200), well inside what the
// clock's nanoseconds can hold.
constexpr int64_t kMaxTimeParam = 7289654399;

// A time parameter: unix seconds (0 to kMaxTimeParam) or RFC 3339; `fallback`
// when absent; none when it is not one of them.
std::optional<int64_t> TimeParam(const HttpRequest& req, const char* name, int64_t fallback) {
  const std::string v = Trim(req.FormValue(name));
  if (v.empty()) return fallback;
  if (v.find_first_not_of("0123456789") == std::string::npos && v.size() <= 12) {
    const int64_t s = std::stoll(v);
    if (s > kMaxTimeParam) return std::nullopt;
    return s;
  }
  Clock::WallTime t;
  if (!ParseRfc3339(v, &t)) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

int64_t NowSeconds(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

void Json(HttpResponse& res, std::string body) {
  res.Set("Content-Type", "application/json");
  res.Set("Cache-Control", "no-cache");
  AllowOrigin(res);
  res.body = std::move(body);
}

}  // namespace

std::string BoilersJson(const GlRoster& boilers) {
  std::string out = "[";
  {
    for (const auto& g : boilers.Snapshot()) {
      if (out.size() > 1) out += ",";
      out += fmt::format("{{\"addr\":{},\"code\":", g->addr);
      AppendJsonString(out, g->code);
      // The drives in the order of their bits in the state bytes (from 0x80).
      out += ",\"drives\":[";
      bool first = true;
      for (const auto& b : g->Drives()) {
        if (!first) out += ",";
        first = false;
        AppendJsonString(out, b->sbdm);
      }
      out += "]}";
    }
  }
  return out + "]";
}

void hdlr_meta(const HttpContext& x, const HttpRequest&, HttpResponse& res) {
  // The labels, keyed by table key, the boiler list under "boilers" (while
  // the list is being built: empty) and the shift starts under "shifts".
  std::string body = LabelsJson(*x.labels.Get());
  body.pop_back();
  if (body.size() > 1) body += ",";
  body += "\"boilers\":" + BoilersJson(x.targets.boilers) + ",\"shifts\":[";
  for (size_t i = 0; i < x.shifts.size(); ++i) {
    body += fmt::format("{}\"{:02}:{:02}\"", i ? "," : "", x.shifts[i] / 60, x.shifts[i] % 60);
  }
  body += "]}";
  Json(res, std::move(body));
}

void hdlr_alarms(const HttpContext& x, const HttpRequest&, HttpResponse& res) {
  Json(res, x.alarms.ActiveJson());
}

void hdlr_alarm_ack(const HttpServer& srv, const HttpContext& x, const HttpRequest& req,
                    HttpResponse& res) {
  const std::string cip = ClientIp(req);
  if (const size_t size = req.rawQuery.size() + req.body.size(); size > kMaxCommandBytes) {
    res.status = 413;
    res.body = fmt::format("参数过长（{} 字节，上限 {} 字节），未执行 / parameters too long", size,
                           kMaxCommandBytes);
    return;
  }
  std::vector<std::string> keys;
  if (auto it = req.Form().find("key"); it != req.Form().end()) {
    for (const std::string& k : it->second) {
      if (!Trim(k).empty()) keys.push_back(Trim(k));
    }
  }
  // The same door as drive control: the allow-list and no other site's page.
  if (const char* reason = Denied(srv, x.services.debug, req, res)) {
    x.targets.events.Refused(
        reason, {"", "alarm", cip, keys.empty() ? "" : CutText(keys.front()), "ack", "", res.body});
    return;
  }
  if (req.method != "POST") {
    res.status = 405;
    res.Set("Allow", "POST, OPTIONS");
    res.body = "报警确认须用 POST / acknowledge with POST";
    return;
  }
  if (keys.empty()) return IllegualAguments(res, "参数缺失:key");
  std::vector<std::string> unknown;
  const std::vector<std::string> done = x.alarms.Acknowledge(keys, Actor(req), &unknown);
  std::string body = "{\"acknowledged\":[";
  for (size_t i = 0; i < done.size(); ++i) {
    if (i) body += ",";
    AppendJsonString(body, done[i]);
  }
  body += "],\"unknown\":[";
  for (size_t i = 0; i < unknown.size(); ++i) {
    if (i) body += ",";
    AppendJsonString(body, unknown[i]);
  }
  body += "]}";
  res.Set("Content-Type", "application/json");
  res.Set("Cache-Control", "no-cache");
  // Nothing listed under any of the keys: the alarm is gone or never was.
  if (done.empty() && !unknown.empty()) res.status = 404;
  res.body = std::move(body);
}

void hdlr_events(const HttpContext& x, const HttpRequest& req, HttpResponse& res) {
  const int64_t now = NowSeconds(x.services.clock);
  std::optional<int64_t> to = TimeParam(req, "to", now);
  std::optional<int64_t> from = TimeParam(req, "from", (to ? *to : now) - 31 * 86400);
  if (!from || !to) return IllegualAguments(res, "时间参数错误");
  std::optional<size_t> limit;
  if (!req.FormValue("limit").empty()) {
    std::optional<int32_t> l = ParseDecimalInt32(req.FormValue("limit"));
    if (!l || *l < 0) return IllegualAguments(res, "参数无效:limit");
    limit = static_cast<size_t>(*l);
  }
  const auto secs = [](int64_t s) { return Clock::WallTime(std::chrono::seconds(s)); };
  Json(res, EventsTextJson(x.targets.events.Read(secs(*from), secs(*to), limit), *x.labels.Get()));
}

void hdlr_history(const HttpContext& x, const HttpRequest& req, HttpResponse& res) {
  constexpr size_t kMaxKeys = 16;
  constexpr int64_t kMaxSpan = 400 * 86400;
  std::vector<std::string> keys;
  auto it = req.Form().find("key");
  if (it != req.Form().end()) {
    for (const std::string& k : it->second) {
      if (!k.empty() && std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    }
  }
  if (keys.empty()) return IllegualAguments(res, "参数缺失:key");
  if (keys.size() > kMaxKeys) return IllegualAguments(res, "参数无效:key");
  const int64_t now = NowSeconds(x.services.clock);
  std::optional<int64_t> to = TimeParam(req, "to", now);
  std::optional<int64_t> from = TimeParam(req, "from", (to ? *to : now) - 86400);
  if (!from || !to || *to <= *from || *to - *from > kMaxSpan) {
    return IllegualAguments(res, "时间参数错误");
  }
  int64_t step = 60;
  if (!req.FormValue("step").empty()) {
    std::optional<int32_t> s = ParseDecimalInt32(req.FormValue("step"));
    if (!s || *s <= 0) return IllegualAguments(res, "参数无效:step");
    step = *s;
  }
  std::vector<std::string> files;
  if (x.targets.boilers.Ready())
    files = SnapshotFiles(x.dir4Dat, SnapshotFileName(x.targets.boilers.Snapshot()));
  Json(res, HistoryJson(x.history.Query(files, keys, *from, *to, step)));
}

void hdlr_report(const HttpContext& x, const HttpRequest& req, HttpResponse& res) {
  std::string date = Trim(req.FormValue("date"));
  if (date.empty()) date = FormatRfc3339(x.services.clock.Now()).substr(0, 10);  // today, local
  int shift = 0, days = 1;
  for (const auto& [name, out] : {std::pair{"shift", &shift}, std::pair{"days", &days}}) {
    if (req.FormValue(name).empty()) continue;
    std::optional<int32_t> v = ParseDecimalInt32(req.FormValue(name));
    if (!v) return IllegualAguments(res, fmt::format("参数无效:{}", name));
    *out = *v;
  }
  std::string problem;
  std::optional<ReportPeriod> period = ReportPeriodOf(date, shift, days, x.shifts, &problem);
  if (!period) return IllegualAguments(res, problem);
  std::vector<ReportBoiler> boilers;
  std::vector<std::string> files;
  const std::vector<std::shared_ptr<GuoLu>> list = x.targets.boilers.Snapshot();
  if (!list.empty()) {
    for (const auto& g : list) {
      ReportBoiler b{g->code, g->addr, {}};
      for (const auto& d : g->Drives()) b.drives.push_back(d->sbdm);
      boilers.push_back(std::move(b));
    }
    files = SnapshotFiles(x.dir4Dat, SnapshotFileName(list));
  }
  const std::shared_ptr<const LabelTable> labels = x.labels.Get();
  const ShiftReport r = BuildReport(x.history, files, *labels, boilers, *period, &x.targets.events);
  if (req.FormValue("format") == "csv") {
    res.Set("Content-Type", "text/csv; charset=utf-8");
    res.Set("Cache-Control", "no-cache");
    std::string name = "report-" + date + (shift ? fmt::format("-{}", shift) : "") + ".csv";
    res.Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
    AllowOrigin(res);
    res.body = ReportCsv(r, *labels);
    return;
  }
  Json(res, ReportJson(r, *labels));
}

}  // namespace torvane
