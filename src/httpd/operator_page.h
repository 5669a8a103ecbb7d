// The built-in operator page (one self-contained HTML file, embedded at
// build time from src/httpd/page/gl.htm).
#pragma once

#include <string_view>

namespace torvane {

std::string_view OperatorPage();

}  // namespace torvane
