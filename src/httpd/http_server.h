// The HTTP service record: listen address, page folder, route prefix and the
// client allow-list. Registered as the "httpd" option.
#pragma once

#include <map>
#include <string>

#include "funcs/error.h"

namespace torvane {

struct HttpServer {
  std::string addr = ":80";
  std::string home = "html";
  std::string ctx = "/gl";
  std::map<std::string, std::string> bmd;

  // "%s%s@%s" of addr, ctx and home: ":80/gl@html" with the defaults.
  std::string String() const;
  // Parses "host:port/context" ("127.0.0.1:81/gl", ":80"); a value of another
  // form changes nothing and fails with "格式错误".
  ErrorRef Set(const std::string& value);
};

extern HttpServer httpd;

}  // namespace torvane
