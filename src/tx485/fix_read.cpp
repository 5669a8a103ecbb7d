// The fixed read: one of the board's eight blocks of readings.
#include <fmt/format.h>

#include "funcs/frames.h"
#include "funcs/tx_errors.h"
#include "tx485/read_decoding.h"
#include "tx485/rtd.h"
#include "tx485/tx485_server.h"

namespace torvane {

// Lets the learner of this address judge the reply's checksum and function code, and passes its
// error on unchanged. The log lines are written after the lock is released, so slow logging does
// not hold up other users of the learners.
ErrorRef Tx485Server::JudgeReply(uint8_t addr, uint8_t funcode, std::span<const uint8_t> reply,
                                 const ReadDecoding* decoding) {
  const ReplyCheckMode mode = decoding != nullptr ? decoding->ReplyChecks() : ReplyCheckMode::kAuto;
  std::string change;
  ErrorRef err;
  uint64_t failures = 0;
  {
    MutexLock lock(learnMu_);
    ReplyLearner& learner = learners_[addr];
    err = learner.Judge(reply, funcode, mode, &change);
    // Copied under the lock, so the logged count belongs to this judgement. It is used only for
    // the two errors logged below.
    failures = err == ErrTxCrc ? learner.crcFailures : learner.fcFailures;
  }
  if (!change.empty()) log_.Printf("ReplyCheck:{}:{}\n", addr, change);
  if (err == ErrTxCrc) {
    log_.Printf("Warn.Crc:{},{:02x}:{}[{}]\n", addr, funcode, failures, ToHex(reply));
  } else if (err == ErrTxFc) {
    log_.Printf("Warn.Fc:{},{:02x}:{}[{}]\n", addr, funcode, failures, ToHex(reply));
  }
  return err;
}

std::vector<Tx485Server::ReplyFigures> Tx485Server::ReplyChecks() const {
  std::vector<ReplyFigures> out;
  // The whole list is built under one lock, so all its figures come from the same moment.
  MutexLock lock(learnMu_);
  for (const auto& [addr, l] : learners_) {
    out.push_back({addr, l.CarriesCrc(), l.RepeatsCode(), l.crcFailures, l.fcFailures});
  }
  return out;
}

std::pair<DatMap, ErrorRef> Tx485Server::tx_FixRead(uint8_t addr, uint8_t funcode, int32_t sdpl,
                                                    const ReadDecoding* decoding, Rtd& rtd) {
  debug_.Printf("{}#锅炉固定读-{:x}", addr, funcode);
  Bytes req = FixReadFrame(addr, funcode, sdpl);
  uint8_t res[kFixReadReplyLen] = {};
  // The board sends one reply of 23 bytes: anything after it in the same
  // exchange (a repeated reply, a late one and this one, noise in front of
  // the reply) means that these 23 bytes need not be this request's reply.
  Bytes surplus;
  ExchangeOpts opts;
  opts.surplus = &surplus;
  const size_t n = SendAndRecv(req, res, opts);
  const std::span<const uint8_t> got(res, n);

  // Time and raw bytes are recorded before any check, so a refused reply can still be inspected.
  // Address 1 with code 0x44 gives "l1_f44_rtime" and "l1_f44_res".
  rtd.Set(fmt::format("l{}_f{:02x}_rtime", addr, funcode), FormatRfc3339(clock_->Now()));
  rtd.Set(fmt::format("l{}_f{:02x}_res", addr, funcode), ToHex(got) + ToHex(surplus));
  // Must come before the address check: res starts zeroed, so silence on the line would otherwise
  // look like a reply from address 0.
  if (n < kFixReadReplyLen) return {{}, ErrTxResSize};
  if (!surplus.empty()) {
    log_.Printf("Warn.Surplus:{},{:02x}:{}[{}]\n", addr, funcode, surplus.size(), ToHex(surplus));
    return {{}, ErrTxResSurplus};
  }
  // Tested before JudgeReply, so that a reply from another board does not teach this address's
  // learner.
  if (res[0] != addr) return {{}, ErrTxAddrNotMatch};
  if (ErrorRef err = JudgeReply(addr, funcode, got, decoding)) return {{}, err};

  static const DatHeader kNoHeader = ParseDatHeader("");
  // Codes 0x40 to 0x47 give block 0 to 7. A lower code wraps round, 0x3F to 255, so the single
  // test idx < 8 refuses both ends.
  const uint8_t idx = static_cast<uint8_t>(funcode - 0x40);
  DatMap values;
  ErrorRef err;
  if (decoding != nullptr && idx < 8) {
    err = DecodeDat(got, decoding->Header(idx), values, decoding->FaultCounts(),
                    decoding->FaultLimit(), &debug_);
  } else {
    DatErrTimes noCounts;  // no header: nothing is decoded, nothing counted
    err = DecodeDat(got, kNoHeader, values, noCounts, 0, &debug_);
  }
  if (err) return {{}, err};
  for (const auto& [name, value] : values) debug_.Println("dat\t", name, DatValueText(value));

  // Correction pass; entries added here join the one map.
  DatMap corrected;
  // Results gather in a separate map, so the loop does not meet the names it adds, such as "x:0",
  // and correct them again.
  for (const auto& [name, value] : values) {
    if (!std::holds_alternative<int32_t>(value)) continue;
    // Relies on values being empty when decoding is null, since the pointer is not tested here.
    const std::string* formula = decoding->Formula(name);
    if (formula == nullptr) continue;
    const int32_t raw = std::get<int32_t>(value);
    const int32_t v = calc(raw, *formula);
    corrected[name + ":0"] = raw;
    debug_.Println(name, "formular:[", *formula, "]", raw, v);
    // With raw 500 and a formula result of 250, "x:0" is 500. If the thermocouple lookup gives 61,
    // "x:1" is 250 and "x" is 61; without a lookup result "x" is 250 and there is no "x:1".
    if (const std::optional<int32_t> wd = decoding->Thermocouple(name, v)) {
      corrected[name + ":1"] = v;
      corrected[name] = *wd;
      debug_.Println(name, "rdo", v, *wd);
    } else {
      corrected[name] = v;
    }
  }
  for (auto& [name, value] : corrected) values[name] = std::move(value);

  // Reached only after a complete, accepted and decoded reply, so a failed read leaves these
  // entries as they were.
  rtd.SetConf("com", PortName());
  rtd.SetConf("comReadTimeout", fmt::format("{}ms", cfg_.read_timeout.count()));
  return {std::move(values), nullptr};
}

}  // namespace torvane
