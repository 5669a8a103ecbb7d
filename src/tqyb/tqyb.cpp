/*
 * Polls a web weather service and hands each new report to a shared store and a yearly CSV file.
 * StartTqyb turns the INI settings into options and enters the Run loop, whose every turn asks for
 * the live weather and the forecast, merges them and compares the report time with the stored one.
 * Only a changed time leads to storing and saving. The store's mutex is what lets other threads
 * read the report while the loop replaces it. A failed request or an unusable reply yields no
 * value, and the next turn tries again.
 */
#include "tqyb/tqyb.h"

#include <array>

#include <fmt/format.h>

#include "config/config.h"
#include "funcs/text.h"

namespace torvane {

WeatherStore weatherStore;

namespace {

using json = nlohmann::json;

// Deeper replies are refused before they are parsed: copying and writing a
// JSON tree recurses once per level.
constexpr int kMaxJsonDepth = 64;

// Nesting depth of a JSON text within `max` (strings skipped).
bool JsonDepthWithin(std::string_view s, int max) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Percent-encoding of a query value (RFC 3986 unreserved characters kept).
std::string QueryEscape(std::string_view s) {
  std::string out;
  // Bytes are taken as unsigned so that those above 0x7F give two hex digits: "a+b" becomes
  // "a%2Bb", and a UTF-8 letter becomes one %XX group per byte.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The base URL with its scheme: https when none is named. Empty, with a
// reason, for another scheme.
std::string NormalizeBaseUrl(std::string_view url, std::string* error) {
  std::string u = Trim(url);
  if (u.empty()) return {};
  const size_t sep = u.find("://");
  if (sep == std::string::npos) {
    u = "https://" + u;
  } else {
    const std::string scheme = ToLowerAscii(u.substr(0, sep));
    if (scheme != "https" && scheme != "http") {
      *error = "url must begin with https:// or http://";
      return {};
    }
  }
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

// A member of an object as a field of the weather file: a text with its line
// breaks turned into blanks, empty when missing or not a text.
std::string Field(const json& obj, const char* name) {
  if (!obj.is_object()) return {};
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return {};
  std::string v = it->get<std::string>();
  for (char& c : v) {
    // A line break kept here would split the report's CSV line in two.
    if (c == '\n' || c == '\r') c = ' ';
  }
  return v;
}

// The order here is the column order of the CSV file; changing it would no longer match the lines
// already written this year.
constexpr std::array<const char*, 6> kLiveColumns = {"reporttime",  "humidity",      "weather",
                                                     "temperature", "winddirection", "windpower"};
constexpr std::array<const char*, 8> kCastColumns = {"dayweather", "daytemp",      "daywind",
                                                     "daypower",   "nightweather", "nighttemp",
                                                     "nightwind",  "nightpower"};

}  // namespace

WeatherSettings WeatherSettingsFromIni(const IniFile& ini) {
  WeatherSettings s;
  s.url = Trim(ini.Get("weather", "url"));
  s.key = Trim(ini.Get("weather", "key"));
  if (std::string city = Trim(ini.Get("weather", "city")); !city.empty()) s.city = city;
  s.cafile = Trim(ini.Get("weather", "cafile"));
  return s;
}

StoredWeather WeatherStore::Read() const {
  // The copy is made under the lock, so the time and the JSON text belong to the same report.
  MutexLock lock(mu_);
  return w_;
}

std::string WeatherStore::ReportTime() const {
  MutexLock lock(mu_);
  return w_.weather_reporttime;
}

void WeatherStore::Store(std::string reporttime, std::string json_text) {
  MutexLock lock(mu_);
  w_.weather_reporttime = std::move(reporttime);
  w_.weather_json = std::move(json_text);
}


// Members are initialised in the order of their declaration. NormalizeBaseUrl writes to
// url_error_, so that member must stay declared before base_url_.
Tqyb::Tqyb(TqybOptions opts)
    : opts_(std::move(opts)),
      base_url_(NormalizeBaseUrl(opts_.settings.url, &url_error_)),
      trust_(opts_.settings.cafile) {}

std::string Tqyb::Redact(std::string_view text) const {
  std::string out(text);
  const std::string& key = opts_.settings.key;
  // An empty form would match at every position, and the loop below would insert stars without
  // end.
  if (key.empty()) return out;
  // The request URL holds the key percent-encoded while other texts may quote it raw, so both
  // forms are replaced. The search resumes after the three stars, so a key made of stars cannot
  // match its own replacement.
  for (const std::string& form : {key, QueryEscape(key)}) {
    for (size_t pos = out.find(form); pos != std::string::npos; pos = out.find(form, pos + 3)) {
      out.replace(pos, form.size(), "***");
    }
  }
  return out;
}

void Tqyb::Debug(std::string_view line) {
  if (!opts_.quiet && opts_.services.debug.Enabled()) opts_.services.debug.Line(Redact(line));
}

std::optional<json> Tqyb::Fetch(std::string_view extensions, std::string_view list_member,
                                std::string_view tag_get, std::string_view tag_read,
                                std::string_view tag_ok, const std::string& tgt_city) {
  const std::string& city = tgt_city.empty() ? opts_.settings.city : tgt_city;
  const std::string url =
      fmt::format("{}/v3/weather/weatherInfo?extensions={}&output=json&key={}&city={}", base_url_,
                  extensions, QueryEscape(opts_.settings.key), QueryEscape(city));
  HttpGetResult res = HttpGet(url, trust_, opts_.limits);
  if (res.stage == HttpGetResult::Stage::kRequest) {
    Debug(fmt::format("{} {}", tag_get, res.error));
    return std::nullopt;
  }
  if (res.stage == HttpGetResult::Stage::kBody) {
    Debug(fmt::format("{} {}", tag_read, res.error));
    return std::nullopt;
  }
  // The body is logged before it is checked, so a reply refused below can still be seen in the
  // debug log.
  Debug(fmt::format("{} {}", tag_ok, res.body));

  json reply;
  try {
    if (!JsonDepthWithin(res.body, kMaxJsonDepth)) {
      throw std::runtime_error(fmt::format("nesting deeper than {}", kMaxJsonDepth));
    }
    reply = json::parse(res.body);
    if (!reply.is_object()) throw std::runtime_error("reply is not a JSON object");
  } catch (const std::exception& e) {
    Debug(fmt::format("Err:json {}", e.what()));
    return std::nullopt;
  }
  auto code = reply.find("infocode");
  // The type is tested before get, which would throw for a number, and this line is outside the
  // try block.
  if (code == reply.end() || !code->is_string() || code->get<std::string>() != "10000") {
    return std::nullopt;
  }
  auto list = reply.find(list_member);
  if (list == reply.end() || !list->is_array() || list->empty() || !(*list)[0].is_object()) {
    return std::nullopt;
  }
  return std::move((*list)[0]);
}

std::optional<json> Tqyb::GetWeather_Live(const std::string& tgt_city) {
  return Fetch("base", "lives", "Err:Get_lives:", "Err:Read_lives:", "Ok:Lives", tgt_city);
}

std::optional<json> Tqyb::GetWeather_Forecast(const std::string& tgt_city) {
  return Fetch("all", "forecasts", "Err:Get_cast:", "Err:Read_cast:", "Ok:cast", tgt_city);
}

std::optional<json> Tqyb::GetWeather_All(const std::string& tgt_city) {
  std::optional<json> live = GetWeather_Live(tgt_city);
  std::optional<json> cast = GetWeather_Forecast(tgt_city);
  // A missing forecast costs only the "casts" member, while a missing live report drops the
  // forecast too. Fetch returns nothing but objects, so adding a member by name works.
  if (!live) return std::nullopt;
  if (cast) {
    if (auto casts = cast->find("casts"); casts != cast->end()) (*live)["casts"] = *casts;
  }
  return live;
}

std::string Tqyb::GetFilename() {
  // The year comes from the clock at saving time, not from the report: one dated 31 December but
  // saved on 1 January goes to the new year's file.
  return fmt::format("tq-{}.csv", FormatYmd(opts_.services.clock.Now()).substr(0, 4));
}

void Tqyb::Save(const json& report) {
  if (opts_.dir4Dat.empty()) return;
  std::string line;
  for (const char* name : kLiveColumns) {
    // Relies on the first column, reporttime, being non-empty, which FetchOnce ensures before it
    // calls Save.
    if (!line.empty()) line += ',';
    line += Field(report, name);
  }
  if (auto casts = report.find("casts");
      casts != report.end() && casts->is_array() && !casts->empty()) {
    // Only the first day of the forecast is written, so a line has 14 columns with a forecast and
    // 6 without.
    const json& day = (*casts)[0];
    for (const char* name : kCastColumns) {
      line += ',';
      line += Field(day, name);
    }
  }
  line += '\n';
  opts_.append(JoinPath(opts_.dir4Dat, GetFilename()), line);
}

bool Tqyb::FetchOnce() {
  std::optional<json> report = GetWeather_All("");
  if (!report) return false;
  auto time = report->find("reporttime");
  if (time == report->end() || !time->is_string()) return false;
  std::string reporttime = time->get<std::string>();
  // Any difference counts as new, even an earlier time; an equal time means the service has
  // published nothing since.
  if (reporttime.empty() || reporttime == opts_.store.ReportTime()) return false;

  std::string text;
  try {
    text = report->dump();
  } catch (const json::exception&) {
    // The report is still stored and saved when it cannot be written as JSON; its text is then
    // empty, and its time keeps the next turn from taking it again.
    text.clear();
  }
  opts_.store.Store(std::move(reporttime), std::move(text));
  Save(*report);
  return true;
}

void Tqyb::Run() {
  if (Trim(opts_.settings.url).empty() || opts_.settings.key.empty()) {
    Debug("Tqyb off: [weather] url or key not set, no weather is fetched");
    return;
  }
  if (!url_error_.empty()) {
    if (!opts_.quiet) opts_.services.err.Println("天气服务地址无效:", Redact(opts_.settings.url), url_error_);
    return;
  }
  Debug("StartTqyb...\n");
  while (!opts_.stop.stop_requested()) {
    if (FetchOnce()) {
      // With the default options a new report is followed by 1500 s here and 60 s below, 1560 s in
      // all; otherwise the wait is 60 s.
      opts_.services.clock.SleepFor(opts_.pause_after_new);
      if (opts_.stop.stop_requested()) return;
    }
    opts_.services.clock.SleepFor(opts_.poll);
  }
}

void StartTqyb(const Services& services, const IniFile& ini, const std::string& dir4Dat,
               WeatherStore& store) {
  // Runs on the calling thread. The stop token is left at its default, which never reports a stop,
  // so the call returns only when the settings are missing or unusable. The services and the store
  // are held by reference and must outlive it.
  TqybOptions opts(services, store);
  opts.settings = WeatherSettingsFromIni(ini);
  opts.dir4Dat = dir4Dat;
  Tqyb(std::move(opts)).Run();
}

}  // namespace torvane
