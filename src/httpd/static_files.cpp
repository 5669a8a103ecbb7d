/*
 * Answers requests for files below a page folder. ServeStatic turns a decoded relative path into a
 * canonical one, refuses what resolves outside the folder, then redirects, picks an index file,
 * lists the folder or hands a regular file to ServeFile. ServeFile settles the date condition
 * first, then reads the whole file into memory and cuts a requested range out of it. No state is
 * kept between calls, so each request looks at the disk afresh.
 */
#include "httpd/static_files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "funcs/text.h"
#include "platform/file_io.h"
#include "platform/time_parts.h"

namespace torvane {

namespace {

// Compares the lower-cased end of the name, so a whole path works too. The dot in each entry keeps
// ".htm" from matching "a.html" and ".js" from matching "a.mjs", so the order of the table does
// not matter.
std::string ContentTypeOf(std::string_view name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
  };
  std::string lower = ToLowerAscii(name);
  for (const auto& [ext, type] : kTypes) {
    if (EndsWith(lower, ext)) return type;
  }
  return "application/octet-stream";
}

void NotFound(HttpResponse& res) {
  res.status = 404;
  res.body = "404 page not found\n";
}

// Works byte by byte, so "a b" becomes "a%20b", a slash becomes "%2F" and a multi-byte character
// becomes several escapes. The unsigned char matters: std::isalnum is undefined for negative
// values.
std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Parses "bytes=a-b", "bytes=a-", "bytes=-n" against `size`. 0: no usable
// single range (serve the whole file); 1: range set; -1: unsatisfiable.
int ParseRange(std::string_view h, uint64_t size, uint64_t* first, uint64_t* last) {
  if (!StartsWith(h, "bytes=")) return 0;
  std::string_view ranges = TrimView(h.substr(6));
  if (ranges.find(',') != std::string_view::npos) return 0;  // several ranges: the whole file
  size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return 0;
  std::string_view a = TrimView(ranges.substr(0, dash));
  std::string_view b = TrimView(ranges.substr(dash + 1));
  auto num = [](std::string_view t, uint64_t* v) {
    // Eighteen digits always fit in 64 bits, so the sum below cannot overflow.
    if (t.empty() || t.size() > 18) return false;
    uint64_t n = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    *v = n;
    return true;
  };
  uint64_t x = 0, y = 0;
  // The suffix form asks for the last y bytes: with size 1000, "bytes=-200" gives 800 to 999, and
  // "bytes=-5000" gives the whole file, 0 to 999.
  if (a.empty()) {
    if (!num(b, &y) || y == 0) return -1;
    if (size == 0) return -1;
    *first = y >= size ? 0 : size - y;
    *last = size - 1;
    return 1;
  }
  if (!num(a, &x)) return 0;
  // This also catches every start in an empty file, so size - 1 below cannot wrap around.
  if (x >= size) return -1;
  if (b.empty()) {
    y = size - 1;
  } else {
    if (!num(b, &y) || y < x) return 0;
    // An end past the file is clipped: "bytes=900-5000" of 1000 bytes gives 900 to 999.
    y = std::min(y, size - 1);
  }
  *first = x;
  *last = y;
  return 1;
}

}  // namespace

// The names come from fixed tables because HTTP dates are English whatever the process locale is.
std::string HttpDate(std::time_t t) {
  std::tm tm{};
  platform::UtcTimeParts(t, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  return platform::ParseUtcTime(std::string(text), "%a, %d %b %Y %H:%M:%S GMT");
}

// Judges the text alone, without touching the disk. Only a whole ".." segment is refused, so
// "a..b" passes; links are left to ServeStatic.
bool SafeRelativePath(std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos) {
    return false;
  }
  for (const std::string& seg : Split(rel, '/')) {
    if (seg == "..") return false;
  }
  return true;
}

