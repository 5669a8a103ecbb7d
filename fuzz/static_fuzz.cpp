// libFuzzer target: the static files: the relative path check and serving
// from a page folder that has symbolic links leading out of it and a secret
// beside it, with ranges and If-Modified-Since.
//
// Input: the decoded relative path, then NUL-separated the Range and the
// If-Modified-Since headers.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_rig.h"
#include "funcs/text.h"
#include "httpd/static_files.h"

using namespace torvane;
using namespace torvane::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string home = MakeSite();
  std::vector<std::string> parts = Split({reinterpret_cast<const char*>(data), size}, '\0');
  const std::string rel = parts[0];

  const bool safe = SafeRelativePath(rel);
  for (const std::string& seg : Split(rel, '/')) Check(!safe || seg != "..");

  HttpRequest req;
  req.method = "GET";
  req.path = "/gl/html/" + rel;
  req.target = req.path;
  if (parts.size() > 1) req.headers.emplace_back("Range", parts[1]);
  if (parts.size() > 2) req.headers.emplace_back("If-Modified-Since", parts[2]);
  HttpResponse res;
  ServeStatic(home, rel, req, res);

  Check(safe || res.status == 404);
  // (A redirect's body quotes the path, the secret's text among it when asked.)
  Check(rel.find(kSecret) != std::string::npos || res.body.find(kSecret) == std::string::npos);
  switch (res.status) {
    case 200:
    case 301:
    case 304:
    case 404:
    case 416:
      break;
    case 206: {
      // "bytes a-b/n" with b - a + 1 bytes sent, inside the file.
      std::string range;
      for (const auto& [k, v] : res.headers)
        if (k == "Content-Range") range = v;
      unsigned long long a = 0, b = 0, n = 0;
      Check(std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &a, &b, &n) == 3);
      Check(a <= b && b < n && res.body.size() == b - a + 1);
      break;
    }
    default:
      Check(false);
  }
  for (const auto& [k, v] : res.headers) Check(v.find_first_of("\r\n") == std::string::npos);
  return 0;
}
