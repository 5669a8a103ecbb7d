/*
 * Tests the weather task against a local fake service: the requests it sends, what it stores, the
 * CSV line it writes, its log lines, pauses, certificate checks and limits. Most tests start a
 * WeatherService whose handler picks a reply by the query, build options through the fixture, call
 * FetchOnce or Run, and then compare the store, the file and the captured log. Time comes from a
 * fake clock, and a recording variant ends Run after a set number of sleeps. The certificates are
 * made once for the suite, so the fixture's tests need the openssl program.
 */
#include "tqyb/tqyb.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/services_rig.h"
#include "support/test_util.h"
#include "support/weather_service.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::FakeClock;
using testing::TempDir;
using testing::WeatherService;

// capture_ fails a test wherever this text appears in a log line, so it must be something no line
// contains by chance.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// The measurements are texts, not numbers. CycleOutcomes shows that a bare number leaves its
// column empty.
const char* const kLiveBody = R"({"status":"1","count":"1","info":"OK","infocode":"10000",
  "lives":[{"province":"黑龙江","city":"香坊区","adcode":"230110","weather":"晴",
  "temperature":"-12","winddirection":"西北","windpower":"≤3","humidity":"45",
  "reporttime":"2019-12-20 08:30:00"}]})";
// The second day lacks most members. Only the first day reaches the CSV line, while the stored
// JSON keeps both.
const char* const kCastBody = R"({"status":"1","count":"1","info":"OK","infocode":"10000",
  "forecasts":[{"city":"香坊区","adcode":"230110","reporttime":"2019-12-20 08:30:00",
  "casts":[{"date":"2019-12-20","week":"5","dayweather":"晴","nightweather":"多云",
  "daytemp":"-10","nighttemp":"-22","daywind":"西北","nightwind":"东","daypower":"≤3",
  "nightpower":"4"},{"date":"2019-12-21","week":"6","dayweather":"阴"}]}]})";
// The column order is time, humidity, weather, temperature, wind direction, wind power, which is
// not the order of the JSON.
const char* const kLiveLine = "2019-12-20 08:30:00,45,晴,-12,西北,≤3";
// Begins with a comma so that it can follow kLiveLine directly: 6 live columns, 4 for the day and
// 4 for the night make 14.
const char* const kCastColumns = ",晴,-10,西北,≤3,多云,-22,东,4";

// A live reply whose report carries `reporttime`.
std::string LiveWithTime(const std::string& reporttime) {
  json j = json::parse(kLiveBody);
  j["lives"][0]["reporttime"] = reporttime;
  return j.dump();
}

// Answers live and forecast requests with the given replies.
WeatherService::Handler Answer(WeatherService::Reply live, WeatherService::Reply cast) {
  // Both replies are captured by value, because the handler runs later on the service's threads.
  // Any target without "extensions=base" gets the forecast reply.
  return [live, cast](const std::string& target) {
    return target.find("extensions=base") != std::string::npos ? live : cast;
  };
}
WeatherService::Reply Ok(std::string body) {
  WeatherService::Reply r;
  r.body = std::move(body);
  return r;
}
WeatherService::Reply Status(int status, std::string body = "{}") {
  WeatherService::Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Sleeps advance the fake time at once and are recorded; after `stop_after`
// sleeps the task is asked to stop.
class RecordingClock : public FakeClock {
 public:
  RecordingClock(WallTime start, size_t stop_after) : FakeClock(start), stop_after_(stop_after) {}
  void SleepFor(std::chrono::nanoseconds d) override {
    FakeClock::SleepFor(d);
    std::lock_guard<std::mutex> lock(mu_);
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    // The sleep that reaches the count is recorded before the stop request, so with stop_after 6 a
    // test sees six entries.
    if (sleeps_.size() >= stop_after_) stop_.request_stop();
  }
  std::vector<std::chrono::seconds> sleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }
  std::stop_token token() { return stop_.get_token(); }

 private:
  std::mutex mu_;
  size_t stop_after_;
  std::vector<std::chrono::seconds> sleeps_;
  std::stop_source stop_;
};

class TqybTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder has to outlive every test of the suite, since the services and the options read
    // the PEM files by path.
    certs_ = new TempDir();
    good_ = testing::MakeSelfSignedCert(certs_->path(), "good", "IP:127.0.0.1,DNS:localhost");
    // Names only a foreign host, for the case where the host check must fail.
    other_ = testing::MakeSelfSignedCert(certs_->path(), "other", "DNS:weather.example");
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    // The suite set-up only records an openssl failure. Asserting here makes each test stop with
    // the message of that failure.
    ASSERT_EQ(good_.error, "");
    ASSERT_EQ(other_.error, "");
  }

  TqybOptions Options(const std::string& url, const std::string& dir) {
    return Options(url, dir, store_, services_);
  }
  TqybOptions Options(const std::string& url, const std::string& dir, WeatherStore& store) {
    return Options(url, dir, store, services_);
  }
  // The services of this fixture, with another clock.
  Services WithClock(Clock& clock) { return Services{clock, tx_, err_, debug_, rtd_, bus_, mirror_}; }
  TqybOptions Options(const std::string& url, const std::string& dir, WeatherStore& store,
                      const Services& services) {
    // The other overloads end here, so this is the one place that sets defaults. The good
    // certificate is its own CA and therefore serves as the cafile.
    TqybOptions o(services, store);
    o.settings.url = url;
    o.settings.key = kKey;
    o.settings.cafile = good_.cert;
    o.dir4Dat = dir;
    return o;
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(lines_mu_);
    return lines_;
  }
  // Log lines that begin with `prefix`.
  std::vector<std::string> LinesStarting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      // rfind with position 0 can match only at the start of the line, which makes it a prefix
      // test.
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  void ClearLines() {
    std::lock_guard<std::mutex> lock(lines_mu_);
    lines_.clear();
  }

  static TempDir* certs_;
  static testing::TestCert good_;
  static testing::TestCert other_;

  // Members are built in the order of declaration, so the clock and capture_ must stay above the
  // logs that take them, and services_ below everything it is made from.
  FakeClock clock_{MakeLocalTime(2019, 12, 20, 8, 31, 0)};
  std::mutex lines_mu_;
  std::vector<std::string> lines_;
  // Every log line of every test passes here: none may carry the key.
  WriteFn capture_ = [this](std::string_view line) {
    EXPECT_EQ(line.find(kKey), std::string_view::npos) << line;
    // Needed because a task on another thread may log while the test thread logs or reads the
    // lines.
    std::lock_guard<std::mutex> lock(lines_mu_);
    lines_.emplace_back(line);
  };
  DebugLog debug_{&clock_, capture_, DebugLog::Header::kNone};
  ErrLog err_{&clock_, capture_};
  WeatherStore store_;
  TempDir dir_;
  MyFileLog tx_{dir_.File("tx.log"), &clock_, WriteFn()};
  Rtd rtd_;
  Tx485Server bus_{SerialConfig{"", 9600, std::chrono::milliseconds(40)}, tx_, &clock_, debug_};
  testing::RecordingMirror mirror_;
  Services services_{clock_, tx_, err_, debug_, rtd_, bus_, mirror_};
};

TempDir* TqybTest::certs_ = nullptr;
testing::TestCert TqybTest::good_;
testing::TestCert TqybTest::other_;

