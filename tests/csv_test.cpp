// The comma-separated reader of the drive-control log and the energy files.
#include "funcs/csv.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace torvane {
namespace {

// Every record as "line:field|field", a rejected one as "line:BAD".
std::vector<std::string> ReadAll(std::string_view text) {
  CsvReader reader(text);
  std::vector<std::string> out, fields;
  for (;;) {
    CsvReader::Result r = reader.Next(fields);
    if (r == CsvReader::Result::kEnd) break;
    out.push_back(r == CsvReader::Result::kBad
                      ? fmt::format("{}:BAD", reader.line())
                      : fmt::format("{}:{}", reader.line(), fmt::join(fields, "|")));
  }
  return out;
}

TEST(CsvReader, Records) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"a,b\nc,d,e\nf\n", {"1:a|b", "2:c|d|e", "3:f"}},
      {"a,b\r\nc\r\n", {"1:a|b", "2:c"}},
      {"a,,\n", {"1:a||"}},
      {"a,b", {"1:a|b"}},  // the last line needs no line end
      {"\"x,y\",\"say \"\"hi\"\"\"\n", {"1:x,y|say \"hi\""}},
      {"\"two\nlines\",z\nnext\n", {"1:two\nlines|z", "3:next"}},
      {"\"q\"\r\n", {"1:q"}},
      // Rejected records: reading goes on with the following line.
      {"a\"b,c\nd\n", {"1:BAD", "2:d"}},
      {"\"a\"x,b\nc\n", {"1:BAD", "2:c"}},
      {"ok\n\"open,1\nnext,2\n", {"1:ok", "2:BAD", "3:next|2"}},
      {"\"open", {"1:BAD"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadAll(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace torvane
