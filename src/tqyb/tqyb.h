// Weather: a background task fetches the live weather and the forecast of one
// city from the web weather service, keeps the latest report in memory for
// the HTTP route "/weather" and appends each new report as one line to the
// yearly file tq-YYYY.csv in the data directory.
//
// Settings, section [weather] of the executable's INI file:
//   url     base URL of the service ("https://weather.example"); plain http
//           only when the URL says so, https when it names no scheme
//   key     the service key; never written to any log
//   city    city code, default 230110
//   cafile  optional PEM file of CA certificates trusted besides the system's
// Without url or key the task says so on the debug log and makes no request.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/ini_file.h"
#include "funcs/append_file.h"
#include "funcs/clock.h"
#include "platform/mutex.h"
#include "tqyb/https_get.h"
#include "tx485/services.h"
#include "tx485/logs.h"

namespace torvane {

inline constexpr const char* kDefaultTqybCity = "230110";

struct WeatherSettings {
  std::string url;
  std::string key;  // `token`
  std::string city = kDefaultTqybCity;
  std::string cafile;
};

// The [weather] keys; an empty city keeps the default.
WeatherSettings WeatherSettingsFromIni(const IniFile& ini);

// One stored report: its "reporttime" and its compact JSON text; both empty
// until the first report.
struct StoredWeather {
  std::string weather_reporttime;
  std::string weather_json;
};

// The stored weather under its lock. It is replaced as a whole, never cleared.
class WeatherStore {
 public:
  StoredWeather Read() const;
  std::string ReportTime() const;
  void Store(std::string reporttime, std::string json);

 private:
  mutable Mutex mu_;
  StoredWeather w_ GUARDED_BY(mu_);
};

// The process's report, kept by the weather task and served by "/weather".
extern WeatherStore weatherStore;

struct TqybOptions {
  TqybOptions(const Services& services, WeatherStore& store)
      : services(services),
        store(store),
        append([&err = services.err](const std::string& path, std::string_view line) {
          AppendFile(path, line, err);
        }) {}

  const Services& services;  // clock, error and debug log
  WeatherStore& store;        // where a new report is kept
  WeatherSettings settings;
  std::string dir4Dat;  // empty: reports are stored but no file is written
  HttpGetLimits limits;
  std::chrono::nanoseconds poll = std::chrono::seconds(60);
  std::chrono::nanoseconds pause_after_new = std::chrono::seconds(1500);
  bool quiet = false;  // no debug or error lines (fuzzing)
  // Appends a line to a file: AppendFile, failures to the error log of
  // `services`, unless a test puts another in its place.
  std::function<void(const std::string& path, std::string_view line)> append;
  std::stop_token stop;  // never requested in the service; seen between sleeps
};

class Tqyb {
 public:
  explicit Tqyb(TqybOptions opts);

  // The first element of "lives" / "forecasts" of a successful reply
  // ("infocode" "10000"), or none. An empty city means the configured one.
  std::optional<nlohmann::json> GetWeather_Live(const std::string& tgt_city);
  std::optional<nlohmann::json> GetWeather_Forecast(const std::string& tgt_city);
  // The live report with the forecast's "casts" added when there is one;
  // none without a live report. Both requests are always sent, live first.
  std::optional<nlohmann::json> GetWeather_All(const std::string& tgt_city);

  // Appends the report's line to this year's file in the data directory.
  void Save(const nlohmann::json& report);
  // "tq-YYYY.csv" of the current local year.
  std::string GetFilename();

  // One cycle: fetch, and store and save a report whose "reporttime" is new.
  // True when a new report was stored.
  bool FetchOnce();
  // The task: fetches a minute apart, pausing 25 minutes more after each new
  // report, until stop is requested.
  void Run();

  // url and key set and the url usable.
  bool enabled() const { return !base_url_.empty() && !opts_.settings.key.empty(); }

 private:
  std::optional<nlohmann::json> Fetch(std::string_view extensions, std::string_view list_member,
                                      std::string_view tag_get, std::string_view tag_read,
                                      std::string_view tag_ok, const std::string& tgt_city);
  std::string Redact(std::string_view text) const;
  void Debug(std::string_view line);

  TqybOptions opts_;
  std::string url_error_;  // why the url cannot be used; set with base_url_
  std::string base_url_;   // scheme, host and port without a trailing "/"
  TrustStore trust_;
};

// The task body in the service: the settings of `ini`, reports to `store` and
// to files in `dir4Dat`.
void StartTqyb(const Services& services, const IniFile& ini, const std::string& dir4Dat,
               WeatherStore& store);

}  // namespace torvane
