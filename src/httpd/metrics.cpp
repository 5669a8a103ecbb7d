/*
 * Turns the live state of the boilers, the bus and the outgoing links into response text: three
 * builders assemble JSON by hand and one writes metrics in the Prometheus text format. Each
 * builder reads the shared HttpContext at the moment of the call and returns a finished string, so
 * no result is cached between calls. The one piece of state kept here is the table of request
 * counts: CountHttpRequest adds to it and MetricsText prints it, both under the table's mutex.
 * Optional sources in the context may be null or empty, and each builder tests for that before
 * using them.
 */
#include "httpd/metrics.h"

#include <cstdio>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "funcs/clock.h"
#include "funcs/text.h"
#include "config/labels.h"
#include "gl/guolu.h"
#include "gl/readings.h"
#include "httpd/http_server.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "tx485/logs.h"
#include "tx485/rtd.h"
#include "tx485/tx485_server.h"
#include "updata/alarms.h"
#include "updata/mqtt_link.h"
#include "updata/mqtt_queue.h"
#include "updata/redis_link.h"
#include "updata/redis_out.h"

namespace torvane {

namespace {

// Request totals keyed by route and status class. Grouping by class instead of by exact status
// keeps the number of series per route small. Hold mu for reads as well as writes, because
// requests may add keys while a scrape walks the map.
struct HttpCounts {
  Mutex mu;
  std::map<std::pair<std::string, std::string>, uint64_t> byRouteClass GUARDED_BY(mu);
};
// The table is allocated on first use and deliberately never deleted, so a request still running
// while static objects are destroyed at exit finds it intact.
HttpCounts& Http() {
  static HttpCounts* c = new HttpCounts;  // used by every request until the process ends
  return *c;
}

// A label value with backslash, quote and line feed escaped.
std::string Label(std::string_view v) {
  std::string out;
  for (char c : v) {
    // The backslash is only a prefix here, and the character itself follows at the end of the
    // loop, so a"b becomes a\"b. A line feed must be replaced outright, since a raw one would end
    // the sample line in the middle of its label.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Collects the metrics text in call order. The format wants a family's header before its samples
// and those samples kept together, and nothing here checks it, so callers write Family first and
// then that family's samples.
class Writer {
 public:
  void Family(const char* name, const char* type, const char* help) {
    out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  // Takes labels as ready-made name="value" pairs without the braces, with values already passed
  // through Label where they may need escaping. Since value may be a string, a caller can fix the
  // number of decimals beforehand. Labels port="COM3" with value 1 give {port="COM3"} 1 after the
  // name; empty labels leave out the braces.
  template <typename V>
  void Sample(const std::string& name, const std::string& labels, V value) {
    out_ += name;
    if (!labels.empty()) out_ += "{" + labels + "}";
    out_ += fmt::format(" {}\n", value);
  }
  std::string& text() { return out_; }

 private:
  std::string out_;
};

}  // namespace

// Integer division picks the class: 404 / 100 is 4, giving "4xx". An empty route is counted under
// "none", so requests that matched nothing share one series. A pair seen for the first time starts
// at zero through the map's operator[].
void CountHttpRequest(const std::string& route, int status) {
  HttpCounts& h = Http();
  MutexLock lock(h.mu);
  ++h.byRouteClass[{route.empty() ? "none" : route, fmt::format("{}xx", status / 100)}];
}

// Nests drive objects under boiler codes, and answers "{}" until the boiler list is ready. The
// clock is read once, so the boilers are all judged against the same instant.
std::string DrivesJson(const HttpContext& x) {
  std::string out = "{";
  bool firstGl = true;
  const Clock::WallTime now = x.services.clock.Now();
  if (x.targets.boilers.Ready()) {
    for (const auto& g : x.targets.boilers.Snapshot()) {
      if (!firstGl) out += ",";
      firstGl = false;
      AppendJsonString(out, g->code);
      out += ":{";
      bool firstDrive = true;
      const bool known = g->StateKnown(now);
      for (const auto& b : g->Drives()) {
        if (!firstDrive) out += ",";
        firstDrive = false;
        AppendJsonString(out, b->sbdm);
        // The pending table is keyed by "<boiler code>_<drive>_sdpl", so this key must be spelled
        // the same way wherever records are stored. Without a record, "pending" is written as
        // null, which differs from a waiting frequency of 0.
        std::optional<Sdpl> rec = x.pending.Get(fmt::format("{}_{}_sdpl", g->code, b->sbdm));
        // The values never set, which read 0 above.
        std::string unset;
        // Builds the inside of a JSON array: if only sdpl has been set, unset becomes
        // "sxpl","xxpl", and if none is missing the array stays empty. The names need no escaping
        // because they are the literals listed here.
        for (const auto& [name, set] : {std::pair{"sdpl", b->sdplSet.load()},
                                        std::pair{"sxpl", b->sxplSet.load()},
                                        std::pair{"xxpl", b->xxplSet.load()}}) {
          if (set) continue;
          if (!unset.empty()) unset += ",";
          unset += fmt::format("\"{}\"", name);
        }
        // "state" puts the board's condition before the drive's running bit: when the boiler's
        // state is not known it says "unknown", whatever the bit holds. "running" still carries
        // the bit as last stored, so a reader that needs to know whether it is current must look
        // at "state". Doubled braces are fmt's spelling of literal ones.
        out += fmt::format(
            ":{{\"id\":{},\"sdpl\":{},\"sxpl\":{},\"xxpl\":{},\"running\":{},\"alarm\":{},"
            "\"stopped\":{},\"pending\":{},\"state\":\"{}\",\"unset\":[{}],\"sdplMax\":{}}}",
            b->id, b->sdpl.load(), b->sxpl.load(), b->xxpl.load(), b->yxztw_running.load(),
            b->yxztw_warnning.load(), b->anzt_stopped.load(),
            rec ? std::to_string(rec->mbpl) : std::string("null"),
            !known ? "unknown" : b->yxztw_running.load() ? "running" : "stopped", unset,
            g->UpperLimit(*b));
      }
      out += "}";
    }
  }
  return out + "}";
}

// Reports, per boiler, whether the board is answering and how old each reading is. Like DrivesJson
// it returns "{}" before the boilers are ready and uses a single clock reading throughout.
std::string QualityJson(const HttpContext& x) {
  std::string out = "{";
  const Clock::WallTime now = x.services.clock.Now();
  // A stored time of 0 means no answer yet. It has to be caught before the subtraction, which
  // would otherwise report an age counted from the clock's epoch.
  const auto age = [&](Clock::WallTime::rep t) -> std::optional<double> {
    if (t == 0) return std::nullopt;
    return std::chrono::duration<double>(now - Clock::WallTime(Clock::WallTime::duration(t)))
        .count();
  };
  // A missing age becomes JSON null, so that "never" cannot be mistaken for an age of 0.0 seconds.
  const auto number = [](std::optional<double> v) {
    return v ? fmt::format("{:.1f}", *v) : std::string("null");
  };
  if (x.targets.boilers.Ready()) {
    bool firstGl = true;
    for (const auto& g : x.targets.boilers.Snapshot()) {
      if (!firstGl) out += ",";
      firstGl = false;
      const double staleAfter = std::chrono::duration<double>(g->StaleAfter()).count();
      const bool lost = g->CommLost(now);
      AppendJsonString(out, g->code);
      out += fmt::format(":{{\"comm\":\"{}\",\"staleAfter\":{:.0f},\"age\":{},\"readings\":{{",
                         lost ? "lost" : "ok", staleAfter, number(age(g->lastAnswer.load())));
      // Each named reading once, for the block that supplies it: its age,
      // whether it is stale (older than staleAfter, never read, or the board
      // lost) and its quality; the power is as good as its inputs.
      bool powerStale = false;
      bool first = true;
      for (const ReadingState& r : g->ReadingStates(now)) {
        const bool stale = r.quality != ReadingQuality::kGood;
        // This test stands before the block check below, so the power entry is noticed even if it
        // has no block of its own and is left out of "readings". If no entry has that name,
        // powerStale stays false.
        if (r.name == g->code + "_sc_gl") powerStale = stale;
        // The skip must come before the comma is written; otherwise an omitted entry would leave a
        // stray comma and break the JSON.
        if (r.block < 0) continue;
        if (!first) out += ",";
        first = false;
        AppendJsonString(out, r.name);
        out += fmt::format(":{{\"age\":{},\"stale\":{},\"quality\":\"{}\"}}", number(r.age), stale,
                           QualityName(r.quality));
      }
      out += fmt::format("}},\"powerStale\":{}}}", powerStale);
    }
  }
  return out + "}";
}

// Writes the whole scrape in one pass. The family headers written here appear even when there is
// nothing to sample, so the set of names stays stable while the samples come and go with the
// configuration.
std::string MetricsText(const HttpContext& x) {
  Writer w;
  w.Family("torvane_build_info", "gauge", "The running build: 1, labelled with its version.");
  w.Sample("torvane_build_info", fmt::format("version=\"{}\"", Label(x.version)), 1);
  Tx485Server& bus = x.services.bus;
  w.Family("torvane_bus_exchanges_total", "counter", "Bus exchanges by result.");
  const std::pair<const char*, uint64_t> results[] = {
      {"answered", bus.stats.answered.load()},
      {"short", bus.stats.short_reply.load()},
      {"address_mismatch", bus.stats.addr_mismatch.load()},
      {"port_error", bus.stats.port_error.load()},
  };
  for (const auto& [r, v] : results)
    w.Sample("torvane_bus_exchanges_total", fmt::format("result=\"{}\"", r), v);
  w.Family("torvane_bus_port_scans_total", "counter", "Scans of COM1 to COM9 for a board.");
  w.Sample("torvane_bus_port_scans_total", "", bus.stats.scans.load());
  w.Family("torvane_bus_port_open", "gauge", "1 while the named port is open.");
  // The name is copied once, so the label and the emptiness test agree. With no port named, the
  // sample is still written, with an empty label and the value 0.
  const std::string port = bus.PortName();
  w.Sample("torvane_bus_port_open", fmt::format("port=\"{}\"", Label(port)),
           bus.PortOpen() && !port.empty() ? 1 : 0);

  // One snapshot serves the per-boiler families below, so they cover the same boilers, and its
  // shared pointers keep those objects alive until the function returns. An empty snapshot just
  // leaves the loops without samples.
  std::vector<std::shared_ptr<GuoLu>> boilers;
  boilers = x.targets.boilers.Snapshot();
  // Counts waiting records by board address: records for addresses 1, 1 and 2 give 2 for address 1
  // and 1 for address 2. The later lookup by g->addr also uses operator[], so a boiler with
  // nothing waiting reports 0 instead of dropping out.
  std::map<uint8_t, size_t> pending;
  for (const auto& [key, rec] : x.pending.Snapshot()) ++pending[rec.gl_addr];
  // Kept as a raw tick count because lastAnswer holds ticks of the same clock. The two are
  // subtracted first and converted to seconds afterwards.
  const auto now = x.services.clock.Now().time_since_epoch().count();
  w.Family("torvane_fixed_reads_total", "counter", "Fixed reads by boiler and result.");
  for (const auto& g : boilers) {
    w.Sample("torvane_fixed_reads_total", fmt::format("boiler=\"{}\",result=\"answered\"", g->code),
             g->fixReadsOk.load());
    w.Sample("torvane_fixed_reads_total", fmt::format("boiler=\"{}\",result=\"failed\"", g->code),
             g->fixReadsFailed.load());
  }
  w.Family("torvane_boiler_consecutive_failures", "gauge", "Failed fixed reads in a row.");
  for (const auto& g : boilers) {
    w.Sample("torvane_boiler_consecutive_failures", fmt::format("boiler=\"{}\"", g->code),
             g->txErrTimes.load());
  }
  w.Family("torvane_boiler_seconds_since_answer", "gauge",
           "Seconds since the last answered fixed read (absent before the first).");
  for (const auto& g : boilers) {
    const auto last = g->lastAnswer.load();
    if (last == 0) continue;
    const double secs =
        std::chrono::duration<double>(Clock::WallTime::duration(now - last)).count();
    w.Sample("torvane_boiler_seconds_since_answer", fmt::format("boiler=\"{}\"", g->code),
             fmt::format("{:.3f}", secs));
  }
  w.Family("torvane_boiler_pending_set_frequencies", "gauge",
           "Set frequencies waiting for the board to report them.");
  for (const auto& g : boilers) {
    w.Sample("torvane_boiler_pending_set_frequencies", fmt::format("boiler=\"{}\"", g->code),
             pending[g->addr]);
  }

  // The labelled readings in engineering units, their quality and age: one
  // sample per [labels] line whose reading a header names (bounded by the
  // configuration); a reading without a number (a marker) has no value.
  const Clock::WallTime wallNow = x.services.clock.Now();
  w.Family("torvane_boiler_comm_ok", "gauge",
           "1 while the boiler's board answers (0: lost, its readings are not current).");
  for (const auto& g : boilers) {
    w.Sample("torvane_boiler_comm_ok", fmt::format("boiler=\"{}\"", Label(g->code)),
             g->CommLost(wallNow) ? 0 : 1);
  }
  {
    // The shared pointer keeps this label table alive for the whole block, even if another one
    // takes its place meanwhile. The readings are worked out once and walked three times, because
    // samples must be grouped by family, and this way value, quality and age describe the same
    // state.
    const std::shared_ptr<const LabelTable> labels = x.labels.Get();
    std::vector<std::pair<std::string, std::vector<LabelledReading>>> readings;
    for (const auto& g : boilers)
      readings.emplace_back(g->code, LabelledReadings(*g, *labels, x.services.rtd, wallNow));
    w.Family("torvane_reading", "gauge",
             "A labelled reading in its label's unit (scale and decimals applied).");
    for (const auto& [code, list] : readings) {
      for (const LabelledReading& r : list) {
        // Only the value is left out for such a reading. It still gets a sample in the quality
        // family, and one in the age family if it has been read.
        if (!r.shown) continue;
        w.Sample("torvane_reading",
                 fmt::format("boiler=\"{}\",key=\"{}\",unit=\"{}\"", Label(code),
                             Label(r.state.name), Label(r.label.unit)),
                 FixedText(*r.shown, r.decimals));
      }
    }
    w.Family("torvane_reading_good", "gauge",
             "1 while the reading is current (0: stale, never read, or its board lost).");
    for (const auto& [code, list] : readings) {
      for (const LabelledReading& r : list) {
        w.Sample("torvane_reading_good",
                 fmt::format("boiler=\"{}\",key=\"{}\"", Label(code), Label(r.state.name)),
                 r.state.quality == ReadingQuality::kGood ? 1 : 0);
      }
    }
    w.Family("torvane_reading_age_seconds", "gauge",
             "Seconds since the read the reading comes from (absent before the first).");
    for (const auto& [code, list] : readings) {
      for (const LabelledReading& r : list) {
        if (!r.state.age) continue;
        w.Sample("torvane_reading_age_seconds",
                 fmt::format("boiler=\"{}\",key=\"{}\"", Label(code), Label(r.state.name)),
                 fmt::format("{:.3f}", *r.state.age));
      }
    }
  }
  w.Family("torvane_alarm_active", "gauge",
           "Alarms listed on the alarm page: 1 while active, 0 once cleared and not yet "
           "acknowledged; boiler empty for the line and the disk.");
  for (const ActiveAlarm& a : x.alarms.Active()) {
    // The boiler is the part of the key before the first underscore, provided the key starts with
    // 'l': "l2_x" gives "l2". Other keys leave the label empty. Looking at the first character is
    // valid because a found underscore proves the key is not empty.
    std::string boiler;
    if (const size_t u = a.key.find('_'); u != std::string::npos && a.key[0] == 'l')
      boiler = a.key.substr(0, u);
    w.Sample("torvane_alarm_active",
             fmt::format("boiler=\"{}\",key=\"{}\",state=\"{}\"", Label(boiler), Label(a.key),
                         a.State()),
             a.cleared ? 0 : 1);
  }

  // What each board's fixed-read replies carry, and the replies that broke it.
  const std::vector<Tx485Server::ReplyFigures> replies = bus.ReplyChecks();
  w.Family("torvane_reply_check_failures_total", "counter",
           "Fixed-read replies refused: a wrong CRC, or byte 1 not the request's code.");
  for (const auto& r : replies) {
    w.Sample("torvane_reply_check_failures_total", fmt::format("boiler=\"l{}\",check=\"crc\"", r.addr),
             r.crcFailures);
    w.Sample("torvane_reply_check_failures_total", fmt::format("boiler=\"l{}\",check=\"fc\"", r.addr),
             r.fcFailures);
  }
  w.Family("torvane_reply_check_learned", "gauge",
           "1 when the board's replies were learned to carry the check (crc: their CRC; fc: the "
           "function code in byte 1).");
  for (const auto& r : replies) {
    w.Sample("torvane_reply_check_learned", fmt::format("boiler=\"l{}\",check=\"crc\"", r.addr),
             r.carriesCrc ? 1 : 0);
    w.Sample("torvane_reply_check_learned", fmt::format("boiler=\"l{}\",check=\"fc\"", r.addr),
             r.repeatsCode ? 1 : 0);
  }

  // Null both when Redis is not configured and while its client does not exist yet. The Redis
  // samples are then written as 0, unlike the MQTT ones below, which are left out.
  RedisClient* rc = x.redisClient ? x.redisClient->get() : nullptr;
  w.Family("torvane_redis_connected", "gauge", "1 while the command connection to Redis is open.");
  w.Sample("torvane_redis_connected", "", rc && rc->connected() ? 1 : 0);
  w.Family("torvane_redis_failed_commands_total", "counter", "Redis commands that failed.");
  w.Sample("torvane_redis_failed_commands_total", "", rc ? rc->failed_commands() : 0);
  w.Family("torvane_redis_reconnects_total", "counter",
           "Connections to Redis made after the first.");
  // The first connection is not a reconnect: 3 connections give 2, and 1 gives 0. The test for
  // more than zero keeps the subtraction from going below zero before the first one.
  w.Sample("torvane_redis_reconnects_total", "", rc && rc->connects() > 0 ? rc->connects() - 1 : 0);
  w.Family("torvane_redis_dropped_batches_total", "counter",
           "Mirror batches dropped while Redis was slow.");
  w.Sample("torvane_redis_dropped_batches_total", "", x.redisWriter ? x.redisWriter->dropped() : 0);

  // The MQTT link, when [mqtt] configures one: samples only then.
  const MqttLink* mq = x.mqtt;
  // Taken once, so the MQTT samples come from the same set of figures. The default value merely
  // gives the calls below something to read when there is no link; the lambda then writes the
  // header and drops the value.
  const MqttLink::Figures mf = mq ? mq->figures() : MqttLink::Figures{};
  const auto mqtt = [&](const char* name, const char* type, const char* help, const auto& value) {
    w.Family(name, type, help);
    if (mq) w.Sample(name, "", value);
  };
  mqtt("torvane_mqtt_connected", "gauge", "1 while the MQTT broker connection is up.",
       mf.connected ? 1 : 0);
  mqtt("torvane_mqtt_messages_total", "counter", "Messages made for the broker (into the queue).",
       mf.made);
  mqtt("torvane_mqtt_queue_messages", "gauge", "Messages in the on-disk queue, not yet acknowledged.",
       mf.queued);
  mqtt("torvane_mqtt_queue_bytes", "gauge", "Size of the on-disk queue's files.", mf.queueBytes);
  mqtt("torvane_mqtt_queue_backlog_bytes", "gauge",
       "Bytes of the queued messages not yet acknowledged (the backlog, not the files' size).",
       mf.backlogBytes);
  mqtt("torvane_mqtt_dropped_total", "counter",
       "Reading messages dropped because the queue was full.", mf.dropped);
  mqtt("torvane_mqtt_queue_skipped_total", "counter",
       "Damaged stretches of the on-disk queue read past to the next intact record.", mf.skipped);
  w.Family("torvane_mqtt_queue_lost_total", "counter",
           "Messages the on-disk queue could not keep (the disk full or failing), by kind.");
  if (mq) {
    // The index doubles as the MqttClass value, so the order of mf.lost must follow the numbering
    // of that enum or losses are reported under the wrong kind.
    for (size_t c = 0; c < mf.lost.size(); ++c) {
      w.Sample("torvane_mqtt_queue_lost_total",
               fmt::format("kind=\"{}\"", MqttClassName(static_cast<MqttClass>(c))), mf.lost[c]);
    }
  }
  mqtt("torvane_mqtt_published_total", "counter", "Messages acknowledged by the broker.",
       mf.published);
  mqtt("torvane_mqtt_refused_total", "counter", "Messages the broker refused (its ACL).", mf.refused);
  mqtt("torvane_mqtt_connects_total", "counter", "Successful connections to the broker.",
       mf.connects);
  w.Family("torvane_mqtt_publish_latency_seconds", "summary",
           "From publishing a message to the broker's acknowledgement.");
  // A summary without quantiles: a sum and a count are enough for an average. A sum of 1.5 seconds
  // over 3 messages means 0.5 seconds each. The header carries the base name, and the samples add
  // the suffixes the format prescribes.
  if (mq) {
    w.Sample("torvane_mqtt_publish_latency_seconds_sum", "", fmt::format("{:.6f}", mf.latencySum));
    w.Sample("torvane_mqtt_publish_latency_seconds_count", "", mf.latencyCount);
  }
  mqtt("torvane_mqtt_publish_latency_last_seconds", "gauge",
       "The latest message's time from publishing to acknowledgement.",
       fmt::format("{:.6f}", mf.latencyLast));

  w.Family("torvane_http_requests_total", "counter", "HTTP requests by route and status class.");
  {
    // The lock is held while the samples are written, so CountHttpRequest waits that long; the
    // inner block releases it before the platform calls that follow. The status class needs no
    // escaping, as CountHttpRequest builds it from a number and "xx".
    HttpCounts& h = Http();
    MutexLock lock(h.mu);
    for (const auto& [k, v] : h.byRouteClass) {
      w.Sample("torvane_http_requests_total",
               fmt::format("route=\"{}\",code=\"{}\"", Label(k.first), k.second), v);
    }
  }

  // A figure the platform cannot tell is left out; its family stays.
  w.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  if (const int64_t v = platform::ResidentBytes(); v >= 0)
    w.Sample("process_resident_memory_bytes", "", v);
  w.Family("process_open_fds", "gauge", "Number of open file descriptors.");
  if (const int64_t v = platform::OpenHandles(); v >= 0) w.Sample("process_open_fds", "", v);
  w.Family("process_cpu_seconds_total", "counter",
           "Total user and system CPU time spent in seconds.");
  if (const double v = platform::CpuSeconds(); v >= 0)
    w.Sample("process_cpu_seconds_total", "", fmt::format("{:.2f}", v));
  w.Family("process_start_time_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.");
  // Unlike the three figures before it, this one has a fallback: a negative answer from the
  // platform is replaced by the program's own startTime, so the sample is always present.
  int64_t started = platform::StartTimeSeconds();
  if (started < 0) {
    started =
        std::chrono::duration_cast<std::chrono::seconds>(startTime.time_since_epoch()).count();
  }
  w.Sample("process_start_time_seconds", "", started);
  // Calling an empty std::function throws, hence the tests. The returned text is appended as it
  // is, so it must consist of complete lines and bring its own family headers.
  if (x.modbusMetrics) w.text() += x.modbusMetrics();
  if (x.notifyMetrics) w.text() += x.notifyMetrics();
  // text() returns a reference, so without the move the whole string would be copied. The writer
  // is not used afterwards.
  return std::move(w.text());
}

// Describes the three outgoing links in one JSON object. For Redis and MQTT, "configured" means
// only that the context holds a pointer, which is separate from whether a connection is up.
std::string LinksJson(const HttpContext& x) {
  const auto link = [](bool configured, bool connected, std::optional<Clock::WallTime> since) {
    return fmt::format("{{\"configured\":{},\"connected\":{},\"since\":{}}}", configured, connected,
                       since ? "\"" + FormatRfc3339(*since) + "\"" : std::string("null"));
  };
  std::string out = "{\"redis\":";
  // The client exists once the Redis task has started: until then, and
  // until its first attempt, nothing is known.
  const RedisClient* rc = x.redisClient ? x.redisClient->get() : nullptr;
  const RedisClient::LinkState rs = rc ? rc->link() : RedisClient::LinkState{};
  // Both conditions are needed: a link that has not been tried must read as not connected, even
  // though it is not marked down. Its "since" is null until the first attempt.
  out += link(x.redisClient != nullptr, rs.tried && !rs.down,
              rs.tried ? std::optional(rs.since) : std::nullopt);
  out += ",\"mqtt\":";
  const MqttLink::Figures mf = x.mqtt ? x.mqtt->figures() : MqttLink::Figures{};
  // A time of zero since the epoch stands for no recorded change and becomes null, instead of
  // being shown as a date.
  out += link(x.mqtt != nullptr, mf.connected,
              mf.since.time_since_epoch().count() != 0 ? std::optional(mf.since) : std::nullopt);
  out += ",\"modbus\":";
  // The callback's text goes in unquoted, so it must itself be a valid JSON value. The substitute
  // object has no "connected" or "since", so a reader must check "configured" first.
  out += x.modbusLink ? x.modbusLink() : std::string(R"({"configured":false})");
  return out + "}";
}

}  // namespace torvane
