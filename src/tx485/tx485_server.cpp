#include "tx485/tx485_server.h"

#include <algorithm>

#include <fmt/format.h>

#include "funcs/frames.h"

namespace torvane {

std::unique_ptr<Tx485Server> wk485;

Tx485Server::Tx485Server(SerialConfig config, MyFileLog& log, Clock* clock, DebugLog& debug)
    : cfg_(std::move(config)), log_(log), clock_(clock), debug_(debug) {}

namespace {

// Depth of PollingScope on this thread: its exchanges let commands go first.
thread_local int tlsPollingDepth = 0;

}  // namespace

Tx485Server::PollingScope::PollingScope() {
  ++tlsPollingDepth;
}

Tx485Server::PollingScope::~PollingScope() {
  --tlsPollingDepth;
}

const char* OpenProblemText(PortProblem p) {
  switch (p) {
    case PortProblem::kInUse: return "端口被占用";
    case PortProblem::kAccessDenied: return "无权访问端口";
    case PortProblem::kNotFound: return "未找到端口";
    default: return "无法打开端口";
  }
}

std::string Tx485Server::OpenFailure() const {
  if (sp_) return "";
  return fmt::format("{}: {}", OpenProblemText(openProblem_), openError_);
}

bool Tx485Server::Open() {
  // A port opened under another name (by an exchange between a scan's close
  // and its next open) is never taken for the one now named.
  if (sp_ && spName_ == cfg_.name) return true;
  Close();
  std::unique_ptr<SerialPort> port;
  ErrorRef err = OpenSerialPort(cfg_, &port, &openProblem_);
  if (err) {
    openError_ = err->message();
    log_.Println(cfg_.name, "Err:OpenCom", err);
    return false;
  }
  sp_ = std::move(port);
  portOpen_.store(true, std::memory_order_release);
  spName_ = cfg_.name;
  log_.Println("OpenCom", cfg_.name, "ok");
  return true;
}

void Tx485Server::Close() {
  if (!sp_) return;
  sp_->Close();
  sp_.reset();
  portOpen_.store(false, std::memory_order_release);
  spName_.clear();
}

void Tx485Server::SetPortName(const std::string& name) {
  MutexLock lock(nameMu_);
  cfg_.name = name;
}

std::string Tx485Server::PortName() {
  MutexLock lock(nameMu_);
  return cfg_.name;
}

void Tx485Server::RecvClear() {
  if (!sp_) return;
  Bytes stale;
  sp_->PurgeInput(&stale);  // a port that fails here fails the write or read next
  if (stale.empty()) return;
  // The bytes shown are those of the last chunk of kClearChunk.
  size_t last = stale.size() % kClearChunk;
  if (last == 0) last = kClearChunk;
  log_.Printf("Warn.Gr:{}[{}]\n", stale.size(),
              ToHex(std::span<const uint8_t>(stale).last(std::min(last, stale.size()))));
}

void Tx485Server::TakeBus(bool polling) {
  if (!polling) {
    {
      MutexLock turn(turnMu_);
      ++waitingCmds_;
    }
    lkr.Lock();
    {
      MutexLock turn(turnMu_);
      --waitingCmds_;
    }
    turnCv_.SignalAll();
    return;
  }
  for (;;) {
    {
      MutexLock turn(turnMu_);
      turnCv_.Wait(turn, [this] {
        turnMu_.AssertHeld();
        return waitingCmds_ == 0 && !pollingStopped_;
      });
    }
    lkr.Lock();
    bool command;
    {
      // A command that came while this thread was taking the bus goes first.
      MutexLock turn(turnMu_);
      command = waitingCmds_ > 0;
    }
    // The rest of the write gap is waited out without the bus, so that a
    // command coming meanwhile takes the next write.
    std::chrono::nanoseconds left{0};
    if (!command && lastReq_) left = kWriteGap - (clock_->Mono() - tmLastWrite_);
    if (!command && left <= std::chrono::nanoseconds::zero()) return;
    lkr.Unlock();
    if (!command) clock_->SleepFor(std::min<std::chrono::nanoseconds>(left, kPollSlice));
  }
}

size_t Tx485Server::SendAndRecv(std::span<const uint8_t> req, std::span<uint8_t> res) {
  return SendAndRecv(req, res, ExchangeOpts{});
}

size_t Tx485Server::SendAndRecv(std::span<const uint8_t> req, std::span<uint8_t> res,
                                const ExchangeOpts& opts) {
  std::string name;
  std::string reqHex = ToHex(req);
  std::string resHex;
  std::string failure;  // description of a failed exchange
  std::string echoHex;  // an adapter's echo, when first seen on this port
  size_t got = 0;
  if (opts.skipped) *opts.skipped = false;
  if (opts.surplus) opts.surplus->clear();
  TakeBus(tlsPollingDepth > 0);
  {
    MutexLock lock(lkr, AdoptLock{});
    name = cfg_.name;
    Open();
    if (!sp_) {
      failure = fmt::format("{}--Err[{}]:串口未打开\n", name, reqHex);
    } else {
      if (lastReq_) {
        auto since = clock_->Mono() - tmLastWrite_;
        if (since < kWriteGap) clock_->SleepFor(kWriteGap - since);
      }
      // Whatever came after the last exchange (a late or repeated reply,
      // noise) would be read as this request's reply.
      RecvClear();
      if (opts.sendIf && !(*opts.sendIf)()) {
        if (opts.skipped) *opts.skipped = true;
        return 0;
      }
      tmLastWrite_ = clock_->Mono();
      ErrorRef err = sp_->Write(req.data(), req.size());
      // Even a failed write may have put bytes on the line: pace the next one.
      lastReq_ = Bytes(req.begin(), req.end());
      if (err) {
        failure = fmt::format("{}--Err[{}]:{}\n", name, reqHex, err);
      } else if (!res.empty()) {
        // `raw` holds every byte read. While it matches the start of the
        // request it may be an adapter's echo: read on until it departs from
        // the request (a reply) or holds all of it (an echo, dropped).
        Bytes raw;
        bool decided = req.empty();
        size_t skip = 0;
        for (;;) {
          const size_t want = skip + res.size();
          size_t ask;
          if (!decided && raw.size() >= res.size()) {
            ask = 1;  // a byte at a time until the echo question is settled
          } else if (raw.size() < want) {
            ask = want - raw.size();
          } else if (opts.surplus) {
            ask = 64;  // listening for surplus to the end of the window
          } else {
            break;
          }
          const size_t at = raw.size();
          raw.resize(at + ask);
          size_t n = 0;
          err = sp_->Read(raw.data() + at, ask, &n);
          raw.resize(at + n);
          if (err) {
            failure = fmt::format("{}.ReadErr:{}\n", name, err);
            break;
          }
          debug_.Printf("<-{}:{}\n", n, ToHex(std::span<const uint8_t>(raw).subspan(at, n)));
          if (!decided) {
            const size_t cmp = std::min(raw.size(), req.size());
            if (!std::equal(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(cmp),
                            req.begin())) {
              decided = true;
            } else if (raw.size() >= req.size()) {
              decided = true;
              skip = req.size();
              if (echoLogged_.insert(name).second) echoHex = reqHex;
            }
          }
          if (clock_->Mono() - tmLastWrite_ >= kReplyWindow) break;
        }
        if (failure.empty()) {
          tmLastRead_ = clock_->Mono();
          const size_t avail = raw.size() > skip ? raw.size() - skip : 0;
          got = std::min(avail, res.size());
          std::copy_n(raw.begin() + static_cast<std::ptrdiff_t>(skip), got, res.begin());
          if (opts.surplus && avail > res.size()) {
            opts.surplus->assign(raw.begin() + static_cast<std::ptrdiff_t>(skip + res.size()),
                                 raw.end());
          }
          resHex = ToHex(res.first(got));
        }
      }
    }
    if (!failure.empty()) Close();
  }
  if (!echoHex.empty()) log_.Printf("Warn.Echo:{}[{}]\n", name, echoHex);
  if (!failure.empty()) {
    ++stats.port_error;
    log_.Printf("{}Err:{}\n", opts.logPrefix, failure);
    if (tlsPollingDepth > 0) ++pollingExchanges;
    return 0;
  }
  if (got < res.size()) {
    ++stats.short_reply;
  } else if (!res.empty() && !req.empty() && res[0] != req[0]) {
    ++stats.addr_mismatch;  // every reply begins with the board's address
  } else {
    ++stats.answered;
  }
  log_.Printf("{}{}:{}={}\n", opts.logPrefix, name, reqHex, resHex);
  if (tlsPollingDepth > 0) ++pollingExchanges;
  return got;
}

void Tx485Server::StopPolling() {
  {
    MutexLock turn(turnMu_);
    pollingStopped_ = true;
  }
  // The exchange under way, if any, ends before the bus is free again.
  MutexLock lock(lkr);
}

ErrorRef Tx485Server::TxFc30(uint8_t addr, uint8_t fc1, int32_t mbpl,
                             const std::function<bool()>* sendIf) {
  // The entry of the exchange follows this text on the same line.
  const std::string prefix = fmt::format("TxFc30 GL.{} {:02x} {}Hz...", addr, fc1, mbpl);
  if (mbpl > kMaxSetFreq) mbpl = kMaxSetFreq;
  Bytes req = SetFreqFrame(addr, fc1, mbpl);
  uint8_t res[kOkReplyLen];
  ExchangeOpts opts;
  opts.logPrefix = prefix;
  opts.sendIf = sendIf;
  bool skipped = false;
  opts.skipped = &skipped;
  size_t n = SendAndRecv(req, res, opts);
  if (skipped) return ErrTxResSize;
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
