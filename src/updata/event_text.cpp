/*
 * Translates event records into display text. DescribeEvent first fills each field by general
 * rules, then overrides some of them by kind of event, so the order of these two stages matters.
 * The raw fields are gathered separately in the detail, which the overrides leave alone.
 * EventsTextJson runs this for each record and writes the original fields and the derived ones
 * into one JSON object.
 */
#include "updata/event_text.h"

#include <map>

#include <fmt/format.h>

#include "funcs/os_errors.h"
#include "funcs/text.h"
#include "tx485/rtd.h"
#include "updata/report.h"

namespace torvane {

namespace {

const std::map<std::string, std::string>& ActionWords() {
  // Allocated once and not deleted, so the map stays usable while other static objects are
  // destroyed at exit.
  static const auto* words = new std::map<std::string, std::string>{
      {"start", "启动"},         {"stop", "停止"},        {"sdpl", "设定频率"},     {"sxpl", "上限频率"},
      {"xxpl", "下限频率"},      {"raise", "报警"},       {"clear", "报警解除"},    {"ack", "报警确认"},
      {"reload", "重新加载"},    {"login", "登录"},       {"fail", "登录失败"},     {"lock", "登录锁定"},
      {"logout", "退出登录"},    {"add", "添加"},         {"del", "删除"},          {"passwd", "修改密码"},
      {"role", "修改角色"},      {"use", "使用令牌"},
  };
  return *words;
}

std::string RawFields(const EventRecord& e) {
  std::string out = fmt::format("事件 {} · 对象 {} · 动作 {}", e.event, e.target.empty() ? "-" : e.target,
                                e.action.empty() ? "-" : e.action);
  // An OS error as the system wrote it, and in Chinese beside it.
  if (!e.value.empty()) {
    out += " · 值 " + e.value;
    if (HasOsError(e.value)) out += "（" + TranslateOsErrors(e.value) + "）";
  }
  // A plain "accepted" is left out; other results, such as a refusal's text, are shown
  // untranslated.
  if (!e.result.empty() && e.result != kEventAccepted) out += " · 结果 " + e.result;
  if (!e.source.empty()) out += " · 来源 " + e.source;
  return out;
}

}  // namespace

EventText DescribeEvent(const EventRecord& e, const LabelTable& labels) {
  EventText t;
  t.target = e.target.empty() ? std::string() : OperatorName(labels, e.target);
  const auto& words = ActionWords();
  auto w = words.find(e.action);
  // An action missing from the table is shown as it was recorded rather than left blank.
  t.action = w != words.end() ? w->second : e.action;
  t.result = e.result == kEventAccepted ? "已执行" : TranslateOsErrors(e.result);
  t.value = EventValueText(e, labels);
  t.detail = RawFields(e);
  if (e.event == "alarm") {
    if (e.target == "line") {
      // The port's error, as the system wrote it, is detail: the alarm's
      // text says what it means.
      t.value.clear();
    } else if (EndsWith(e.target, "_comm")) {
      // A value of "7" becomes "连续 7 次无应答"; "0" or no value leaves nothing to say.
      t.value = e.value.empty() || e.value == "0" ? "" : "连续 " + e.value + " 次无应答";
    } else if (e.target == "disk") {
      t.value = e.value.empty() ? "" : "剩余 " + e.value;
    }
  } else if (e.event == "reload") {
    t.target = "配置文件";
    t.action = "重新加载";
    if (e.result == kEventAccepted) t.result = "已生效";
    // Puts the recorded value back in place of what EventValueText made of it.
    if (!e.value.empty()) t.value = e.value;
  } else if (e.event == "access") {
    // The target is taken as recorded, undoing the OperatorName lookup above.
    t.target = e.target;
    t.action = "请求被拒绝";
    t.value = e.action;  // the method
  } else if (e.event == "login" && e.action == "login") {
    // Applies to the action "login" alone; "fail" and "lock" keep the result set above.
    t.result = "已登录";
  } else if (e.event == "account" || e.event == "token") {
    t.target = (e.event == "token" ? "令牌 " : "账户 ") + e.target;
  }
  return t;
}

std::string EventsTextJson(const std::vector<EventRecord>& records, const LabelTable& labels) {
  std::string out = "[";
  for (const EventRecord& r : records) {
    // The size exceeds 1 once an object follows the opening bracket, so the first record gets no
    // comma.
    if (out.size() > 1) out += ",";
    // Must outlive the call below, which is given pointers to its strings.
    const EventText t = DescribeEvent(r, labels);
    AppendJsonTextObject(out, {{"time", &r.time},
                               {"event", &r.event},
                               {"source", &r.source},
                               {"target", &r.target},
                               {"action", &r.action},
                               {"value", &r.value},
                               {"result", &r.result},
                               {"targetText", &t.target},
                               {"actionText", &t.action},
                               {"valueText", &t.value},
                               {"resultText", &t.result},
                               {"detail", &t.detail}});
  }
  return out + "]";
}

}  // namespace torvane