void ServeStatic(const std::string& home, std::string_view rel, const HttpRequest& req,
                 HttpResponse& res) {
  if (!SafeRelativePath(rel)) return NotFound(res);
  std::error_code ec;
  // The home folder is resolved as well, since the prefix test below only works between two fully
  // resolved paths.
  const std::filesystem::path root = std::filesystem::canonical(home, ec);
  if (ec) return NotFound(res);
  const std::filesystem::path wanted =
      root / std::filesystem::path(std::string(rel)).relative_path();
  // canonical fails for a path that does not exist, so a missing file ends here with 404.
  const std::filesystem::path real = std::filesystem::canonical(wanted, ec);
  if (ec) return NotFound(res);
  // Symbolic links may point anywhere: what they lead to must stay inside.
  const std::string r = real.string(), h = root.string();
  // The added slash keeps siblings out: with home /srv/www, the path /srv/www2/a does not start
  // with "/srv/www/". A home of "/" already ends in one.
  if (r != h && !StartsWith(r, h == "/" ? h : h + "/")) return NotFound(res);

  platform::FileStat st;
  if (!platform::StatPath(r, &st)) return NotFound(res);
  if (st.kind == platform::FileKind::kDirectory) {
    // Without the final slash a browser would resolve the page's relative links against the parent
    // folder. The query is carried over.
    if (!EndsWith(req.path, "/")) {
      std::string loc = req.path + "/";
      if (!req.rawQuery.empty()) loc += "?" + req.rawQuery;
      return res.Redirect(loc);
    }
    for (const char* index : {"index.html", "index.htm"}) {
      std::filesystem::path p = real / index;
      if (std::filesystem::is_regular_file(p, ec)) {
        // The index file may itself be a link, so it is resolved and tested again. One that leads
        // outside is passed over, and the next name or the listing is used.
        std::filesystem::path canon = std::filesystem::canonical(p, ec);
        if (!ec && StartsWith(canon.string(), h == "/" ? h : h + "/")) {
          return ServeFile(canon.string(), req, res);
        }
      }
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(real, ec)) {
      std::string name = entry.path().filename().string();
      // The slash is added before sorting and is what marks a folder in the loop below.
      if (entry.is_directory(ec)) name += "/";
      names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    res.Set("Content-Type", "text/html; charset=utf-8");
    res.body = "<pre>\n";
    for (const std::string& n : names) {
      // A folder's slash stays a slash, so links inside it resolve under it.
      const bool folder = EndsWith(n, "/");
      const std::string href =
          folder ? PathEscape(std::string_view(n).substr(0, n.size() - 1)) + "/" : PathEscape(n);
      res.body += fmt::format("<a href=\"{}\">{}</a>\n", href, HtmlEscape(n));
    }
    res.body += "</pre>\n";
    return;
  }
  if (st.kind != platform::FileKind::kRegular) return NotFound(res);
  ServeFile(r, req, res);
}

// Makes no check of the folder, so the caller must have judged the path already. Last-Modified is
// set before the date condition, so a 304 carries it too.
void ServeFile(const std::string& path, const HttpRequest& req, HttpResponse& res) {
  platform::FileStat st;
  if (!platform::StatPath(path, &st) || st.kind != platform::FileKind::kRegular)
    return NotFound(res);
  const std::time_t mtime = static_cast<std::time_t>(st.mtime);
  res.Set("Last-Modified", HttpDate(mtime));
  res.Set("Accept-Ranges", "bytes");
  // A header that yields no date means no condition, and the file is sent.
  if (auto ims = ParseHttpDate(req.Header("If-Modified-Since")); ims && mtime <= *ims) {
    res.status = 304;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return NotFound(res);
  std::ostringstream buf;
  buf << in.rdbuf();
  std::string data = buf.str();
  res.Set("Content-Type", ContentTypeOf(path));

  // The range is measured against the bytes actually read, not the earlier stat, so it stays right
  // if the file changed size in between.
  uint64_t first = 0, last = 0;
  const std::string range = req.Header("Range");
  int r = range.empty() ? 0 : ParseRange(range, data.size(), &first, &last);
  if (r < 0) {
    res.status = 416;
    res.Set("Content-Range", fmt::format("bytes */{}", data.size()));
    res.Set("Content-Type", "text/plain; charset=utf-8");
    res.body = "invalid range: failed to overlap\n";
    return;
  }
  if (r > 0) {
    res.status = 206;
    res.Set("Content-Range", fmt::format("bytes {}-{}/{}", first, last, data.size()));
    // Both ends are inclusive, hence the + 1: 0 to 99 is 100 bytes.
    res.body = data.substr(first, last - first + 1);
    return;
  }
  res.body = std::move(data);
}

}  // namespace torvane
