/*
 * Turns event records into console text and sits as a link in a chain of watchers: OnEvent formats
 * the record, writes the line if there is one, then calls the next watcher.
 */
#include "updata/event_console.h"

#include <fmt/format.h>

namespace torvane {

std::string EventConsoleLine(const EventRecord& r) {
  if (r.event == "cmd") {
    std::string what = r.action;
    // A value joins the action, so "sdpl" with "3000" prints as "sdpl 3000".
    if (!r.value.empty()) what += " " + r.value;
    return fmt::format("{} 命令 {} {} {}: {}\n", r.time, r.source.empty() ? "-" : r.source,
                       r.target, what, r.result);
  }
  if (r.event == "alarm") {
    const char* verb = r.action == "raise"   ? "报警"
                       : r.action == "clear" ? "报警解除"
                       : r.action == "ack"   ? "报警确认"
                                             : nullptr;
    // An unknown alarm action gives no line, which OnEvent takes as nothing to print.
    if (!verb) return "";
    std::string line = fmt::format("{} {} {} {}", r.time, verb, r.target, r.result);
    if (!r.value.empty()) line += " (" + r.value + ")";
    if (!r.source.empty()) line += " " + r.source;
    return line + "\n";
  }
  if (r.event == "reload") {
    std::string line = fmt::format("{} 重新加载配置 {}: {}", r.time, r.source.empty() ? "-" : r.source,
                                   r.result);
    if (!r.value.empty()) line += " (" + r.value + ")";
    return line + "\n";
  }
  return "";
}

void EventConsole::OnEvent(const EventRecord& r) {
  const std::string line = EventConsoleLine(r);
  if (!line.empty() && console_) console_(line);
  // Runs even when the line was empty, so the next watcher sees every record.
  if (next_) next_->OnEvent(r);
}

}  // namespace torvane
