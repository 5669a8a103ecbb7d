/*
 * Builds the JSON text for one boiler by appending to a single string: the header fields, then the
 * labelled readings, then the drives. The same `now` goes to the link check, the readings and the
 * drives' state check, so all parts describe one moment.
 */
#include "updata/mqtt_state.h"

#include <fmt/format.h>

#include "gl/readings.h"

namespace torvane {

std::string MqttStateJson(const GuoLu& g, const LabelTable& labels, const Rtd& rtd,
                          Clock::WallTime now, bool withTimes) {
  std::string out = "{\"boiler\":";
  AppendJsonString(out, g.code);
  if (withTimes) out += ",\"time\":\"" + FormatRfc3339(now) + "\"";
  out += fmt::format(",\"comm\":\"{}\",\"readings\":{{", g.CommLost(now) ? "lost" : "ok");
  bool first = true;
  for (const LabelledReading& r : LabelledReadings(g, labels, rtd, now)) {
    if (!first) out += ",";
    first = false;
    AppendJsonString(out, r.state.name);
    out += ":{\"label\":";
    AppendJsonString(out, r.label.label);
    out += ",\"value\":";
    if (r.shown) {
      out += FixedText(*r.shown, r.decimals);
    } else {
      // With no number to show the value is null, and a string held in the variant is passed on as
      // the marker.
      out += "null";
      if (r.value && std::holds_alternative<std::string>(*r.value)) {
        out += ",\"marker\":";
        AppendJsonString(out, std::get<std::string>(*r.value));
      }
    }
    out += ",\"unit\":";
    AppendJsonString(out, r.label.unit);
    out += fmt::format(",\"quality\":\"{}\"", QualityName(r.state.quality));
    if (withTimes) {
      out += ",\"time\":";
      // A readAt of 0 gives null; any other value is a tick count in WallTime's own duration.
      out += r.state.readAt == 0
                 ? std::string("null")
                 : "\"" + FormatRfc3339(Clock::WallTime(Clock::WallTime::duration(r.state.readAt))) +
                       "\"";
    }
    out += "}";
  }
  out += "},\"drives\":{";
  first = true;
  // While this is false each drive's state reads "unknown", but running and the other fields still
  // carry the stored values.
  const bool known = g.StateKnown(now);
  for (const auto& b : g.Drives()) {
    if (!first) out += ",";
    first = false;
    AppendJsonString(out, b->sbdm);
    out += fmt::format(
        ":{{\"state\":\"{}\",\"running\":{},\"alarm\":{},\"stopped\":{},\"sdpl\":{},\"sxpl\":{},"
        "\"xxpl\":{}}}",
        !known ? "unknown" : b->yxztw_running.load() ? "running" : "stopped",
        b->yxztw_running.load(), b->yxztw_warnning.load(), b->anzt_stopped.load(), b->sdpl.load(),
        b->sxpl.load(), b->xxpl.load());
  }
  return out + "}}";
}

}  // namespace torvane
