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
// board has confirmed the set frequency).
std::string DrivesJson(const HttpContext& x);

}  // namespace torvane
