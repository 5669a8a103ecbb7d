// Drive commands over Redis: messages on the channel "gl_ctrl_req" of the
// form "<boiler>_<drive>,<action>[,<value>]", one at a time, in arrival
// order. Nothing is published back: the effect shows in the drive's keys.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.h"
#include "tx485/logs.h"

namespace torvane {

class DriveLog;
class EventLog;
class GlRoster;

// What a command that comes once the orderly stop has begun is told.
inline constexpr const char* kCtrlStopping = "服务正在停止，命令未执行";

// The door every command that may reach the bus passes (drive commands of
// every source, raw frames): once the orderly stop has begun (Close), a new
// command is refused before it does anything, and the stop waits for those
// already admitted, so that what reached a board is also in pl.csv and the
// event log before they stop.
class CommandGate {
 public:
  // Admits a command; false once Close has begun. Leave must follow a true.
  bool Enter() EXCLUDES(mu_);
  void Leave() EXCLUDES(mu_);
  // Refuses every command from now on and waits until the admitted ones
  // have left, at most `limit`; false when some are still under way.
  bool Close(std::chrono::nanoseconds limit) EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar left_;
  bool closed_ GUARDED_BY(mu_) = false;
  int inside_ GUARDED_BY(mu_) = 0;
};

// One command's pass through a gate (none: always admitted).
class CommandPass {
 public:
  explicit CommandPass(CommandGate* gate) : gate_(gate), admitted_(!gate || gate->Enter()) {}
  ~CommandPass() {
    if (gate_ && admitted_) gate_->Leave();
  }
  CommandPass(const CommandPass&) = delete;
  CommandPass& operator=(const CommandPass&) = delete;
  bool admitted() const { return admitted_; }

 private:
  CommandGate* gate_;
  bool admitted_;
};

// What drive commands act on: the boiler list, used once it is complete, the
// drive-control log and the event log; and the door they pass (none: no
// orderly stop to wait for them).
struct CtrlTargets {
  const GlRoster& boilers;
  DriveLog& driveLog;
  EventLog& events;
  CommandGate* gate = nullptr;
};

inline constexpr const char* kCtrlChannel = "gl_ctrl_req";

// What became of one command message: `done` as Deal_gl_ctrl returns it,
// `result` the reply's text: "accepted", the refusal's text, or why the
// message was not carried out.
struct CtrlOutcome {
  bool done = false;
  std::string result;
};

// What a refused over-long command message is told (kMaxCommandBytes).
std::string CommandTooLong(size_t size);

// Carries out one command message for `source` (recorded in the event log:
// "redis", "mqtt") and tells what became of it. The message addresses the
// boiler it names; only on "redis" do the drives xhb1 and xhb3 always
// address boiler l4 and xhb2 boiler l5, as that channel's peers expect.
// A message over kMaxCommandBytes is refused unread; once the orderly stop
// has begun every message is refused (kCtrlStopping).
// The boiler list must be complete.
CtrlOutcome DealCtrl(std::string_view msg, const WriteFn& console, const std::string& source,
                     const CtrlTargets& targets);

// Carries out one command message; true when the target was found and, for
// the frequency actions, the value was valid. Operator lines go to `console`.
bool Deal_gl_ctrl(std::string_view msg, const WriteFn& console, const CtrlTargets& targets);

class RedisClient;

// Serves the channel through `client` until `stop`. A message over
// kMaxCommandBytes is refused with a console line and never waits. The subscription begins
// at once, but a message is carried out only once the boiler list is built:
// commands published while the boilers are being initialised wait for it
// instead of missing their boiler.
void RecvCmd_Redis(RedisClient& client, const WriteFn& console, const CtrlTargets& targets,
                   std::stop_token stop = {});

}  // namespace torvane
