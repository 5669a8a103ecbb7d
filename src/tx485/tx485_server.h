// The bus master: owns the serial port of the RS-485 line and makes every
// exchange on it. One request and its reply hold the lock `lkr` from start to
// end, and two writes (from any thread) are always at least 250 ms apart.
//
// Lock order: `lkr` may be held while a log is written, never the reverse.
// The communication-log entry of an exchange is written after `lkr` is
// released, so entries of exchanges made by different threads may appear in
// either order; each is one whole line.
//
// Commands go first: an exchange asked for by a command task (HTTP, Redis)
// takes the bus ahead of the polling thread, which lets every waiting command
// through before its own next exchange. Polling marks its thread with
// PollingScope.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "funcs/clock.h"
#include "funcs/decode.h"
#include "funcs/tx_errors.h"
#include "platform/error.h"
#include "funcs/text.h"
#include "platform/mutex.h"
#include "platform/serial_port.h"
#include "tx485/logs.h"
#include "tx485/polled.h"
#include "tx485/read_decoding.h"
#include "tx485/reply_check.h"

namespace torvane {

class IniFile;
class MasterPlant;
class Rtd;
struct Services;

class Tx485Server {
 public:
  // Minimum gap between the starts of two writes.
  static constexpr std::chrono::milliseconds kWriteGap{250};
  // A reply must have ended this long after the write began.
  static constexpr std::chrono::milliseconds kReplyWindow{200};
  // The polling thread waits out the write gap in slices of at most this,
  // without the bus.
  static constexpr std::chrono::milliseconds kPollSlice{5};
  // Stale input is shown in the log in chunks of this size (the last one).
  static constexpr size_t kClearChunk = 80;

  // What an exchange may ask for beyond the request and its reply buffer.
  struct ExchangeOpts {
    // Written in front of the exchange's log entry, on the same line.
    std::string_view logPrefix;
    // Keep listening until the reply window ends, and hand back the bytes that
    // follow a whole reply (a fixed read judges them).
    Bytes* surplus = nullptr;
    // Asked while the bus is held, just before the write: false sends nothing
    // (the exchange returns 0, sets `skipped` and writes no entry).
    const std::function<bool()>* sendIf = nullptr;
    bool* skipped = nullptr;
  };

  // Marks the current thread as the polling thread while it lives: its
  // exchanges wait until no command is waiting for the bus.
  class PollingScope {
   public:
    PollingScope();
    ~PollingScope();
    PollingScope(const PollingScope&) = delete;
    PollingScope& operator=(const PollingScope&) = delete;
  };

  // `cfg` names the port (COMn) with its speed and read timeout (40 ms for
  // the master); exchanges go to the communication log `log` and the debug
  // log `debug`, and are paced by `clock`.
  Tx485Server(SerialConfig cfg, MyFileLog& log, Clock* clock, DebugLog& debug);
  Tx485Server(const Tx485Server&) = delete;
  Tx485Server& operator=(const Tx485Server&) = delete;

  // --- Port handling; the caller holds `lkr` (SendAndRecv does). ---

  // True when a port is open or could be opened by the name in `cfg`.
  // Logs "OpenCom <name> ok" or "<name> Err:OpenCom <error>".
  bool Open() REQUIRES(lkr);
  // Closes and forgets the port, if one is open.
  void Close() REQUIRES(lkr);
  // Discards what is waiting on the line without waiting for more; logs
  // "Warn.Gr:" when anything was there.
  void RecvClear() REQUIRES(lkr);
  // Changes the port name (port scan); the caller holds `lkr`.
  void SetPortName(const std::string& name) REQUIRES(lkr) EXCLUDES(nameMu_);
  // The current port name; safe from any thread.
  std::string PortName() EXCLUDES(nameMu_);

  // --- Exchanges; the caller holds no lock. ---

  // Writes `req` and reads up to res.size() reply bytes within the 200 ms
  // window. Returns the count received; 0 after a failed exchange (the port
  // is then closed and the next exchange opens it again). Input left from
  // earlier is discarded just before the write; an adapter's echo of the
  // request in front of the reply is dropped.
  size_t SendAndRecv(std::span<const uint8_t> req, std::span<uint8_t> res) EXCLUDES(lkr);
  size_t SendAndRecv(std::span<const uint8_t> req, std::span<uint8_t> res,
                     const ExchangeOpts& opts) EXCLUDES(lkr);

  // Set frequency (also start/stop with code 0x37): frequencies above 5000
  // are sent as 5000. Null on an OK reply, else ErrTxResSize / ErrTxResDat.
  // With `sendIf`, the frame goes out only if it still holds when the bus is
  // taken (ErrTxResSize without a frame otherwise).
  ErrorRef TxFc30(uint8_t addr, uint8_t fc1, int32_t mbpl,
                  const std::function<bool()>* sendIf = nullptr);
  // Register read of code 0x50 | fc: the value, or 0 and the transport error.
  std::pair<uint16_t, ErrorRef> TxFc50(uint8_t addr, uint8_t fc, uint8_t subaddr);
  // Register write of code 0x60 | fc; judged like TxFc30.
  ErrorRef TxFc60(uint8_t addr, uint8_t fc, uint8_t subaddr, uint8_t data);

