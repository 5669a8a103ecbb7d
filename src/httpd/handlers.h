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
// line break is quoted, so no text from a request can forge a record; a
// line always starts on a fresh line even after a torn one.
void save_bpqkz_log(const std::string& gldm, const std::string& sbdm,
                    const std::vector<std::string>& infos);
// The same into `file`.
void save_bpqkz_log(const std::string& file, const std::string& gldm, const std::string& sbdm,
                    const std::vector<std::string>& infos);

void hdlr_get_gl_rtds(const HttpRequest& req, HttpResponse& res);
void hdlr_bpqkz(const HttpServer& srv, const HttpRequest& req, HttpResponse& res);
void hdlr_txcmd(const HttpServer& srv, const HttpRequest& req, HttpResponse& res);
void http_hdlr_weather(const HttpRequest& req, HttpResponse& res);

}  // namespace torvane
