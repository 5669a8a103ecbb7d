// Master mode: the start of the RS-485 master, the port scan and the polling
// loop that runs for the life of the process.
#include <cstdio>

#include <fmt/format.h>
#include <re2/re2.h>

#include "config/config.h"
#include "funcs/frames.h"
#include "funcs/process_exit.h"
#include "gl/guolu.h"
#include "rdoReader/rdo.h"
#include "tx485/tx485_server.h"
#include "updata/redis_link.h"

namespace torvane {

bool Tx485Server::PortOpen() {
  MutexLock lock(lkr);
  return sp_ != nullptr;
}

std::string Tx485Server::checkCom() {
  return checkCom(glList);
}

std::string Tx485Server::checkCom(const std::vector<std::shared_ptr<GuoLu>>& list) {
  PollingScope polling;
  ++stats.scans;
  for (int n = 1; n <= 9; ++n) {
    const std::string name = fmt::format("COM{}", n);
    {
      // Open drops a handle that another task's exchange opened under the
      // previous name, so the probes below go to this port.
      MutexLock lock(lkr);
      SetPortName(name);
      if (!Open()) continue;
    }
    for (const auto& gl : list) {
      Bytes req = LinkCheckFrame(gl->addr);
      log_.Println("Check...", name);
      uint8_t res[kOkReplyLen] = {};
      const size_t got = SendAndRecv(req, res);
      if (got == kOkReplyLen && IsLinkCheckOk(gl->addr, std::span<const uint8_t>(res, got))) {
        return name;
      }
    }
    MutexLock lock(lkr);
    Close();
  }
  MutexLock lock(lkr);
  Close();
  SetPortName("");
  return "";
}

void Tx485Server::workOnce() {
  workOnce(glList);
}

void Tx485Server::workOnce(const std::vector<std::shared_ptr<GuoLu>>& list) {
  PollingScope polling;
  for (const auto& gl : list) {
    debug_.Println("workOnce-gl:", gl->code);
    gl->DoTx_NextFc40();
    gl->DoTx_NextFc51();
  }
}

void Tx485Server::RunLoop(const std::vector<std::shared_ptr<GuoLu>>& list, std::stop_token stop,
                          std::chrono::nanoseconds idle) {
  for (uint64_t pass = 0; !stop.stop_requested(); ++pass) {
    if ((PortOpen() && !PortName().empty()) || !checkCom(list).empty()) {
      debug_.Println("workOnce-cycle:", pass);
      workOnce(list);
    } else {
      // No board answers anywhere: wait, in short slices when a stop can come.
      const auto until = clock_->Mono() + idle;
      while (!stop.stop_requested() && clock_->Mono() < until) {
        clock_->SleepFor(std::min<std::chrono::nanoseconds>(until - clock_->Mono(),
                                                            std::chrono::milliseconds(100)));
      }
    }
    ++loopPasses;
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

void StartTx485Server(std::string args) {
  ConnectRedis();
  if (ini_file.HasKey("", "start-485")) {
    args = ini_file.Get("", "start-485");
    logDebug.Println("ini.start-485=", args);
  }
  logDebug.Println("start-485=", args);

  std::string port;
  std::vector<uint8_t> addrs;
  if (!ParseStart485(args, &port, &addrs)) {
    PrintWithUsage(fmt::format("无效参数:start-485server={}\n", args));
    ExitProcess(1);
  }
  if (!wk485)
    wk485 = std::make_unique<Tx485Server>(SerialConfig{port, 9600, std::chrono::milliseconds(40)});
  {
    MutexLock lock(wk485->lkr);
    wk485->SetPortName(port);
  }
  for (uint8_t a : addrs) {
    auto gl = std::make_shared<GuoLu>(a);
    gl->Init();
    glList.push_back(std::move(gl));
  }
  MarkGlListReady();
  const std::string group = ToUpperAscii(args).substr(ToUpperAscii(args).find(':') + 1);
  logTx.Printf("启动485主机，连接[{}]与控制板[{}]通信...\n", port, group);
  loadRdoCsv_str(RdoTableText(), rdoVa, logErr, logDebug);
  wk485->RunLoop(glList);
  ExitProcess(1);  // the loop never ends without a stop request
}

}  // namespace torvane
