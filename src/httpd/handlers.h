// The data and control handlers behind the routes: the real-time table,
// drive control, the raw-frame bus console and the stored weather; and the
// drive-control log they and the Redis commands append to.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "httpd/http_engine.h"

namespace torvane {

struct HttpServer;

// Appends "YYYY-MM-DD hh:mm:ss,<gldm>,<sbdm>,<infos joined by ,>" to the
// drive-control log (appCfg.file_pl). A field holding a comma, a quote or a
// line break is quoted, so no text from a request can forge a record; a torn
// last line left by a crash is cut off first, so it is never completed into
// a record. True when the record is in the file; false when the file cannot
// be written: the record is then held and appended, in order, as soon as it
// can (HeldAppender), and the caller tells the requester (kBpqkzNotSaved).
bool save_bpqkz_log(const std::string& gldm, const std::string& sbdm,
                    const std::vector<std::string>& infos);
// The same into `file`.
bool save_bpqkz_log(const std::string& file, const std::string& gldm, const std::string& sbdm,
                    const std::vector<std::string>& infos);

// The reply line of a drive command whose record could not be saved yet.
inline constexpr const char* kBpqkzNotSaved = "记录未保存：频率文件不可写，将在可写时补存";

void hdlr_get_gl_rtds(const HttpRequest& req, HttpResponse& res);
void hdlr_bpqkz(const HttpServer& srv, const HttpRequest& req, HttpResponse& res);
void hdlr_txcmd(const HttpServer& srv, const HttpRequest& req, HttpResponse& res);
void http_hdlr_weather(const HttpRequest& req, HttpResponse& res);

// What the operator page shows beside the table: the [labels] lines
// ("/meta"), the active alarms ("/alarms"), the event log
// ("/events?from=&to=&limit=") and trends from the snapshot files
// ("/history?key=K&key=K2&from=&to=&step="). Times are unix seconds or
// RFC 3339.
void hdlr_meta(const HttpRequest& req, HttpResponse& res);
void hdlr_alarms(const HttpRequest& req, HttpResponse& res);
void hdlr_events(const HttpRequest& req, HttpResponse& res);
void hdlr_history(const HttpRequest& req, HttpResponse& res);

}  // namespace torvane
