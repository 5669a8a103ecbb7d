#include "tx485/tx485_server.h"

#include <fmt/format.h>

#include "funcs/frames.h"

namespace torvane {

std::unique_ptr<Tx485Server> wk485;

Tx485Server::Tx485Server(SerialConfig config, MyFileLog& log, Clock* clock, DebugLog& debug)
    : cfg(std::move(config)), log_(log), clock_(clock), debug_(debug) {}

bool Tx485Server::Open() {
  if (sp) return true;
  std::unique_ptr<SerialPort> port;
  ErrorRef err = OpenSerialPort(cfg, &port);
  if (err) {
    log_.Println(cfg.name, "Err:OpenCom", err);
    return false;
  }
  sp = std::move(port);
  log_.Println("OpenCom", cfg.name, "ok");
  return true;
}

void Tx485Server::Close() {
  if (!sp) return;
  sp->Close();
  sp.reset();
}

void Tx485Server::SetPortName(const std::string& name) {
  std::lock_guard<std::mutex> lock(nameMu_);
  cfg.name = name;
}

std::string Tx485Server::PortName() {
  std::lock_guard<std::mutex> lock(nameMu_);
  return cfg.name;
}

void Tx485Server::RecvClear() {
  if (!sp) return;
  uint8_t buf[kClearChunk];
  size_t total = 0;
  size_t last = 0;
  for (;;) {
    size_t n = 0;
    ErrorRef err = sp->Read(buf, sizeof buf, &n);
    total += n;
    last = n;
    if (err || n < sizeof buf) break;
  }
  if (total > 0) log_.Printf("Warn.Gr:{}[{}]\n", total, ToHex(std::span<const uint8_t>(buf, last)));
}

size_t Tx485Server::SendAndRecv(std::span<const uint8_t> req, std::span<uint8_t> res) {
  std::string name;
  std::string reqHex = ToHex(req);
  std::string resHex;
  std::string failure;  // description of a failed exchange
  size_t got = 0;
  {
    std::lock_guard<std::mutex> lock(lkr);
    name = cfg.name;
    if (!sp) Open();
    if (!sp) {
      failure = fmt::format("{}--Err[{}]:串口未打开\n", name, reqHex);
    } else {
      RecvClear();
      if (lastReq) {
        auto since = clock_->Mono() - tmLastWrite;
        if (since < kWriteGap) clock_->SleepFor(kWriteGap - since);
      }
      tmLastWrite = clock_->Mono();
      ErrorRef err = sp->Write(req.data(), req.size());
      // Even a failed write may have put bytes on the line: pace the next one.
      lastReq = Bytes(req.begin(), req.end());
      if (err) {
        failure = fmt::format("{}--Err[{}]:{}\n", name, reqHex, err);
      } else if (!res.empty()) {
        while (got < res.size()) {
          size_t n = 0;
          err = sp->Read(res.data() + got, res.size() - got, &n);
          if (err) {
            failure = fmt::format("{}.ReadErr:{}\n", name, err);
            break;
          }
          debug_.Printf("<-{}:{}\n", n, ToHex(res.subspan(got, n)));
          got += n;
          if (clock_->Mono() - tmLastWrite >= kReplyWindow) break;
        }
        if (failure.empty()) {
          tmLastRead = clock_->Mono();
          resHex = ToHex(res.first(got));
        }
      }
    }
    if (!failure.empty()) Close();
  }
  if (!failure.empty()) {
    ++stats.port_error;
    log_.Printf("Err:{}\n", failure);
    return 0;
  }
  if (got < res.size()) {
    ++stats.short_reply;
  } else if (!res.empty() && !req.empty() && res[0] != req[0]) {
    ++stats.addr_mismatch;  // every reply begins with the board's address
  } else {
    ++stats.answered;
  }
  log_.Printf("{}:{}={}\n", name, reqHex, resHex);
  return got;
}

ErrorRef Tx485Server::TxFc30(uint8_t addr, uint8_t fc1, int32_t mbpl) {
  // No line end: the exchange's entry continues this line.
  log_.Printf("TxFc30 GL.{} {:02x} {}Hz...", addr, fc1, mbpl);
  if (mbpl > kMaxSetFreq) mbpl = kMaxSetFreq;
  Bytes req = SetFreqFrame(addr, fc1, mbpl);
  uint8_t res[kOkReplyLen];
  size_t n = SendAndRecv(req, res);
  return JudgeOkReply(std::span<const uint8_t>(res, n));
}

std::pair<uint16_t, ErrorRef> Tx485Server::TxFc50(uint8_t addr, uint8_t fc, uint8_t subaddr) {
  debug_.Println("单片机读");
  Bytes req = RegReadFrame(addr, fc, subaddr);
  uint8_t res[kRegReadReplyLen];
  size_t n = SendAndRecv(req, res);
  uint16_t value = 0;
  ErrorRef err = JudgeRegReadReply(addr, req[1], std::span<const uint8_t>(res, n), &value);
  return {value, err};
}

ErrorRef Tx485Server::TxFc60(uint8_t addr, uint8_t fc, uint8_t subaddr, uint8_t data) {
  Bytes req = RegWriteFrame(addr, fc, subaddr, data);
  uint8_t res[kOkReplyLen];
  size_t n = SendAndRecv(req, res);
  return JudgeOkReply(std::span<const uint8_t>(res, n));
}

}  // namespace torvane
