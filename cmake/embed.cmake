# Writes a C++ source that holds the bytes of IN as OperatorPage():
#   cmake -DIN=page.htm -DOUT=page.cpp [-DCHART_JS=… -DCHART_CSS=… -DCHART_LICENSE=…] -P embed.cmake
# With the chart files given, the page's markers /*@chart.css@*/ and
# /*@chart.js@*/ are replaced by their text (the licence, as a comment,
# before the script); a marker left in the page, or a file missing, stops
# the build.
if(CHART_JS)
  file(READ "${IN}" page)
  foreach(f CHART_JS CHART_CSS CHART_LICENSE)
    if(NOT EXISTS "${${f}}")
      message(FATAL_ERROR "embed: ${${f}} is missing")
    endif()
  endforeach()
  file(READ "${CHART_JS}" js)
  file(READ "${CHART_CSS}" css)
  file(READ "${CHART_LICENSE}" licence)
  string(REPLACE "*/" "* /" licence "${licence}")
  string(FIND "${page}" "/*@chart.js@*/" at_js)
  string(FIND "${page}" "/*@chart.css@*/" at_css)
  if(at_js EQUAL -1 OR at_css EQUAL -1)
    message(FATAL_ERROR "embed: ${IN} lacks the chart markers")
  endif()
  string(REPLACE "/*@chart.css@*/" "${css}" page "${page}")
  string(REPLACE "/*@chart.js@*/" "/* uPlot, https://github.com/leeoniya/uPlot\n${licence}*/\n${js}" page "${page}")
  set(combined "${OUT}.htm")
  file(WRITE "${combined}" "${page}")
  set(IN "${combined}")
endif()
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}" "// Generated from ${IN}; do not edit.\n#include \"httpd/operator_page.h\"\nnamespace torvane {\nnamespace {\nconst char kPage[] = {${bytes} 0};\n}\nstd::string_view OperatorPage() { return std::string_view(kPage, ${size}); }\n}  // namespace torvane\n")
