// The polling steps of one boiler in each cycle: one fixed read, then either
// one re-send of a pending set frequency or one limit-register read.
#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "funcs/text.h"
#include "funcs/tx_errors.h"
#include "gl/guolu.h"
#include "rdoReader/rdo.h"
#include "tx485/mirror.h"
#include "tx485/tx485_server.h"

namespace torvane {

namespace {

constexpr auto kResendAfter = std::chrono::seconds(1);
constexpr auto kLimitPassGap = std::chrono::seconds(600);

}  // namespace

void GuoLu::PollStep() {
  DoTx_NextFc40();
  DoTx_NextFc51();
}

const DatHeader& GuoLu::Header(uint8_t idx) const {
  return fc40Hdr[idx];
}

const std::string* GuoLu::Formula(const std::string& name) const {
  return ctx_.formulas.Find(name);
}

std::optional<int32_t> GuoLu::Thermocouple(const std::string& name, int32_t corrected) const {
  if (!IsRdoDats(name)) return std::nullopt;
  return CalcRdoWd(ctx_.thermocouples, corrected, &ctx_.services.debug);
}

DatErrTimes& GuoLu::FaultCounts() const {
  return ctx_.faultCounts;
}

int64_t GuoLu::FaultLimit() const {
  return ctx_.txErrMaxTimes;
}

std::vector<std::string> GuoLu::MarkableNames(const std::string& header) {
  // The state bytes ("_ztw") keep their last values; items without a name
  // have none to mark.
  std::vector<std::string> out;
  for (const std::string& item : Split(header, ',')) {
    const size_t colon = item.find(':');
    if (colon == std::string::npos) continue;
    std::string_view name = TrimSpaceView(std::string_view(item).substr(0, colon));
    if (name.empty() || EndsWith(name, "_ztw")) continue;
    out.emplace_back(name);
  }
  return out;
}

void GuoLu::MarkDisconnected(const std::string& header) {
  std::vector<std::string> names = MarkableNames(header);
  // The power is computed from the flow and the two temperatures: with one
  // of them unknown, so is it. The energy total stays as it is: a counter
  // this service keeps, true however long the board is silent.
  for (const char* in : {"_gls_ll", "_glgs_wd", "_glhs_wd"}) {
    if (std::find(names.begin(), names.end(), code + in) != names.end()) {
      names.push_back(code + "_sc_gl");
      break;
    }
  }
  MarkNames(names);
}

void GuoLu::MarkNames(const std::vector<std::string>& names) {
  Rtd& rtd = ctx_.services.rtd;
  DatMap marked;
  for (const std::string& name : names) {
    const std::optional<RtdValue> was = rtd.Get(name);
    if (was && std::holds_alternative<std::string>(*was) &&
        std::get<std::string>(*was) == kReadingDisconnected) {
      continue;  // marked at an earlier failure: told then
    }
    rtd.Set(name, std::string(kReadingDisconnected));
    marked.emplace(name, std::string(kReadingDisconnected));
  }
  if (marked.empty()) return;
  // The marker replaces the last value in Redis (with the readings' expiry)
  // and goes to the watcher at once.
  ctx_.services.mirror.UpdateGlRtd(marked);
  if (GlWatcher* w = ctx_.watcher) w->OnReadings(code, ctx_.services.clock.Now(), marked);
}

void GuoLu::MarkAllDisconnected() {
  if (const auto headers = HeaderTexts()) {
    for (const std::string& h : *headers) MarkDisconnected(h);
  }
}

GuoLu& GuoLu::DoTx_NextFc40() {
  const int32_t n = jsqFc40;
  const uint8_t fc = static_cast<uint8_t>(0x40 + n);
  std::shared_ptr<Bpq> b = GetBpqByFc40(fc);
  const int32_t freq = b && !b->anzt_stopped.load() ? b->sdpl.load() : 0;
  ctx_.services.debug.Printf("work {},{:02x},{}", code, fc, b ? b->sbdm : "");

  Rtd& rtd = ctx_.services.rtd;
  auto [values, err] = ctx_.services.bus.tx_FixRead(addr, fc, freq, this, rtd);

  if (err) {
    ++txErrTimes;
    ++fixReadsFailed;
    ctx_.services.tx.Printf("TxErr:{},{:02x}:{}\n", code, fc, err);
    // Lost: every reading of the board at once (the table, Redis and the
    // watcher), not each block when its turn comes; those marked already
    // are skipped.
    if (txErrTimes.load() > ctx_.txErrMaxTimes) MarkAllDisconnected();
  } else {
    ctx_.services.mirror.UpdateGlRtd(values);
    for (const auto& [name, value] : values) rtd.Set(name, value);
    if (GlWatcher* w = ctx_.watcher) w->OnReadings(code, ctx_.services.clock.Now(), values);
    txErrTimes = 0;
    ++fixReadsOk;
    lastAnswer = ctx_.services.clock.Now().time_since_epoch().count();
    blockAnswer[static_cast<size_t>(n)] = lastAnswer.load();
    if (fc == 0x41 || fc == 0x45) Calc_zsc_nl();
  }

  if (fc == 0x43 || fc == 0x47) {
    // A board that has stopped answering gets no fresh flags: they run out in
    // Redis like its other readings.
    if (!err && GetBpqYxztw().second) stateRead = lastAnswer.load();
    if (!err || txErrTimes.load() <= ctx_.txErrMaxTimes) ParseStopWarnFlag();
    if (!err) {
      for (const auto& [key, rec] : ctx_.pending.Snapshot()) {
        auto it = values.find(fmt::format("l{}_{}_pl", rec.gl_addr, rec.bpq_sbdm));
        if (it != values.end() && std::holds_alternative<int32_t>(it->second) &&
            std::get<int32_t>(it->second) == rec.mbpl) {
          ctx_.pending.EraseIfTarget(key, rec.mbpl);
        }
      }
    }
  }
  jsqFc40 = (n + 1) % 8;
  return *this;
}

GuoLu& GuoLu::DoTx_NextFc51() {
  Clock& clock = ctx_.services.clock;
  Tx485Server& bus = ctx_.services.bus;

  // A pending set frequency goes first, at most once a second. The record is
  // taken and marked in one step, and its frame goes out only if no newer
  // request for the drive has replaced it by the time the bus is ours.
  if (auto due = ctx_.pending.TakeDue(addr, clock.Mono(), kResendAfter)) {
    SdplTable& pending = ctx_.pending;
    const std::function<bool()> current = [&pending, &due] {
      return pending.IsCurrent(due->key, due->seq);
    };
    bus.TxFc30(due->rec.gl_addr, due->rec.bpq_fc, due->rec.mbpl, &current);
    return *this;
  }

  if (!tx50CmdLst || tx50CmdLst->empty()) return *this;
  // A board whose fixed reads keep failing gets its limit reads at the pace
  // of whole passes, not one failing read every cycle.
  const bool silent = txErrTimes.load() > ctx_.txErrMaxTimes;
  if (tx50CmdLastTime && clock.Mono() - *tx50CmdLastTime < kLimitPassGap &&
      (tx50CmdErr.empty() || silent)) {
    return *this;
  }
  if (!tx50CmdOk) tx50CmdOk.emplace(tx50CmdLst->size(), false);
  if (tx50CmdIdx < 0 || static_cast<size_t>(tx50CmdIdx) >= tx50CmdLst->size()) tx50CmdIdx = 0;
  const size_t idx = static_cast<size_t>(tx50CmdIdx);
  const std::string cmd = (*tx50CmdLst)[idx];
  ctx_.services.debug.Println(fmt::format("work {},{}", code, cmd));

  const size_t colon = cmd.find(':');
  const std::string sbdm = cmd.substr(0, colon);
  const std::string kind = colon == std::string::npos ? "" : cmd.substr(colon + 1);
  std::shared_ptr<Bpq> b = GetBpq(sbdm);

  bool ok = false;
  const bool upper = kind == "sxpl";
  if (b && (upper || kind == "xxpl")) {
    const auto& reg = upper ? b->fc56Sxpl : b->fc56Xxpl;
    if (reg) {
      auto [v, err] = bus.TxFc50(addr, (*reg)[0], (*reg)[1]);
      if (!err) {
        ok = true;
        const int32_t pl =
            upper ? static_cast<int32_t>(v | 0x100) * 10 : static_cast<int32_t>(v) * 10;
        (upper ? b->sxpl : b->xxpl) = pl;
        (upper ? b->sxplSet : b->xxplSet) = true;
        if (upper) b->sxplRead = pl;  // what set frequencies are held to
        const std::string key = fmt::format("{}_{}_{}", code, sbdm, kind);
        ctx_.services.rtd.Set(key, pl);
        ctx_.services.mirror.SetNoExpiry(key, pl);
        NotifyDrive(*b);
        ctx_.services.debug.Println(upper ? "单片机读上限频率" : "单片机读下限频率", sbdm, v, pl);
        if (upper) (*tx50CmdOk)[idx] = true;
      }
    }
  }

  if (ok) {
    tx50CmdErr.erase(cmd);
    ++tx50CmdIdx;
  } else if (tx50CmdErr.count(cmd)) {
    ++tx50CmdIdx;  // failed again: passed over until the next pass
  } else {
    tx50CmdErr[cmd] = clock.Now();  // tried once more in the next cycle
  }
  if (static_cast<size_t>(tx50CmdIdx) >= tx50CmdLst->size()) {
    tx50CmdLastTime = clock.Mono();
    tx50CmdIdx = 0;
  } else if (silent) {
    tx50CmdLastTime = clock.Mono();  // the next read waits as after a pass
  }
  return *this;
}

}  // namespace torvane