TEST_F(TqybTest, NewReportIsStoredAsCombinedJsonAndWrittenWithFourteenColumns) {
  WeatherService svc(Answer(Ok(kLiveBody), Ok(kCastBody)), good_.cert, good_.key);
  ASSERT_TRUE(svc.ok());
  Tqyb tqyb(Options(svc.url(), dir_.path()));

  EXPECT_TRUE(tqyb.FetchOnce());
  const std::vector<std::string> targets = svc.targets();
  ASSERT_EQ(targets.size(), 2u);
  // The live request goes out first, then the forecast.
  EXPECT_EQ(targets[0],
            "/v3/weather/weatherInfo?extensions=base&output=json&key=" + kKey + "&city=230110");
  EXPECT_EQ(targets[1],
            "/v3/weather/weatherInfo?extensions=all&output=json&key=" + kKey + "&city=230110");

  // The live report unchanged, with the forecast's "casts" added; keys in
  // byte order.
  json want = json::parse(kLiveBody)["lives"][0];
  // nlohmann's json keeps object keys sorted, so the added member lands between "adcode" and
  // "city" and dump() gives the exact text expected in the store.
  want["casts"] = json::parse(kCastBody)["forecasts"][0]["casts"];
  const StoredWeather stored = store_.Read();
  EXPECT_EQ(stored.weather_reporttime, "2019-12-20 08:30:00");
  EXPECT_EQ(stored.weather_json, want.dump());
  // Checks the key order against fixed text too, so the test does not rest on the same dump()
  // alone.
  EXPECT_EQ(stored.weather_json.rfind(R"({"adcode":"230110","casts":[{"date":"2019-12-20")", 0),
            0u);

  EXPECT_EQ(testing::ReadFileText(dir_.File("tq-2019.csv")),
            std::string(kLiveLine) + kCastColumns + "\n");
  EXPECT_EQ(LinesStarting("Ok:Lives {").size(), 1u);
  EXPECT_EQ(LinesStarting("Ok:cast {").size(), 1u);

  // Another city goes into the query in place of the configured one.
  ASSERT_TRUE(tqyb.GetWeather_Live("230103"));
  // The latest target is the one to look at, as FetchOnce has already left two in the list.
  EXPECT_NE(svc.targets().back().find("&city=230103"), std::string::npos);
}

