/*
 * Carries drive commands from text to the drive and keeps their records. DealCtrl checks in a
 * fixed order: length, gate, form, target, then for a frequency its number, range and room in the
 * drive log, so a frequency is sent only after all of them have passed. From the boiler lookup on,
 * each exit taken by a known action writes one event-log line. Redis messages arrive through
 * RecvCmd_Redis, which waits for the boiler list and then runs the same path with source "redis".
 */
#include "updata/remote_cmd.h"

#include <fmt/format.h>

#include "funcs/limits.h"
#include "funcs/text.h"
#include "gl/guolu.h"
#include "updata/drive_log.h"
#include "updata/event_log.h"
#include "updata/redis_link.h"

namespace torvane {

namespace {
const char* const kCtrlMalformed = "命令格式错误：应为 <锅炉>_<设备>,<动作>[,<频率>]";
const std::string kCtrlUnknownAction = "未知动作，未执行：";
}  // namespace

// The check and the count share one lock, so Close either refuses a command or sees it in
// `inside_`; none slips between.
bool CommandGate::Enter() {
  MutexLock lock(mu_);
  if (closed_) return false;
  ++inside_;
  return true;
}

void CommandGate::Leave() {
  MutexLock lock(mu_);
  if (--inside_ == 0) left_.SignalAll();
}

// `closed_` is never reset, so the count can only fall while this waits; a timeout leaves the gate
// closed.
bool CommandGate::Close(std::chrono::nanoseconds limit) {
  MutexLock lock(mu_);
  closed_ = true;
  return left_.WaitFor(lock, limit, [this] {
    mu_.AssertHeld();
    return inside_ == 0;
  });
}

std::string CommandTooLong(size_t size) {
  return fmt::format(
      "命令过长（{} 字节，上限 {} 字节），未执行 / command too long, not carried out", size,
      kMaxCommandBytes);
}

CtrlOutcome DealCtrl(std::string_view msg, const WriteFn& console, const std::string& source,
                     const CtrlTargets& targets) {
  auto say = [&](const std::string& line) {
    if (console) console(line + "\n");
  };
  if (msg.size() > kMaxCommandBytes) return {false, CommandTooLong(msg.size())};
  // Held until return: leaving the gate only after the last log write is what lets Close cover the
  // records too.
  const CommandPass pass(targets.gate);
  if (!pass.admitted()) {
    say(std::string(kCtrlStopping) + ": " + std::string(msg));
    return {false, kCtrlStopping};
  }
  std::vector<std::string> f = Split(msg, ',');
  if (f.size() < 2) return {false, kCtrlMalformed};

  std::string gldm, sbdm;
  std::vector<std::string> target = Split(f[0], '_');
  if (target.size() >= 2) {
    gldm = target[0];
    sbdm = target[1];
  } else {
    // Without an underscore the boiler code stays empty and the lookup below decides, unless the
    // Redis rule fills it in: "xhb2,stop" reaches l5 there.
    sbdm = f[0];
  }
  // On the Redis channel these drives belong to fixed boilers, whatever the
  // message names: its peers rely on that.
  if (source == "redis") {
    if (sbdm == "xhb1" || sbdm == "xhb3") gldm = "l4";
    if (sbdm == "xhb2") gldm = "l5";
  }

  const std::string& action = f[1];
  const bool known = action == "start" || action == "stop" || action == "mbpl" ||
                     action == "sxpl" || action == "xxpl";
  // The event log uses the drive item's word for this action: "l4_xhb1,mbpl,4500" is logged as
  // sdpl with value 4500.
  const std::string logAction = action == "mbpl" ? "sdpl" : action;
  const std::string logValue = f.size() >= 3 && action != "start" && action != "stop" ? f[2] : "";
  auto record = [&](const std::string& result) {
    if (known) LogDriveCommand(targets.events, source, gldm, sbdm, logAction, logValue, result);
  };
  auto outcome = [](bool done, const std::string& refusal) {
    return CtrlOutcome{done, refusal.empty() ? std::string(kEventAccepted) : refusal};
  };
  std::shared_ptr<GuoLu> gl = targets.boilers.GetGuoLuByCode(gldm);
  if (!gl) {
    say("Warn:No gl: " + gldm);
    record("锅炉代码错误：" + gldm);
    return outcome(false, "锅炉代码错误：" + gldm);
  }
  if (!gl->GetBpq(sbdm)) {
    say(fmt::format("Warn:No bpq: {} {}", gldm, sbdm));
    record("无此设备:" + sbdm);
    return outcome(false, "无此设备:" + sbdm);
  }
  // A null error means success and gives empty text, which `outcome` turns into the accepted
  // reply.
  auto result = [](const ErrorRef& err) { return err ? err->message() : std::string(); };
  if (action == "start" || action == "stop") {
    const std::string r = result(action == "start" ? gl->StartDev(sbdm) : gl->StopDev(sbdm));
    record(r);
    // Done stays true even if the drive call failed; the text carries the failure.
    return outcome(true, r);
  }
  const char* item = action == "mbpl"   ? "sdpl"
                     : action == "sxpl" ? "sxpl"
                     : action == "xxpl" ? "xxpl"
                                        : nullptr;
  // Counts as done because the target was found, but no event line is written.
  if (item == nullptr) return {true, kCtrlUnknownAction + action};  // any other action: nothing
  if (f.size() < 3) {
    say("Err:No pl");
    record("频率值错误");
    return outcome(false, "频率值错误");
  }
  std::optional<int32_t> v = ParseDecimalInt32(f[2]);
  if (!v) {
    say("Err:invalid pl: " + f[2]);
    record("频率值错误");
    return outcome(false, "频率值错误");
  }
  // A frequency the drive cannot run: refused before it is recorded.
  if (ErrorRef why = gl->CheckFreq(item, sbdm, *v)) {
    say("Err:" + why->message());
    record(why->message());
    return outcome(false, why->message());
  }
  // A record that could be neither written nor kept: refused, not carried out.
  if (!targets.driveLog.CanKeep(gl->code, sbdm, {item, std::to_string(*v)})) {
    say(kBpqkzCannotKeep);
    record(kBpqkzCannotKeep);
    return outcome(false, kBpqkzCannotKeep);
  }
  ErrorRef err;
  if (action == "mbpl") {
    err = gl->SetBpqSdpl(sbdm, *v);
  } else if (action == "sxpl") {
    err = gl->SetBpqSxpl(sbdm, *v);
  } else {
    err = gl->SetBpqXxpl(sbdm, *v);
  }
  const std::string r = result(err);
  record(r);
  // Appended whatever the call above returned. That call has already been made, so a failed save
  // only adds a console line and does not change the outcome.
  if (!targets.driveLog.Append(gl->code, sbdm, {item, std::to_string(*v)})) {
    say(kBpqkzNotSaved);
  }
  return outcome(true, r);
}

bool Deal_gl_ctrl(std::string_view msg, const WriteFn& console, const CtrlTargets& targets) {
  return DealCtrl(msg, console, "redis", targets).done;
}

void RecvCmd_Redis(RedisClient& client, const WriteFn& console, const CtrlTargets& targets,
                   std::stop_token stop) {
  // `targets` is captured by reference and must outlive the subscription.
  client.Subscribe(
      kCtrlChannel,
      [console, &targets, stop](std::string_view, std::string_view payload) {
        if (payload.size() > kMaxCommandBytes) {
          if (console) {
            console(fmt::format("Err:{}: {}: {}\n", kCtrlChannel, CommandTooLong(payload.size()),
                                CutText(payload)));
          }
          return;
        }
        // Commands that come while the boilers are being set up wait for
        // them; a stop in the meantime ends the wait.
        if (targets.boilers.WaitReady(stop)) Deal_gl_ctrl(payload, console, targets);
      },
      stop);
}

}  // namespace torvane
