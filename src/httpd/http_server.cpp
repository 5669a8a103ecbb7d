#include "httpd/http_server.h"

#include <re2/re2.h>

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

}  // namespace torvane