// One cycle against each reply: what is stored, what the file gets, what the
// debug log says.
TEST_F(TqybTest, CycleOutcomes) {
  json odd = json::parse(kLiveBody);
  // A number, a null and an absent member are three ways for a field not to be a text. Each must
  // leave its column empty and keep the commas, so the line still has 14 columns.
  odd["lives"][0]["humidity"] = 45;
  odd["lives"][0]["weather"] = nullptr;
  odd["lives"][0].erase("windpower");
  json odd_cast = json::parse(kCastBody);
  odd_cast["forecasts"][0]["casts"][0]["daytemp"] = nullptr;
  odd_cast["forecasts"][0]["casts"][0].erase("nightpower");
  odd_cast["forecasts"][0]["casts"][0]["daywind"] = json::array({"西北"});
  json empty_casts = json::parse(kCastBody);
  // An empty array still counts as a forecast: "casts" is stored, but the line keeps its 6 live
  // columns.
  empty_casts["forecasts"][0]["casts"] = json::array();
  json cast_not_object = json::parse(kCastBody);
  cast_not_object["forecasts"][0] = "x";
  json no_infocode = json::parse(kLiveBody);
  no_infocode.erase("infocode");
  json numeric_infocode = json::parse(kLiveBody);
  // The code must be the text "10000"; the same value as a number is refused.
  numeric_infocode["infocode"] = 10000;
  json lives_empty = json::parse(kLiveBody);
  lives_empty["lives"] = json::array();
  json line_break = json::parse(kLiveBody);
  // Each of the two line break characters becomes a space, hence the two spaces in the expected
  // line. The report stays on one row of the file.
  line_break["lives"][0]["weather"] = "晴\r\n转多云";
  json time_number = json::parse(kLiveBody);
  time_number["lives"][0]["reporttime"] = 20191220;
  // 200000 nested arrays must end in a logged parse error, not in exhausted stack space.
  const std::string deep = R"({"infocode":"10000","lives":[{"reporttime":"t","x":)" +
                           std::string(200000, '[') + std::string(200000, ']') + "}]}";

  const std::string live6 = std::string(kLiveLine) + "\n";
  const struct {
    const char* name;
    WeatherService::Reply live;
    WeatherService::Reply cast;
    bool stored;
    bool casts;        // the stored JSON has a "casts" member
    std::string line;  // the file's content; empty: no file
    const char* log;   // a debug line beginning with this
  } cases[] = {
      {"forecast infocode not 10000", Ok(kLiveBody), Ok(R"({"infocode":"10001"})"), true, false,
       live6, ""},
      {"forecast status 500", Ok(kLiveBody), Status(500), true, false, live6, "Err:Get_cast: "},
      {"forecast not JSON", Ok(kLiveBody), Ok("<html>"), true, false, live6, "Err:json "},
      {"empty casts", Ok(kLiveBody), Ok(empty_casts.dump()), true, true, live6, ""},
      {"forecast element not an object", Ok(kLiveBody), Ok(cast_not_object.dump()), true, false,
       live6, ""},
      {"members missing or not texts", Ok(odd.dump()), Ok(odd_cast.dump()), true, true,
       "2019-12-20 08:30:00,,,-12,西北,,晴,,,≤3,多云,-22,东,\n", ""},
      {"line break inside a field", Ok(line_break.dump()), Ok(R"({"infocode":"1"})"), true, false,
       "2019-12-20 08:30:00,45,晴  转多云,-12,西北,≤3\n", ""},
      {"live not JSON", Ok("<html>busy</html>"), Ok(kCastBody), false, false, "", "Err:json "},
      {"live a JSON array", Ok("[1,2]"), Ok(kCastBody), false, false, "", "Err:json "},
      {"live status 404", Status(404), Ok(kCastBody), false, false, "", "Err:Get_lives: "},
      {"lives empty", Ok(lives_empty.dump()), Ok(kCastBody), false, false, "", ""},
      {"infocode missing", Ok(no_infocode.dump()), Ok(kCastBody), false, false, "", ""},
      {"infocode a number", Ok(numeric_infocode.dump()), Ok(kCastBody), false, false, "", ""},
      {"report time empty", Ok(LiveWithTime("")), Ok(kCastBody), false, false, "", ""},
      {"report time not a text", Ok(time_number.dump()), Ok(kCastBody), false, false, "", ""},
      {"nesting too deep", Ok(deep), Ok(kCastBody), false, false, "", "Err:json "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The captured lines belong to the fixture and would otherwise carry over from the case
    // before. The folder, store and service are new for each case.
    ClearLines();
    TempDir dir;
    WeatherStore store;
    WeatherService svc(Answer(c.live, c.cast), good_.cert, good_.key);
    TqybOptions opts = Options(svc.url(), dir.path(), store);
    Tqyb tqyb(opts);

    EXPECT_EQ(tqyb.FetchOnce(), c.stored);
    // The forecast is requested even when the live reply is already useless.
    EXPECT_EQ(svc.targets().size(), 2u) << "both requests are always sent";
    const StoredWeather w = store.Read();
    if (c.stored) {
      EXPECT_EQ(w.weather_reporttime, "2019-12-20 08:30:00");
      EXPECT_EQ(json::parse(w.weather_json).contains("casts"), c.casts);
    } else {
      EXPECT_EQ(w.weather_reporttime, "");
      EXPECT_EQ(w.weather_json, "");
    }
    if (c.line.empty()) {
      // Not even an empty file may be left behind.
      EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    } else {
      const std::string text = testing::ReadFileText(dir.File("tq-2019.csv"));
      EXPECT_EQ(text, c.line);
      EXPECT_EQ(text.find("null"), std::string::npos);
    }
    // Only the two "Ok:" lines, unless the case names an error line.
    const auto errs = LinesStarting("Err:");
    // Tests the first character, so an empty text means that no error line is expected.
    if (*c.log) {
      ASSERT_EQ(errs.size(), 1u);
      EXPECT_EQ(errs[0].rfind(c.log, 0), 0u) << errs[0];
    } else {
      // errs[0] is evaluated only when the check fails, and then the list has an element.
      EXPECT_TRUE(errs.empty()) << errs[0];
    }
  }
}

// The request URL quoted by an error text shows the key masked.
TEST_F(TqybTest, ErrorQuotingTheUrlMasksTheKey) {
  WeatherService svc(Answer(Status(503), Status(503)), good_.cert, good_.key);
  Tqyb tqyb(Options(svc.url(), dir_.path()));
  // An empty city stands for the configured one, which is why the expected URL names 230110.
  EXPECT_FALSE(tqyb.GetWeather_Live(""));
  const auto errs = LinesStarting("Err:Get_lives: ");
  ASSERT_EQ(errs.size(), 1u);
  // Comparing the whole line shows that only the key's value is replaced and the rest of the URL
  // stays readable.
  EXPECT_EQ(errs[0], "Err:Get_lives: Get \"" + svc.url() +
                         "/v3/weather/weatherInfo?extensions=base&output=json&key=***"
                         "&city=230110\": status 503\n");
}

// A new report: stored, written, 25 minutes' pause and the minute; the same
// report time again or a failure: only the minute.
TEST_F(TqybTest, LoopStoresOnlyNewReportTimes) {
  int live_requests = 0;
  WeatherService svc(
      [&](const std::string& target) {
        if (target.find("extensions=all") != std::string::npos) return Ok(kCastBody);
        // Counts live requests only, so each number stands for one cycle of the loop.
        switch (++live_requests) {
          case 1:
          case 2:
            return Ok(kLiveBody);
          case 3:
            return Status(500);
          default:
            return Ok(LiveWithTime("2019-12-20 09:00:00"));
        }
      },
      good_.cert, good_.key);
  // Six sleeps are just enough for the four cycles planned above.
  RecordingClock clock(MakeLocalTime(2019, 12, 20, 8, 31, 0), 6);
  const Services services = WithClock(clock);
  TqybOptions opts = Options(svc.url(), dir_.path(), store_, services);
  opts.stop = clock.token();
  int appends = 0;
  // Counts the calls and still writes through AppendFile, so the file can be checked as well.
  opts.append = [&](const std::string& path, std::string_view line) {
    ++appends;
    AppendFile(path, line, err_);
  };
  Tqyb(opts).Run();

  // Cycle 1 stores and sleeps 1500 s and 60 s, cycles 2 (same time) and 3 (status 500) sleep 60 s
  // each, and cycle 4 stores again with 1500 s and 60 s. Four cycles with two requests each make
  // the 8 targets.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::seconds>{1500s, 60s, 60s, 60s, 1500s, 60s}));
  EXPECT_EQ(svc.targets().size(), 8u);
  EXPECT_EQ(appends, 2);
  // The report time is 19 characters long, so substr(19) keeps the rest of the live line behind
  // the new time.
  EXPECT_EQ(testing::ReadFileText(dir_.File("tq-2019.csv")),
            std::string(kLiveLine) + kCastColumns + "\n" + "2019-12-20 09:00:00" +
                std::string(kLiveLine).substr(19) + kCastColumns + "\n");
  EXPECT_EQ(store_.Read().weather_reporttime, "2019-12-20 09:00:00");
  ASSERT_FALSE(Lines().empty());
  EXPECT_EQ(Lines()[0], "StartTqyb...\n");
}

TEST_F(TqybTest, FileOfTheCurrentYearAndNoFileWithoutDataDirectory) {
  // No request is made through this object. Only GetFilename and Save are called, so the address
  // does not matter.
  Tqyb tqyb(Options("https://127.0.0.1:1", dir_.path()));
  json report = json::parse(kLiveBody)["lives"][0];
  // One second before the year ends; the next setting is one second into the new year.
  clock_.Set(MakeLocalTime(2019, 12, 31, 23, 59, 59));
  EXPECT_EQ(tqyb.GetFilename(), "tq-2019.csv");
  tqyb.Save(report);
  clock_.Set(MakeLocalTime(2020, 1, 1, 0, 0, 1));
  EXPECT_EQ(tqyb.GetFilename(), "tq-2020.csv");
  tqyb.Save(report);  // the report names 2019; the line goes by today's date
  // The report passed to Save has no "casts", so each file gets just the 6 live columns.
  EXPECT_EQ(testing::ReadFileText(dir_.File("tq-2019.csv")), std::string(kLiveLine) + "\n");
  EXPECT_EQ(testing::ReadFileText(dir_.File("tq-2020.csv")), std::string(kLiveLine) + "\n");

  // Without a data directory the report is stored and nothing is written.
  WeatherService svc(Answer(Ok(kLiveBody), Ok(kCastBody)), good_.cert, good_.key);
  TqybOptions opts = Options(svc.url(), "");
  // Replaces the file writer with one that fails the test if it is called at all.
  opts.append = [](const std::string& path, std::string_view) { ADD_FAILURE() << path; };
  Tqyb no_dir(opts);
  EXPECT_TRUE(no_dir.FetchOnce());
  EXPECT_EQ(store_.Read().weather_reporttime, "2019-12-20 08:30:00");
}

TEST(TqybSettingsTest, WeatherSectionOfTheIniFile) {
  IniFile ini;
  ASSERT_EQ(ini.LoadText("[Weather]\nURL = https://weather.example/\nKey=" + kKey +
                             "\ncafile=/etc/site-ca.pem\n",
                         "torvane.ini"),
            nullptr);
  WeatherSettings s = WeatherSettingsFromIni(ini);
  EXPECT_EQ(s.url, "https://weather.example/");
  EXPECT_EQ(s.key, kKey);
  // The text loaded so far names no city, so this is the default.
  EXPECT_EQ(s.city, "230110");
  EXPECT_EQ(s.cafile, "/etc/site-ca.pem");
  // Loaded into the same object with the section in lower case, and the city still takes effect.
  ASSERT_EQ(ini.LoadText("[weather]\ncity=230103\n", "formular.ini"), nullptr);
  EXPECT_EQ(WeatherSettingsFromIni(ini).city, "230103");
}

TEST_F(TqybTest, WithoutUrlOrKeyNoRequestIsMade) {
  // The service is there only to count connections that should not happen.
  WeatherService svc(Answer(Ok(kLiveBody), Ok(kCastBody)), good_.cert, good_.key);
  const struct {
    std::string url;
    std::string key;
    const char* line;  // the one log line
  } cases[] = {
      {"", kKey, "Tqyb off:"},
      {svc.url(), "", "Tqyb off:"},
      {"ftp://127.0.0.1:" + std::to_string(svc.port()), kKey, "time="},  // error log
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + "|" + c.key);
    ClearLines();
    TqybOptions opts = Options(c.url, dir_.path());
    opts.settings.key = c.key;
    // No stop token is set here, so a Run that entered its loop would not come back.
    Tqyb(opts).Run();  // returns at once
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
  }
  // Counts accepted connections, so a connection without a request would show up too.
  EXPECT_EQ(svc.accepted(), 0);
}