  // Fixed read of code 0x40..0x47 carrying `sdpl`: records the exchange's
  // time and bytes in `rtd` ("l1_f40_rtime", "l1_f40_res"), judges the
  // reply, decodes it by the header `decoding` gives for the block, applies
  // its correction formulas (raw value under "<name>:0") and its
  // thermocouple conversion (corrected value under "<name>:1"), and stores
  // "com" and "comReadTimeout". Fails with ErrTxResSize, ErrTxAddrNotMatch,
  // or the decoder's failure for a header it rejects (an empty one included,
  // and a null `decoding`, which has no header). A reply followed by more
  // bytes in the same exchange is ambiguous and fails with ErrTxResSurplus;
  // one that breaks what its board is held to (tx485/reply_check.h) with
  // ErrTxCrc or ErrTxFc, logged as "Warn.Crc:"/"Warn.Fc:" with the board's
  // count of such replies.
  std::pair<DatMap, ErrorRef> tx_FixRead(uint8_t addr, uint8_t funcode, int32_t sdpl,
                                         const ReadDecoding* decoding, Rtd& rtd);

  // What each board's fixed-read replies were learned to carry, and how many
  // broke what the board is held to; by address.
  struct ReplyFigures {
    uint8_t addr = 0;
    bool carriesCrc = false;
    bool repeatsCode = false;
    uint64_t crcFailures = 0;
    uint64_t fcFailures = 0;
  };
  std::vector<ReplyFigures> ReplyChecks() const EXCLUDES(learnMu_);

  // Port scan over COM1..COM9: the first port on which a board of `list`
  // answers its link check stays open and becomes the port; empty when none.
  std::string checkCom(PolledList list);
  // One cycle: one polling step of every board, in the order of `list`;
  // it ends early when a task between two steps changed the polling list.
  void workOnce(PolledList list);
  // Polling thread only (a task of RunBetweenExchanges): the boards RunLoop
  // polls from now on; no step of a board of the old list follows this
  // task's end.
  void SetPollingList(std::vector<Polled*> list);
  // The polling loop: scans when no port is open (pausing `idle` when no
  // board answers anywhere), otherwise runs cycles back to back. Returns only
  // when `stop` is requested.
  void RunLoop(PolledList list, std::stop_token stop = {},
               std::chrono::nanoseconds idle = std::chrono::seconds(5));
  // True while a port is open; read without the bus lock (the metrics and
  // the alarm task ask it while an exchange holds the bus).
  bool PortOpen() const { return portOpen_.load(std::memory_order_acquire); }
  // Why the line is down, as the operator is told: empty while a port is
  // open and before the first scan ends; after a scan that found no board,
  // "端口被占用", "无权访问端口", "未找到端口" or "无法打开端口" when no port
  // opened (the first that applies), "无控制板应答" when one did; with the
  // error of the port that said so.
  struct LineDown {
    std::string reason;
    std::string detail;
  };
  LineDown LineProblem() const EXCLUDES(problemMu_);
  // Why the last Open failed, as the operator is told ("端口被占用",
  // "无权访问端口", "未找到端口" or "无法打开端口", then the port's error);
  // empty after an Open that worked.
  std::string OpenFailure() const REQUIRES(lkr);

  // Exchanges by result, port scans: figures for the operator.
  struct Stats {
    std::atomic<uint64_t> answered{0};       // the whole reply came (or none was expected)
    std::atomic<uint64_t> short_reply{0};    // fewer bytes than expected, silence included
    std::atomic<uint64_t> addr_mismatch{0};  // a whole reply from another address
    std::atomic<uint64_t> port_error{0};     // no port, or a write/read error
    std::atomic<uint64_t> scans{0};
  } stats;
  // Passes of the polling loop; with the exchanges above, what a watchdog
  // watches: a loop stuck in one exchange or one scan moves none of them.
  std::atomic<uint64_t> loopPasses{0};
  uint64_t Progress() const {
    return loopPasses + stats.answered + stats.short_reply + stats.addr_mismatch +
           stats.port_error + stats.scans;
  }
  // Exchanges of the polling loop's own thread (within a PollingScope),
  // counted once the exchange and its log entry are done.
  std::atomic<uint64_t> pollingExchanges{0};
  // What the service manager's watchdog watches: the polling loop's own
  // passes and exchanges. Commands (HTTP /tx, drive commands) move neither,
  // so a polling loop that stands still is seen whatever else uses the bus.
  uint64_t PollingProgress() const { return loopPasses + pollingExchanges; }

