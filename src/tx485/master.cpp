// Master mode: the start of the RS-485 master, the port scan and the polling
// loop that runs for the life of the process.
#include <cstdio>

#include <fmt/format.h>
#include <re2/re2.h>

#include "config/ini_file.h"
#include "funcs/frames.h"
#include "funcs/process_exit.h"
#include "tx485/master_plant.h"
#include "tx485/services.h"
#include "tx485/tx485_server.h"

namespace torvane {

Tx485Server::LineDown Tx485Server::LineProblem() const {
  MutexLock lock(problemMu_);
  return lineProblem_;
}

std::string Tx485Server::checkCom(PolledList list) {
  PollingScope polling;
  ++stats.scans;
  // The most telling failure of the scan: a port in use, then one refused,
  // then one missing; any port that opened makes it "no board answered".
  int worst = 0;
  LineDown down;
  const auto note = [&](int rank, const char* reason, const std::string& detail) {
    if (rank <= worst) return;
    worst = rank;
    down = {reason, detail};
  };
  for (int n = 1; n <= 9; ++n) {
    RunGapTasks();
    const std::string name = fmt::format("COM{}", n);
    {
      // Open drops a handle that another task's exchange opened under the
      // previous name, so the probes below go to this port.
      MutexLock lock(lkr);
      SetPortName(name);
      if (!Open()) {
        const int rank = openProblem_ == PortProblem::kInUse          ? 4
                         : openProblem_ == PortProblem::kAccessDenied ? 3
                         : openProblem_ == PortProblem::kNotFound     ? 1
                                                                      : 2;
        note(rank, OpenProblemText(openProblem_), openError_);
        continue;
      }
    }
    note(5, "无控制板应答", name);
    for (Polled* board : list) {
      Bytes req = LinkCheckFrame(board->Addr());
      log_.Println("Check...", name);
      uint8_t res[kOkReplyLen] = {};
      const size_t got = SendAndRecv(req, res);
      if (got == kOkReplyLen && IsLinkCheckOk(board->Addr(), std::span<const uint8_t>(res, got))) {
        MutexLock problem(problemMu_);
        lineProblem_ = {};
        return name;
      }
    }
    MutexLock lock(lkr);
    Close();
  }
  MutexLock lock(lkr);
  Close();
  SetPortName("");
  MutexLock problem(problemMu_);
  lineProblem_ = down;
  return "";
}

void Tx485Server::workOnce(PolledList list) {
  PollingScope polling;
  for (Polled* board : list) {
    RunGapTasks();
    if (nextList_) return;  // the list changed: the loop takes the new one
    debug_.Println("workOnce-gl:", board->Code());
    board->PollStep();
  }
}

void Tx485Server::SetPollingList(std::vector<Polled*> list) {
  nextList_ = std::move(list);
}

void Tx485Server::RunLoop(PolledList given, std::stop_token stop, std::chrono::nanoseconds idle) {
  std::vector<Polled*> current(given.begin(), given.end());
  for (uint64_t pass = 0; !stop.stop_requested(); ++pass) {
    if (nextList_) {
      current = std::move(*nextList_);
      nextList_.reset();
    }
    const PolledList list(current);
    if ((PortOpen() && !PortName().empty()) || !checkCom(list).empty()) {
      debug_.Println("workOnce-cycle:", pass);
      workOnce(list);
    } else {
      // No board answers anywhere: wait, in short slices when a stop can come.
      const auto until = clock_->Mono() + idle;
      while (!stop.stop_requested() && clock_->Mono() < until) {
        RunGapTasks();
        if (nextList_) break;  // new boards: scan for them at once
        clock_->SleepFor(std::min<std::chrono::nanoseconds>(until - clock_->Mono(),
                                                            std::chrono::milliseconds(100)));
      }
    }
    ++loopPasses;
  }
}

bool Tx485Server::RunBetweenExchanges(std::function<void()> task,
                                      std::chrono::nanoseconds timeout) {
  auto t = std::make_shared<GapTask>();
  t->fn = std::move(task);
  MutexLock lock(tasksMu_);
  tasks_.push_back(t);
  tasksWaiting_ = true;
  // Real time, not the service's clock: a test's clock may stand still.
  if (!tasksCv_.WaitFor(lock, timeout, [&]() REQUIRES(tasksMu_) { return t->taken; })) {
    t->dropped = true;
    return false;
  }
  // A task once begun is waited for to its end: it is short.
  tasksCv_.Wait(lock, [&]() REQUIRES(tasksMu_) { return t->done; });
  return true;
}

void Tx485Server::RunGapTasks() {
  if (!tasksWaiting_.load(std::memory_order_acquire)) return;
  std::vector<std::shared_ptr<GapTask>> run;
  {
    MutexLock lock(tasksMu_);
    for (auto& t : tasks_) {
      if (t->dropped) continue;
      t->taken = true;
      run.push_back(t);
    }
    tasks_.clear();
    tasksWaiting_ = false;
    tasksCv_.SignalAll();
  }
  for (auto& t : run) {
    t->fn();
    MutexLock lock(tasksMu_);
    t->done = true;
    tasksCv_.SignalAll();
  }
}

bool ParseStart485(const std::string& text, std::string* port, std::vector<uint8_t>* addrs) {
  static const RE2 re("^(COM\\d+):([0-9,]+)$");
  std::string list;
  if (!RE2::FullMatch(ToUpperAscii(text), re, port, &list) || !IsComPortName(*port)) return false;
  addrs->clear();
  for (const std::string& e : Split(list, ',')) {
    unsigned v = 0;
    for (char c : e) {
      v = v * 10 + static_cast<unsigned>(c - '0');
      if (v > 255) {
        v = 255;
        break;
      }
    }
    addrs->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

void StartTx485Server(std::string args, const IniFile& ini, const Services& services,
                      MasterPlant& plant) {
  plant.ConnectMirror();
  if (ini.HasKey("", "start-485")) {
    args = ini.Get("", "start-485");
    services.debug.Println("ini.start-485=", args);
  }
  services.debug.Println("start-485=", args);

  std::string port;
  std::vector<uint8_t> addrs;
  if (!ParseStart485(args, &port, &addrs)) {
    PrintWithUsage(fmt::format("无效参数:start-485server={}\n", args));
    ExitProcess(1);
  }
  Tx485Server& bus = services.bus;
  {
    MutexLock lock(bus.lkr);
    bus.SetPortName(port);
  }
  const std::vector<Polled*> boards = plant.BuildBoilers(addrs);
  const std::string group = ToUpperAscii(args).substr(ToUpperAscii(args).find(':') + 1);
  services.tx.Printf("启动485主机，连接[{}]与控制板[{}]通信...\n", port, group);
  plant.LoadThermocouples();
  bus.RunLoop(boards);
  ExitProcess(1);  // the loop never ends without a stop request
}

}  // namespace torvane
