// Static pages under the page folder: content types by extension, an index
// file or a listing for folders, Last-Modified / If-Modified-Since and single
// byte ranges. Nothing outside the folder is ever served: ".." segments
// (also percent-encoded, as the path arrives decoded), backslashes, NUL
// bytes and symbolic links that lead out are answered 404.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "httpd/http_engine.h"

namespace torvane {

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string HttpDate(std::time_t t);
std::optional<std::time_t> ParseHttpDate(std::string_view text);

// False for a decoded relative path that could leave its folder.
bool SafeRelativePath(std::string_view rel);

// Serves `rel` (decoded, relative to `home`) for `req`.
void ServeStatic(const std::string& home, std::string_view rel, const HttpRequest& req,
                 HttpResponse& res);
// Serves one regular file.
void ServeFile(const std::string& path, const HttpRequest& req, HttpResponse& res);

}  // namespace torvane
