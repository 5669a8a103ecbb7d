// The console's account of what happened: one line for each record of the
// event log (a drive command with its source and result; an alarm raised,
// cleared or acknowledged, the line's and the boilers' communication
// included; a reload of the configuration), never one per poll:
//
//   2026-12-15T10:00:03+08:00 命令 192.0.2.7 l1_xhb1 start: accepted
//   2026-12-15T10:01:00+08:00 报警 l1_comm 通讯中断 (6)
//   2026-12-15T10:01:30+08:00 报警解除 l1_comm 通讯中断 (0)
//   2026-12-15T10:02:00+08:00 重新加载配置 127.0.0.1: accepted ([formular] l1_yl)
#pragma once

#include <atomic>
#include <string>

#include "funcs/log_writers.h"
#include "updata/event_log.h"

namespace torvane {

// The console line of a record; empty for records it does not tell.
std::string EventConsoleLine(const EventRecord& r);

// Writes each record's line to `console`, then hands the record on to
// `next` (the watcher it replaces, if any).
class EventConsole : public EventWatcher {
 public:
  EventConsole(WriteFn console, EventWatcher* next) : console_(std::move(console)), next_(next) {}
  void OnEvent(const EventRecord& r) override;

 private:
  WriteFn console_;
  EventWatcher* next_;
};

}  // namespace torvane
