// The retained state of one boiler on <prefix>/state/<boiler>: every labelled
// reading in engineering units with its unit, quality and read time, and the
// drives' states. A subscriber that connects at any time gets the whole
// picture at once (docs/mqtt.md).
#pragma once

#include <string>

#include "config/labels.h"
#include "funcs/clock.h"
#include "gl/guolu.h"
#include "tx485/rtd.h"

namespace torvane {

// {"boiler":"l1","time":"<now>","comm":"ok"|"lost",
//  "readings":{"l1_lt_wd":{"label":"炉膛温度","value":156.6,"unit":"℃",
//                          "quality":"good","time":"<read time>"},...},
//  "drives":{"xhb1":{"state":"running","running":true,"alarm":false,
//                    "stopped":false,"sdpl":3000,"sxpl":5000,"xxpl":2550},...}}
// A reading the table holds no number for has "value":null and, when the
// table holds a marker, "marker":"-X-"; one never read has "time":null.
// `withTimes` false leaves out every time: what tells a change of the state
// from the mere passing of time.
std::string MqttStateJson(const GuoLu& g, const LabelTable& labels, const Rtd& rtd,
                          Clock::WallTime now, bool withTimes = true);

}  // namespace torvane
