// The routes of logins and accounts: "/session" (who am I, and the page's
// token for requests that change something), "/login", "/logout", and for
// admins "/users" and "/tokens". Each login, logout, failed login, lock and
// account or token change is an event line naming the user and the address.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "httpd/http_engine.h"
#include "httpd/http_server.h"

namespace torvane {

// What a route's access rule wraps a handler with.
using RouteGuard = std::function<HttpHandler(std::string_view path, HttpHandler)>;

void AddAccountRoutes(HttpRouter& r, const std::string& ctx, const HttpContext& x,
                      const RouteGuard& guard);

// A request under API token `name` from `address`: an event line at its first
// use from that address, and again after an hour of use.
void NoteTokenUse(const HttpContext& x, const std::string& name, const std::string& address);

// The text the page, -check and the start say once when the site has no accounts.
inline constexpr std::string_view kNoLoginNotice = "未启用登录：任何允许地址的客户端都可以控制设备";

}  // namespace torvane
