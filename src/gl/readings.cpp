// The quality of a boiler's named readings, as every door reports it: the
// quality page, the MQTT state, the metrics.
#include "gl/readings.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "funcs/text.h"

namespace torvane {

const char* QualityName(ReadingQuality q) {
  switch (q) {
    case ReadingQuality::kGood:
      return "good";
    case ReadingQuality::kStale:
      return "stale";
    case ReadingQuality::kUnread:
      return "unread";
    case ReadingQuality::kLost:
      return "lost";
  }
  return "unread";
}

std::vector<ReadingState> GuoLu::ReadingStates(Clock::WallTime now) const {
  std::vector<ReadingState> out;
  const auto headers = HeaderTexts();
  if (!headers) return out;
  const bool lost = CommLost(now);
  const auto staleAfter = StaleAfter();
  const auto judge = [&](ReadingState& r) {
    if (r.readAt != 0) {
      const auto span = now - Clock::WallTime(Clock::WallTime::duration(r.readAt));
      r.age = std::chrono::duration<double>(span).count();
      r.quality = span > staleAfter ? ReadingQuality::kStale : ReadingQuality::kGood;
    } else {
      r.quality = ReadingQuality::kUnread;
    }
    if (lost) r.quality = ReadingQuality::kLost;
  };

  std::map<std::string, size_t, std::less<>> at;  // name -> its entry in `out`
  for (size_t i = 0; i < headers->size(); ++i) {
    const Clock::WallTime::rep answered = blockAnswer[i].load();
    for (const std::string& item : Split((*headers)[i], ',')) {
      const size_t colon = item.find(':');
      if (colon == std::string::npos) continue;  // a length or a gap
      const std::string_view name = TrimSpaceView(std::string_view(item).substr(0, colon));
      if (name.empty()) continue;
      auto it = at.find(name);
      if (it == at.end()) {
        at.emplace(std::string(name), out.size());
        out.push_back({std::string(name), static_cast<int>(i), answered, std::nullopt,
                       ReadingQuality::kUnread});
      } else if (answered > out[it->second].readAt) {
        // A later header names it too (the default copies res44..res47):
        // the block answered last is the one its value came from.
        out[it->second].block = static_cast<int>(i);
        out[it->second].readAt = answered;
      }
    }
  }
  for (ReadingState& r : out) judge(r);

  // Power and energy are computed from the flow and the two temperatures.
  ReadingQuality inputs = ReadingQuality::kGood;
  for (const char* in : {"_gls_ll", "_glgs_wd", "_glhs_wd"}) {
    auto it = at.find(code + in);
    inputs = std::max(inputs, it == at.end() ? ReadingQuality::kUnread : out[it->second].quality);
  }
  const std::optional<Clock::WallTime> computed = Zscnl().second;
  for (const char* name : {"_sc_gl", "_sc_nl"}) {
    ReadingState r{code + name, -1, computed ? computed->time_since_epoch().count() : 0,
                   std::nullopt, ReadingQuality::kUnread};
    judge(r);
    r.quality = std::max(r.quality, inputs);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<LabelledReading> LabelledReadings(const GuoLu& g, const LabelTable& labels,
                                              const Rtd& rtd, Clock::WallTime now) {
  std::vector<LabelledReading> out;
  for (ReadingState& s : g.ReadingStates(now)) {
    auto it = labels.find(ToLowerAscii(s.name));
    if (it == labels.end()) continue;
    LabelledReading r{std::move(s), it->second, std::nullopt, std::nullopt,
                      LabelDecimals(it->second.scale)};
    r.value = rtd.Get(r.state.name);
    if (r.value && std::holds_alternative<int32_t>(*r.value)) {
      // Rounded as the page shows it, so every door gives the same figure.
      const std::string text =
          FixedText(Scaled(r.label, std::get<int32_t>(*r.value)), r.decimals);
      double v = 0;
      if (std::from_chars(text.data(), text.data() + text.size(), v).ec == std::errc()) r.shown = v;
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace torvane