  // At an orderly stop: the polling exchange under way ends, and no other
  // begins (the polling thread waits for good before its next exchange);
  // commands still get the bus.
  void StopPolling() EXCLUDES(lkr, turnMu_);

  // Runs `task` on the polling thread between two exchanges (before a
  // board's polling step, between two ports of a scan, or in the wait after
  // a scan that found no board), so that it may change what the polling
  // thread alone reads. Returns once it has run: true; false when the
  // polling loop did not reach it within `timeout` (the loop is not running,
  // or stopped) — the task then never runs.
  bool RunBetweenExchanges(std::function<void()> task, std::chrono::nanoseconds timeout)
      EXCLUDES(tasksMu_);

  // Held for one whole exchange, and by callers of Open, Close and
  // SetPortName. Taken before the logs' locks and before nameMu_.
  Mutex lkr;

 private:
  // The port's settings; only `cfg_.name` ever changes, under both `lkr` and
  // nameMu_ (so PortName() needs only nameMu_).
  SerialConfig cfg_;
  std::unique_ptr<SerialPort> sp_ GUARDED_BY(lkr);
  // Whether sp_ is set: written with it, under `lkr`, read by anyone.
  std::atomic<bool> portOpen_{false};
  std::optional<Bytes> lastReq_ GUARDED_BY(lkr);  // present once a request was written: pacing on
  Clock::MonoTime tmLastWrite_ GUARDED_BY(lkr){};
  Clock::MonoTime tmLastRead_ GUARDED_BY(lkr){};

  MyFileLog& log_;
  Clock* clock_;
  DebugLog& debug_;
  Mutex nameMu_ ACQUIRED_AFTER(lkr);
  std::string spName_ GUARDED_BY(lkr);  // the name the open port was opened by
  std::set<std::string> echoLogged_ GUARDED_BY(lkr);  // ports whose echo was logged
  // The last failed open: why, and its error text.
  PortProblem openProblem_ GUARDED_BY(lkr) = PortProblem::kNone;
  std::string openError_ GUARDED_BY(lkr);
  mutable Mutex problemMu_ ACQUIRED_AFTER(lkr);
  LineDown lineProblem_ GUARDED_BY(problemMu_);

  // Each board's reply learning (the fixed read's; read by the metrics).
  mutable Mutex learnMu_;
  std::map<uint8_t, ReplyLearner> learners_ GUARDED_BY(learnMu_);

  // The fixed read's judgement of a whole reply from the right address by
  // what its board is held to; logs learning changes and failures.
  ErrorRef JudgeReply(uint8_t addr, uint8_t funcode, std::span<const uint8_t> reply,
                      const ReadDecoding* decoding) EXCLUDES(learnMu_);

  // The list SetPollingList gave, until RunLoop takes it (polling thread only).
  std::optional<std::vector<Polled*>> nextList_;

  // Tasks for the polling thread's next gap between exchanges.
  struct GapTask {
    std::function<void()> fn;
    bool taken = false;  // the polling thread has begun it
    bool done = false;
    bool dropped = false;  // its caller stopped waiting before it began
  };
  Mutex tasksMu_;
  CondVar tasksCv_;
  std::vector<std::shared_ptr<GapTask>> tasks_ GUARDED_BY(tasksMu_);
  std::atomic<bool> tasksWaiting_{false};  // tasks_ is not empty
  // Runs the waiting tasks; polling thread only.
  void RunGapTasks() EXCLUDES(tasksMu_);

  // Commands waiting for the bus; the polling thread waits while any are.
  Mutex turnMu_;
  CondVar turnCv_;
  int waitingCmds_ GUARDED_BY(turnMu_) = 0;
  bool pollingStopped_ GUARDED_BY(turnMu_) = false;
  // Returns with `lkr` held, after every waiting command when `polling`.
  void TakeBus(bool polling) ACQUIRE(lkr) EXCLUDES(turnMu_);
};

// The operator's word for why a port did not open.
const char* OpenProblemText(PortProblem p);

// The one master of the bus, created by master mode before any other task
// starts (with no port name until the start-485 setting is read). Every frame
// of the system passes through wk485->SendAndRecv.
extern std::unique_ptr<Tx485Server> wk485;

// Parses a start-485 value (any case) "COMn:a,b,...", n from 1 to 255: the port name and the
// board addresses (an empty element is 0, above 255 is 255). False when the
// value has another form.
bool ParseStart485(const std::string& text, std::string* port, std::vector<uint8_t>* addrs);

// The start of master mode on the main thread: the mirror's client, the
// start-485 setting (`args`, the option's value, unless `ini` sets one), the
// boilers, the thermocouple table (the last three from `plant`), then the
// polling loop on `services.bus` for ever. A malformed start-485 value ends
// the process with status 1.
[[noreturn]] void StartTx485Server(std::string args, const IniFile& ini, const Services& services,
                                   MasterPlant& plant);

}  // namespace torvane
