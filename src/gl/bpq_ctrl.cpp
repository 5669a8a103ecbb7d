// Drive control: start, stop, set frequency, limit frequencies, and the
// running and alarm flags read back from the board's state bytes.
#include <fmt/format.h>

#include "funcs/frames.h"
#include "funcs/tx_errors.h"
#include "gl/guolu.h"
#include "tx485/mirror.h"
#include "tx485/tx485_server.h"

namespace torvane {

namespace {

const char* const kTooOften = "启停过于频繁，请稍后再试";
const char* const kNoYxzt = "TxErr:stopWithNoYxzt";

ErrorRef NoSuchDrive(const std::string& sbdm) {
  return MakeError("无此设备:" + sbdm);
}

// The low byte of an integer table value.
std::pair<uint8_t, bool> StateByte(const Rtd& rtd, const std::string& key) {
  std::optional<RtdValue> v = rtd.Get(key);
  if (!v || !std::holds_alternative<int32_t>(*v)) return {0, false};
  return {static_cast<uint8_t>(std::get<int32_t>(*v) & 0xFF), true};
}

const char* FreqName(const std::string& item) {
  return item == "sdpl" ? "设定频率" : item == "xxpl" ? "下限频率" : "上限频率";
}

}  // namespace

std::string FreqProblem(const std::string& item, int32_t pl, int32_t limit) {
  if (pl < 0) return fmt::format("{} {} 不能为负", FreqName(item), pl);
  // An upper limit is what the others are held to: only its sign is checked.
  if (item != "sxpl" && pl > limit) return fmt::format("{} {} 超过上限 {}", FreqName(item), pl, limit);
  return "";
}

int32_t GuoLu::UpperLimit(const Bpq& b) const {
  const int32_t read = b.sxplRead.load();
  return read >= 0 ? read : sxplDefault_.load();
}

ErrorRef GuoLu::CheckFreq(const std::string& item, const std::string& sbdm, int32_t pl) const {
  std::shared_ptr<Bpq> b = GetBpq(sbdm);
  if (!b) return nullptr;  // the operation says there is no such drive
  const std::string problem = FreqProblem(item, pl, UpperLimit(*b));
  if (problem.empty()) return nullptr;
  return MakeError(problem + "，未执行");
}

std::pair<uint8_t, bool> GuoLu::GetBpqYxztw() const {
  return StateByte(ctx_.services.rtd, fmt::format("l{}_yx_ztw", addr));
}

std::pair<uint8_t, bool> GuoLu::GetBpqBjztw() const {
  return StateByte(ctx_.services.rtd, fmt::format("l{}_bj_ztw", addr));
}

ErrorRef GuoLu::StartDev(const std::string& sbdm) {
  return StartStop(sbdm, true);
}

ErrorRef GuoLu::StopDev(const std::string& sbdm) {
  return StartStop(sbdm, false);
}

ErrorRef GuoLu::StartStop(const std::string& sbdm, bool start) {
  {
    // Record this request and take the previous one in one step, so that two
    // requests in the same instant cannot both pass.
    const Clock::MonoTime now = ctx_.services.clock.Mono();
    MutexLock lock(startStopMu_);
    auto [it, fresh] = bpqStartStopCache.try_emplace(sbdm, now);
    if (!fresh) {
      const Clock::MonoTime before = it->second;
      it->second = now;
      if (now - before < std::chrono::seconds(1)) return MakeError(kTooOften);
    }
  }
  ReaderLock use(driveUseMu_);
  std::shared_ptr<Bpq> b = GetBpq(sbdm);
  if (!b) return NoSuchDrive(sbdm);
  // One start or stop of this board at a time: each frame carries what the
  // ones before it commanded.
  MutexLock sending(startStopSendMu_);
  auto [decoded, ok] = GetBpqYxztw();
  if (!ok) return MakeError(kNoYxzt);
  // The other drives' bits: as this service last commanded them until a state
  // read confirms that, otherwise as last decoded.
  uint8_t yxztw;
  {
    MutexLock lock(cmdBitsMu_);
    yxztw = static_cast<uint8_t>((decoded & ~cmdMask_) | (cmdBits_ & cmdMask_));
  }

  const uint8_t mask = b->id >= 0 && b->id < 8 ? static_cast<uint8_t>(0x80 >> b->id) : 0;
  uint8_t next;
  if (start) {
    next = static_cast<uint8_t>(yxztw | mask);
    ctx_.services.tx.Printf("start {}.{}:{:02x},{:02x},{:02x}\n", b->id, sbdm, yxztw, mask, next);
  } else {
    const uint8_t notMask = static_cast<uint8_t>(~mask);
    next = static_cast<uint8_t>(yxztw & notMask);
    ctx_.services.tx.Printf("stop {}.{}:{:02x},{:02x},{:02x},{:02x}\n", b->id, sbdm, yxztw, mask,
                            notMask, next);
  }
  if (ErrorRef err = ctx_.services.bus.TxFc30(addr, kFcStartStop, next)) return err;
  {
    MutexLock lock(cmdBitsMu_);
    cmdMask_ = static_cast<uint8_t>(cmdMask_ | mask);
    cmdBits_ = static_cast<uint8_t>(start ? (cmdBits_ | mask) : (cmdBits_ & ~mask));
  }

  b->anzt_stopped = !start;
  const std::string key = fmt::format("{}_{}_stoped", code, sbdm);
  ctx_.services.rtd.Set(key, !start);
  ctx_.services.mirror.SetEx60(key, !start);
  NotifyDrive(*b);
  return nullptr;
}

ErrorRef GuoLu::SetBpqSdpl(const std::string& sbdm, int32_t pl) {
  ReaderLock use(driveUseMu_);
  std::shared_ptr<Bpq> b = GetBpq(sbdm);
  if (!b) return NoSuchDrive(sbdm);
  if (ErrorRef why = CheckFreq("sdpl", sbdm, pl)) return why;
  b->sdpl = pl;
  b->sdplSet = true;
  const std::string key = fmt::format("{}_{}_sdpl", code, sbdm);
  ctx_.services.rtd.Set(key, pl);
  ctx_.services.mirror.SetNoExpiry(key, pl);
  NotifyDrive(*b);
  const bool running = b->yxztw_running.load();
  ctx_.services.tx.Println("sdpl", key, running, !b->anzt_stopped.load());
  if (running) {
    Sdpl rec;
    rec.gl_addr = addr;
    rec.bpq_sbdm = sbdm;
    rec.bpq_fc = b->fc30;
    rec.mbpl = pl;
    rec.chg_time = ctx_.services.clock.Now();
    ctx_.pending.Store(key, std::move(rec));
  }
  return ctx_.services.bus.TxFc30(addr, b->fc30, pl);
}

ErrorRef GuoLu::SetBpqSxpl(const std::string& sbdm, int32_t pl) {
  ctx_.services.debug.Println("SetBpqSxpl...", sbdm, pl);
  return SetLimit(sbdm, pl, true);
}

ErrorRef GuoLu::SetBpqXxpl(const std::string& sbdm, int32_t pl) {
  return SetLimit(sbdm, pl, false);
}

ErrorRef GuoLu::SetLimit(const std::string& sbdm, int32_t pl, bool upper) {
  ReaderLock use(driveUseMu_);
  std::shared_ptr<Bpq> b = GetBpq(sbdm);
  if (!b) return NoSuchDrive(sbdm);
  if (ErrorRef why = CheckFreq(upper ? "sxpl" : "xxpl", sbdm, pl)) return why;
  (upper ? b->sxpl : b->xxpl) = pl;
  (upper ? b->sxplSet : b->xxplSet) = true;
  const std::string key = fmt::format("{}_{}_{}", code, sbdm, upper ? "sxpl" : "xxpl");
  ctx_.services.rtd.Set(key, pl);
  ctx_.services.mirror.SetNoExpiry(key, pl);
  NotifyDrive(*b);
  const auto& reg = upper ? b->fc56Sxpl : b->fc56Xxpl;
  if (!reg) {
    // The value is kept, but there is no register to write it to.
    return MakeError(
        fmt::format("变频器{}没有{}限频寄存器，频率未发送", sbdm, upper ? "上" : "下"));
  }
  // A register holds a tenth of the frequency, cut to one byte.
  const uint8_t data = static_cast<uint8_t>(static_cast<uint32_t>(pl / 10) & 0xFF);
  return ctx_.services.bus.TxFc60(addr, (*reg)[0], (*reg)[1], data);
}

std::pair<uint8_t, uint8_t> GuoLu::CommandedBits() const {
  MutexLock lock(cmdBitsMu_);
  return {cmdMask_, cmdBits_};
}

GuoLu& GuoLu::ParseStopWarnFlag() {
  auto [yxztw, ok] = GetBpqYxztw();
  if (!ok) return *this;
  {
    // Commanded bits that the board now reports as commanded are confirmed.
    MutexLock lock(cmdBitsMu_);
    const uint8_t agree = static_cast<uint8_t>(~(yxztw ^ cmdBits_));
    cmdMask_ = static_cast<uint8_t>(cmdMask_ & ~agree);
  }
  const uint8_t bjztw = GetBpqBjztw().first;
  uint8_t mask = 0x80;
  Rtd& rtd = ctx_.services.rtd;
  RtdMirror& mirror = ctx_.services.mirror;
  for (const auto& b : Drives()) {
    const bool running = (yxztw & mask) != 0;
    const bool warning = (bjztw & mask) != 0;
    b->yxztw_running = running;
    b->yxztw_warnning = warning;
    const std::string stoped = fmt::format("{}_{}_stoped", code, b->sbdm);
    const std::string runing = fmt::format("{}_{}_runing", code, b->sbdm);
    const std::string warn = fmt::format("{}_{}_warning", code, b->sbdm);
    rtd.Set(stoped, !running);
    mirror.SetEx60(stoped, !running);
    rtd.Set(runing, running);
    mirror.SetEx60(runing, running);
    rtd.Set(warn, warning);
    mirror.SetEx60(warn, warning);
    NotifyDrive(*b);
    mask = static_cast<uint8_t>(mask >> 1);
  }
  return *this;
}

}  // namespace torvane
