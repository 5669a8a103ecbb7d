// The data and control handlers behind the routes: the real-time table,
// drive control, the raw-frame bus console and the stored weather; and the
// drive-control log they and the Redis commands append to.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "httpd/http_engine.h"
#include "updata/drive_log.h"

namespace torvane {

struct HttpServer;
struct HttpContext;
class GlRoster;

// Appends a record of an accepted drive command to the drive-control log;
// see DriveLog::Append for the record and what happens when the file cannot
// be written (false: the caller adds kBpqkzNotSaved).
bool save_bpqkz_log(DriveLog& log, const std::string& gldm, const std::string& sbdm,
                    const std::vector<std::string>& infos);

void hdlr_get_gl_rtds(const HttpContext& x, const HttpRequest& req, HttpResponse& res);
void hdlr_bpqkz(const HttpServer& srv, const HttpContext& x, const HttpRequest& req,
                HttpResponse& res);
void hdlr_txcmd(const HttpServer& srv, const HttpContext& x, const HttpRequest& req,
                HttpResponse& res);
void http_hdlr_weather(const HttpContext& x, const HttpRequest& req, HttpResponse& res);
// POST "/reload": reads the configuration again (HttpContext::reload), for
// the clients drive control admits (allow-list, cross-site rule). The reply
// is the reload's text, or its JSON with ?format=json.
void hdlr_reload(const HttpServer& srv, const HttpContext& x, const HttpRequest& req,
                 HttpResponse& res);

// POST "/notify/test" (name=N): sends channel N's test message now and
// replies with its answer (200 when the channel took it, 502 when not, 404
// for no such channel); for the clients drive control admits.
void hdlr_notify_test(const HttpServer& srv, const HttpContext& x, const HttpRequest& req,
                      HttpResponse& res);

// What the operator page shows beside the table: the [labels] lines and
// the boiler list ("/meta"), the active alarms ("/alarms"), the event log
// ("/events?from=&to=&limit=") and trends from the snapshot files
// ("/history?key=K&key=K2&from=&to=&step="). Times are unix seconds or
// RFC 3339.
// [{"addr":1,"code":"l1","drives":["xhb1","xhb2"]}] once the list is complete,
// [] before.
std::string BoilersJson(const GlRoster& boilers);
void hdlr_meta(const HttpContext& x, const HttpRequest& req, HttpResponse& res);
void hdlr_alarms(const HttpContext& x, const HttpRequest& req, HttpResponse& res);
// "/alarms/ack" (POST key=K, repeatable; "all" or "<boiler>_all" for
// every alarm, or every one of a boiler): acknowledges listed alarms, for
// clients admitted as for drive control. Replies
// {"acknowledged":[keys],"unknown":[keys]}; 404 when no key names a listed
// alarm, 403 for a refused client, 405 for another method.
void hdlr_alarm_ack(const HttpServer& srv, const HttpContext& x, const HttpRequest& req,
                    HttpResponse& res);
void hdlr_events(const HttpContext& x, const HttpRequest& req, HttpResponse& res);
void hdlr_history(const HttpContext& x, const HttpRequest& req, HttpResponse& res);
// The shift log sheet ("/report?date=YYYY-MM-DD&shift=N&days=N&format=csv"):
// a day (shift absent or 0; days 1..31 from that date) or one shift of it,
// as JSON, or as CSV to download with format=csv.
void hdlr_report(const HttpContext& x, const HttpRequest& req, HttpResponse& res);

}  // namespace torvane
