# Writes a C++ source that holds the bytes of IN as OperatorPage():
#   cmake -DIN=page.htm -DOUT=page.cpp -P embed.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}" "// Generated from ${IN}; do not edit.\n#include \"httpd/operator_page.h\"\nnamespace torvane {\nnamespace {\nconst char kPage[] = {${bytes} 0};\n}\nstd::string_view OperatorPage() { return std::string_view(kPage, ${size}); }\n}  // namespace torvane\n")
