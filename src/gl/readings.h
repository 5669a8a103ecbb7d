// A boiler's labelled readings as the doors that speak in engineering units
// see them (the MQTT state, the metrics): the reading's quality, its label
// and the table's value, in the order of ReadingStates.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/labels.h"
#include "gl/guolu.h"
#include "tx485/rtd.h"

namespace torvane {

struct LabelledReading {
  ReadingState state;
  ReadingLabel label;
  std::optional<RtdValue> value;  // as the table holds it; none: never written
  // The value in the label's unit, rounded to its decimals; none when the
  // table holds no number (a marker such as "-X-", or nothing).
  std::optional<double> shown;
  int decimals = 0;  // LabelDecimals of the label's scale
};

// The named readings of `g` that have a [labels] line in `labels`, with
// their values from `rtd`.
std::vector<LabelledReading> LabelledReadings(const GuoLu& g, const LabelTable& labels,
                                              const Rtd& rtd, Clock::WallTime now);

}  // namespace torvane
