// The Modbus TCP face: the real-time table as registers and bits for a
// plant's SCADA, by the register map of modbus_map.h, on libmodbus.
//
// One thread serves every connection: it waits on the listening socket and
// the clients together, reads what each sent without waiting, splits it
// into requests (MBAP framing) and answers each from the register image,
// which it fills from the table, the boilers' quality and the drives at most
// every 100 ms (the table's lock is held for one key at a time, never across
// network I/O). A write (coils, holding registers) goes to a second thread,
// which carries it out through the same command path as HTTP, Redis and MQTT
// (DealCtrl, with its checks, pl.csv record and event line "modbus <address>")
// and answers it; the client's next request waits for that answer, the
// other clients do not.
//
// A connection is closed when it sends nothing for [modbus] idleTimeout
// seconds, when its bytes cannot be a request (a protocol other than 0, a
// length outside 2…254), or when it does not take its replies. With
// maxClients connections open, a new one closes the one idle longest.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "funcs/log_writers.h"
#include "modbus/modbus_map.h"
#include "platform/mutex.h"
#include "tx485/services.h"
#include "updata/remote_cmd.h"

typedef struct _modbus modbus_t;
typedef struct _modbus_mapping_t modbus_mapping_t;

namespace torvane {

// The requests a client's bytes hold, split by their MBAP headers.
class MbapFramer {
 public:
  enum class Result { kNeedMore, kFrame, kBroken };
  void Feed(const uint8_t* data, size_t len);
  // The next whole request (header and PDU) into `adu`; kBroken: the bytes
  // cannot be Modbus TCP (protocol identifier not 0, length outside 2…254).
  Result Next(std::vector<uint8_t>& adu);
  size_t Buffered() const { return buf_.size(); }

 private:
  std::vector<uint8_t> buf_;
};

class ModbusFace {
 public:
  ModbusFace(ModbusSettings settings, const Services& services, const CtrlTargets& targets,
             ModbusMapStore& map, WriteFn console);
  ~ModbusFace();
  ModbusFace(const ModbusFace&) = delete;
  ModbusFace& operator=(const ModbusFace&) = delete;

  // Binds the listen address; empty when it listens, else why not (for an
  // operator).
  std::string Listen();
  // Serves on threads of its own until Stop (after a successful Listen).
  void Start();
  void Stop();

  // How a request was dealt with.
  enum class Verdict { kReplied, kQueued, kClose };
  // Answers one whole request `adu` of the client at `peer` on `sock`
  // (through `ctx`, whose socket it sets); a write is queued for the
  // command thread, which answers it (kQueued; `conn` names the connection
  // to it). Server thread only (or a test's or fuzz target's single thread).
  Verdict Handle(modbus_t* ctx, std::uintptr_t sock, const std::vector<uint8_t>& adu,
                 const std::string& peer, uint64_t conn);
  // Carries out a queued write and answers it; the command thread (or a
  // test's) only.
  void RunWrite(modbus_t* ctx, std::uintptr_t sock, const std::vector<uint8_t>& adu,
                const std::string& peer);

  // "torvane_modbus_…" lines for /gl/metrics.
  std::string MetricsText() const;
  // {"configured":true,"listening":true,"listen":"0.0.0.0:502","clients":2,
  //  "failure":""} for /gl/links.
  std::string LinkJson() const;
  size_t Clients() const { return clients_.load(); }

 private:
  struct Conn {
    uint64_t id = 0;
    std::uintptr_t sock = 0;
    std::string peer;
    MbapFramer framer;
    std::chrono::steady_clock::time_point last;
    bool busy = false;  // a write of it is with the command thread
  };
  struct Job {
    uint64_t conn = 0;
    std::uintptr_t sock = 0;
    std::vector<uint8_t> adu;
    std::string peer;
  };

  void Serve();
  void Commands();
  void Accept(std::vector<std::unique_ptr<Conn>>& conns);
  // Reads what `c` sent and answers each whole request; false: close it.
  bool ReadFrom(Conn& c);
  // Answers the whole requests `c` has sent so far (until a write waits).
  bool Answer(Conn& c);
  void CloseConn(std::vector<std::unique_ptr<Conn>>& conns, size_t i, const char* why);
  // Fills the image from the table when it is older than 100 ms.
  void Refresh();
  // Exception `code` to the request (counted).
  void Exception(modbus_t* ctx, const std::vector<uint8_t>& adu, int code);
  // A write request's verdict before it is carried out: 0 to carry it out,
  // else the exception code.
  int CheckWrite(const std::vector<uint8_t>& adu, const std::string& peer) const;

  const ModbusSettings settings_;
  const Services& services_;
  const CtrlTargets& targets_;
  ModbusMapStore& map_;
  WriteFn console_;

  modbus_t* ctx_ = nullptr;         // the server thread's
  modbus_t* cmdCtx_ = nullptr;      // the command thread's
  modbus_mapping_t* image_ = nullptr;    // what reads answer from (server thread)
  modbus_mapping_t* scratch_ = nullptr;  // what write replies are built in (command thread)
  int listenSock_ = -1;
  std::chrono::steady_clock::time_point imageAt_{};
  std::shared_ptr<const ModbusMap> imageMap_;

  std::atomic<bool> stop_{false};        // no more writes are taken
  std::atomic<bool> serverStop_{false};  // the connections close
  std::thread server_, commands_;
  uint64_t nextConn_ = 1;

  Mutex jobsMu_;
  CondVar jobsCv_;
  std::deque<Job> jobs_ GUARDED_BY(jobsMu_);
  std::vector<uint64_t> done_ GUARDED_BY(jobsMu_);  // connections whose write was answered

  // Figures.
  std::atomic<bool> listening_{false};
  mutable Mutex failureMu_;
  std::string failure_ GUARDED_BY(failureMu_);
  std::atomic<size_t> clients_{0};
  std::array<std::atomic<uint64_t>, 256> requests_{};    // by function code
  std::array<std::atomic<uint64_t>, 16> exceptions_{};   // by exception code
  std::atomic<uint64_t> accepted_{0}, idleClosed_{0}, brokenClosed_{0}, evicted_{0};
  std::atomic<uint64_t> writesDone_{0}, writesRefused_{0};
};

}  // namespace torvane