// Certificate and host name are always checked; plain HTTP only where the URL
// says "http://".
TEST_F(TqybTest, TransportSecurity) {
  const struct {
    const char* name;
    bool tls;
    const testing::TestCert* cert;
    std::string cafile;  // "good": the matching certificate
    bool with_scheme;
    bool ok;
  } cases[] = {
      {"host name not in the certificate", true, &other_, other_.cert, true, false},
      {"certificate not trusted", true, &good_, "", true, false},
      {"cafile missing", true, &good_, dir_.File("missing.pem"), true, false},
      {"no scheme means https", true, &good_, good_.cert, false, true},
      {"http:// to a plain service", false, nullptr, "", true, true},
      {"no scheme to a plain service", false, nullptr, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLines();
    WeatherStore store;
    // The plain cases have a null cert pointer, so it is followed only when tls is set. An empty
    // path makes the service speak plain HTTP.
    WeatherService svc(Answer(Ok(kLiveBody), Ok(kCastBody)), c.tls ? c.cert->cert : "",
                       c.tls ? c.cert->key : "");
    ASSERT_TRUE(svc.ok());
    std::string url = svc.url();
    if (!c.with_scheme) url = url.substr(url.find("://") + 3);
    TqybOptions opts = Options(url, dir_.path(), store);
    opts.settings.cafile = c.cafile;
    opts.limits.connect_timeout = 1s;  // https to a plain service waits for a handshake
    EXPECT_EQ(Tqyb(opts).FetchOnce(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(LinesStarting("Err:Get_lives: ").size(), 1u);
      EXPECT_EQ(store.Read().weather_reporttime, "");
      // The forecast must fail as well, so neither request may leave an "Ok:" line.
      EXPECT_TRUE(LinesStarting("Ok:").empty());
    }
  }
}

TEST_F(TqybTest, ReplyBodyLimitedToOneMebibyte) {
  // 1 << 20 is 1048576, the number the error text below must quote.
  const size_t limit = 1 << 20;
  auto padded = [](size_t size) {
    std::string body = kLiveBody;
    // Spaces after the JSON value are legal, so the padded body still parses and size alone
    // decides. size must not be below the length of kLiveBody, or the subtraction wraps around.
    body.append(size - body.size(), ' ');
    return body;
  };
  auto without_length = [](WeatherService::Reply r) {
    // Without an announced length the client can notice the excess only by counting what it reads.
    r.content_length = false;
    return r;
  };
  const struct {
    const char* name;
    WeatherService::Reply live;
    bool ok;
  } cases[] = {
      {"exactly 1 MiB", Ok(padded(limit)), true},
      {"one byte more, announced", Ok(padded(limit + 1)), false},
      {"one byte more, unannounced", without_length(Ok(padded(limit + 1))), false},
      {"8 MiB, unannounced", without_length(Ok(padded(8 * limit))), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLines();
    WeatherStore store;
    WeatherService svc(Answer(c.live, Ok(kCastBody)), good_.cert, good_.key);
    TqybOptions opts = Options(svc.url(), dir_.path(), store);
    EXPECT_EQ(Tqyb(opts).FetchOnce(), c.ok);
    if (!c.ok) {
      // The failure is logged under Read_lives, not Get_lives, because the reply's head arrived
      // and only its body was refused.
      const auto errs = LinesStarting("Err:Read_lives: ");
      ASSERT_EQ(errs.size(), 1u);
      EXPECT_NE(errs[0].find("reply body over 1048576 bytes"), std::string::npos) << errs[0];
      EXPECT_EQ(store.Read().weather_reporttime, "");
    }
  }
}

// A service that accepts and never answers costs the task the time limit and
// nobody else anything: the store stays readable and another fetch completes.
TEST_F(TqybTest, StalledServiceEndsAtTheTimeLimit) {
  for (bool before_handshake : {true, false}) {
    SCOPED_TRACE(before_handshake ? "stalls before the TLS handshake" : "stalls after the request");
    ClearLines();
    WeatherService::Reply stall;
    stall.stall = true;
    WeatherService stalled(Answer(stall, stall), good_.cert, good_.key);
    // Set before the task starts, so its first connection already stalls.
    stalled.StallConnections(before_handshake);
    WeatherService healthy(Answer(Ok(kLiveBody), Ok(kCastBody)), good_.cert, good_.key);

    // A failed cycle makes a single sleep, so a count of 1 ends Run after one cycle.
    RecordingClock clock(MakeLocalTime(2019, 12, 20, 8, 31, 0), 1);
    const Services services = WithClock(clock);
    TqybOptions opts = Options(stalled.url(), dir_.path(), store_, services);
    opts.limits.connect_timeout = 300ms;
    opts.limits.total_timeout = 800ms;
    opts.stop = clock.token();
    // The limits run in real time, so the fake clock cannot measure them.
    const auto start = std::chrono::steady_clock::now();
    // The thread copies opts but still uses the clock and store of this scope. Until the join only
    // EXPECT is used: an ASSERT would return early and destroy a running thread, which ends the
    // program.
    std::thread task([opts] { Tqyb(opts).Run(); });

    while (stalled.accepted() == 0) std::this_thread::sleep_for(10ms);
    // Read on a separate thread, so a store blocked by the fetch shows up as a missed 5 s wait.
    auto read = std::async(std::launch::async, [&] { return store_.Read(); });
    EXPECT_EQ(read.wait_for(5s), std::future_status::ready);
    WeatherStore other_store;
    TqybOptions other = Options(healthy.url(), "", other_store);
    EXPECT_TRUE(Tqyb(other).FetchOnce());

    task.join();
    const auto took = std::chrono::steady_clock::now() - start;
    // A stalled handshake runs into the connect limit, 2 x 300 ms = 600 ms. A stalled reply runs
    // into the total limit, 2 x 800 ms = 1600 ms.
    EXPECT_GE(took, before_handshake ? 600ms : 1600ms);  // both requests ran into a limit
    EXPECT_LT(took, 15s);
    // One connection for the live request and one for the forecast, so neither was tried again.
    EXPECT_EQ(stalled.accepted(), 2);
    EXPECT_EQ(LinesStarting("Err:Get_lives: ").size(), 1u);
    EXPECT_EQ(LinesStarting("Err:Get_cast: ").size(), 1u);
    // Both rounds share store_, so it must still be empty after the second.
    EXPECT_EQ(store_.Read().weather_reporttime, "");
  }
}

}  // namespace
}  // namespace torvane
