// The service's figures in the Prometheus text format (version 0.0.4): the
// bus, each boiler's polling, the Redis link, HTTP requests and the process.
#pragma once

#include <chrono>
#include <string>

namespace torvane {

struct HttpContext;

// Counts one HTTP request by route pattern and status class.
void CountHttpRequest(const std::string& route, int status);

// The whole exposition text, of the bus, boilers and Redis writer of `x`.
std::string MetricsText(const HttpContext& x);

// Every boiler's drives as JSON for the operator page:
// {"l1":{"xhb1":{"id":0,"sdpl":3000,"sxpl":5000,"xxpl":2550,"running":true,
//  "alarm":false,"stopped":false,"pending":3000}}} ("pending": null when the
// board has confirmed the set frequency); "state": "running", "stopped" or
// "unknown" (never read, or the board stopped answering or its read
// expired), and "unset": the values never set, whose 0 means nothing.
std::string DrivesJson(const HttpContext& x);

// How current each boiler's readings are, for the operator page:
// {"l1":{"comm":"ok"|"lost","staleAfter":30,"age":2.5,"readings":
//  {"l1_yl":{"age":2.5,"stale":false},...},"powerStale":false}} (ages in
// seconds, null before the first answer).
std::string QualityJson(const HttpContext& x);

// The state of the Redis and MQTT links, for the operator page:
// {"redis":{"configured":true,"connected":false,"since":"<RFC 3339>"},
//  "mqtt":{...},"modbus":{"configured":true,"listening":true,...}}; "since"
// is the last change (null before the first attempt, and for a link not
// configured); "modbus" as the face reports it ({"configured":false}
// without one).
std::string LinksJson(const HttpContext& x);

}  // namespace torvane
