// The built-in operator page (one self-contained HTML file, embedded at
// build time from src/httpd/page/gl.htm).
#pragma once

#include <string_view>

namespace torvane {

std::string_view OperatorPage();

// The page's views besides one boiler's ("gl<N>.htm"), under <ctx>/html/.
inline constexpr std::string_view kOverviewPage = "overview.htm";
inline constexpr std::string_view kReportPage = "report.htm";

}  // namespace torvane
