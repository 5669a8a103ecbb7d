// libFuzzer target: the weather service's replies, without a network. The
// request function is replaced here by one that answers with the input, so
// that the whole cycle runs: reading the live and forecast replies, building
// the report, storing its JSON and appending its line to the weather file.
//
// Input: one byte choosing where each request fails (bits 0-1 the live one,
// bits 2-3 the forecast: 1 before a status, 2 while the body is read, else
// not at all), then the live reply's body, a NUL, and the forecast's body.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_rig.h"
#include "tqyb/https_get.h"
#include "tqyb/tqyb.h"

using namespace torvane;
using namespace torvane::fuzzing;

namespace {

struct Replies {
  HttpGetResult live, forecast;
  int calls = 0;
};
Replies* replies = nullptr;

HttpGetResult Reply(std::string_view body, int stage) {
  HttpGetResult r;
  if (stage == 1) {
    r.stage = HttpGetResult::Stage::kRequest;
    r.error = "connection refused";
  } else if (stage == 2) {
    r.stage = HttpGetResult::Stage::kBody;
    r.status = 200;
    r.error = "reply body over the limit";
  } else {
    r.status = 200;
    r.body = std::string(body);
  }
  return r;
}

// Services whose logs discard; made once per process.
testing::ServicesRig& Rig() {
  static auto* rig = new testing::ServicesRig(Shared::Get().dir, testing::ServicesRig::kQuiet);
  return *rig;
}

}  // namespace

namespace torvane {

TrustStore::TrustStore(std::string) {}

HttpGetResult HttpGet(const std::string& url, const TrustStore&, const HttpGetLimits&) {
  Check(url.find("key=k%20ey") != std::string::npos);
  Check(replies->calls < 2);
  return replies->calls++ == 0 ? replies->live : replies->forecast;
}

}  // namespace torvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int stages = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nul = rest.find('\0');
  Replies r;
  r.live = Reply(rest.substr(0, nul), stages & 3);
  r.forecast =
      Reply(nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1), (stages >> 2) & 3);
  replies = &r;

  WeatherStore store;
  std::vector<std::string> lines;
  TqybOptions opts(Rig().services, store);
  opts.settings.url = "http://weather.example";
  opts.settings.key = "k ey";
  opts.dir4Dat = "/nonexistent";
  opts.quiet = true;
  opts.append = [&](const std::string&, std::string_view line) { lines.emplace_back(line); };
  Tqyb tqyb(std::move(opts));
  const bool stored = tqyb.FetchOnce();
  Check(r.calls == 2);

  const StoredWeather w = store.Read();
  if (!stored) {
    Check(w.weather_reporttime.empty() && w.weather_json.empty() && lines.empty());
    return 0;
  }
  // The stored text is the report, which carries its time.
  Check(!w.weather_reporttime.empty());
  nlohmann::json report = nlohmann::json::parse(w.weather_json);
  Check(report.is_object() && report["reporttime"] == w.weather_reporttime);
  // One line: 6 fields, or 14 with a forecast day (fields may hold commas).
  Check(lines.size() == 1);
  const std::string& line = lines[0];
  Check(!line.empty() && line.back() == '\n' && line.find_first_of("\r\n") == line.size() - 1);
  Check(line.rfind(w.weather_reporttime, 0) == 0 ||
        w.weather_reporttime.find_first_of("\r\n") != std::string::npos);
  return 0;
}
