// An event-log record in the operator's words: whose it is (with its
// boiler), what happened, the value and the outcome in Chinese; the
// technical detail (the record's raw fields, an operating-system error as
// the system wrote it) kept apart, one click away on the page. The event
// list of the page (/gl/events), the shift log sheet and its CSV use it.
#pragma once

#include <string>

#include "config/labels.h"
#include "updata/event_log.h"

namespace torvane {

struct EventText {
  std::string target;  // "2#锅炉 1#循环泵" (OperatorName), "RS-485 总线", "配置文件"
  std::string action;  // "启动", "报警", "报警解除", "重新加载", "登录失败"...
  std::string value;   // "30.00 Hz", "165.0 ℃", "连续 7 次无应答"; empty: nothing to say
  std::string result;  // "已执行", the alarm's or refusal's text, OS errors in Chinese
  std::string detail;  // the record's raw fields, errors as written: "l1_comm raise 7 …"
};

EventText DescribeEvent(const EventRecord& e, const LabelTable& labels);

// EventsJson with the operator's words of each record beside its fields:
// "targetText", "actionText", "valueText", "resultText", "detail".
std::string EventsTextJson(const std::vector<EventRecord>& records, const LabelTable& labels);

}  // namespace torvane
