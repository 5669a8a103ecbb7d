// Drive commands over Redis: messages on the channel "gl_ctrl_req" of the
// form "<boiler>_<drive>,<action>[,<value>]", one at a time, in arrival
// order. Nothing is published back: the effect shows in the drive's keys.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tx485/logs.h"

namespace torvane {

class DriveLog;
class EventLog;
class GlRoster;

// What drive commands act on: the boiler list, used once it is complete, the
// drive-control log and the event log.
struct CtrlTargets {
  const GlRoster& boilers;
  DriveLog& driveLog;
  EventLog& events;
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
// A message over kMaxCommandBytes is refused unread.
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
