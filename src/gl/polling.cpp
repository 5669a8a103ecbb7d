// The polling steps of one boiler in each cycle: one fixed read, then either
// one re-send of a pending set frequency or one limit-register read.
#include <functional>

#include <fmt/format.h>

#include "config/config.h"
#include "funcs/text.h"
#include "funcs/tx_errors.h"
#include "gl/guolu.h"
#include "tx485/tx485_server.h"
#include "updata/redis_out.h"

namespace torvane {

namespace {

constexpr auto kResendAfter = std::chrono::seconds(1);
constexpr auto kLimitPassGap = std::chrono::seconds(600);
const char* const kDisconnected = "-X-";

}  // namespace

int32_t GuoLu::TxErrMaxTimes() const {
  return ctx_.txErrMaxTimes >= 0 ? ctx_.txErrMaxTimes : appCfg.txErrMaxTimes;
}

GuoLu& GuoLu::DoTx_NextFc40() {
  const int32_t n = jsqFc40;
  const uint8_t fc = static_cast<uint8_t>(0x40 + n);
  std::shared_ptr<Bpq> b = GetBpqByFc40(fc);
  const int32_t freq = b && !b->anzt_stopped.load() ? b->sdpl.load() : 0;
  Debug().Printf("work {},{:02x},{}", code, fc, b ? b->sbdm : "");

  // Headers are looked up by address, as the bus sees boilers.
  const GuoLu* hdrOwner = GetGuoLuByAddr(addr).get();
  if (hdrOwner == nullptr) hdrOwner = this;
  Rtd& rtd = Table();
  std::pair<DatMap, ErrorRef> r{{}, ErrTxResSize};
  if (Tx485Server* bus = Bus()) r = bus->tx_FixRead(hdrOwner, addr, fc, freq, rtd, Formulas());
  auto& [values, err] = r;

  if (err) {
    ++txErrTimes;
    ++fixReadsFailed;
    Tx().Printf("TxErr:{},{:02x}:{}\n", code, fc, err);
    if (txErrTimes.load() > TxErrMaxTimes() && fc40ResHdr) {
      // Named items of the failed block show as disconnected; the state bytes
      // ("_ztw") keep their last values. Items without a name have none to mark.
      for (const std::string& item : Split((*fc40ResHdr)[n], ',')) {
        const size_t colon = item.find(':');
        if (colon == std::string::npos) continue;
        std::string_view name = TrimSpaceView(std::string_view(item).substr(0, colon));
        if (name.empty() || EndsWith(name, "_ztw")) continue;
        rtd.Set(name, kDisconnected);
      }
    }
  } else {
    Redis().UpdateGlRtd(values);
    for (const auto& [name, value] : values) rtd.Set(name, value);
    if (GlWatcher* w = Watcher()) w->OnReadings(code, Clk().Now(), values);
    txErrTimes = 0;
    ++fixReadsOk;
    lastAnswer = Clk().Now().time_since_epoch().count();
    if (fc == 0x41 || fc == 0x45) Calc_zsc_nl();
  }

  if (fc == 0x43 || fc == 0x47) {
    // A board that has stopped answering gets no fresh flags: they run out in
    // Redis like its other readings.
    if (!err || txErrTimes.load() <= TxErrMaxTimes()) ParseStopWarnFlag();
    if (!err) {
      for (const auto& [key, rec] : Pending().Snapshot()) {
        auto it = values.find(fmt::format("l{}_{}_pl", rec.gl_addr, rec.bpq_sbdm));
        if (it != values.end() && std::holds_alternative<int32_t>(it->second) &&
            std::get<int32_t>(it->second) == rec.mbpl) {
          Pending().EraseIfTarget(key, rec.mbpl);
        }
      }
    }
  }
  jsqFc40 = (n + 1) % 8;
  return *this;
}

GuoLu& GuoLu::DoTx_NextFc51() {
  Clock& clock = Clk();
  Tx485Server* bus = Bus();

  // A pending set frequency goes first, at most once a second. The record is
  // taken and marked in one step, and its frame goes out only if no newer
  // request for the drive has replaced it by the time the bus is ours.
  if (auto due = Pending().TakeDue(addr, clock.Mono(), kResendAfter)) {
    SdplTable& pending = Pending();
    const std::function<bool()> current = [&pending, &due] {
      return pending.IsCurrent(due->key, due->seq);
    };
    if (bus) bus->TxFc30(due->rec.gl_addr, due->rec.bpq_fc, due->rec.mbpl, &current);
    return *this;
  }

  if (!tx50CmdLst || tx50CmdLst->empty()) return *this;
  // A board whose fixed reads keep failing gets its limit reads at the pace
  // of whole passes, not one failing read every cycle.
  const bool silent = txErrTimes.load() > TxErrMaxTimes();
  if (tx50CmdLastTime && clock.Mono() - *tx50CmdLastTime < kLimitPassGap &&
      (tx50CmdErr.empty() || silent)) {
    return *this;
  }
  if (!tx50CmdOk) tx50CmdOk.emplace(tx50CmdLst->size(), false);
  if (tx50CmdIdx < 0 || static_cast<size_t>(tx50CmdIdx) >= tx50CmdLst->size()) tx50CmdIdx = 0;
  const size_t idx = static_cast<size_t>(tx50CmdIdx);
  const std::string cmd = (*tx50CmdLst)[idx];
  Debug().Println(fmt::format("work {},{}", code, cmd));

  const size_t colon = cmd.find(':');
  const std::string sbdm = cmd.substr(0, colon);
  const std::string kind = colon == std::string::npos ? "" : cmd.substr(colon + 1);
  std::shared_ptr<Bpq> b = GetBpq(sbdm);

  bool ok = false;
  const bool upper = kind == "sxpl";
  if (b && bus && (upper || kind == "xxpl")) {
    const auto& reg = upper ? b->fc56Sxpl : b->fc56Xxpl;
    if (reg) {
      auto [v, err] = bus->TxFc50(addr, (*reg)[0], (*reg)[1]);
      if (!err) {
        ok = true;
        const int32_t pl =
            upper ? static_cast<int32_t>(v | 0x100) * 10 : static_cast<int32_t>(v) * 10;
        (upper ? b->sxpl : b->xxpl) = pl;
        const std::string key = fmt::format("{}_{}_{}", code, sbdm, kind);
        Table().Set(key, pl);
        Redis().SetNoExpiry(key, pl);
        NotifyDrive(*b);
        Debug().Println(upper ? "单片机读上限频率" : "单片机读下限频率", sbdm, v, pl);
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
