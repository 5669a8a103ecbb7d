// A whole boiler room for end-to-end tests: a real redis-server, a socat pty
// pair as the RS-485 line, the real simulator on one end and the real master
// on the other, serving HTTP on a free loopback port. Every COM port of both
// points into the plant's own folder; everything is stopped by its own id.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/pty_board.h"
#include "support/redis_server.h"
#include "support/test_util.h"

namespace torvane::testing {

class MasterPlant {
 public:
  // `ini`: the master's torvane.ini text; empty for the demo's. The demo's
  // formular.ini is used unless `formular` is given.
  // `masterEnv` joins the master's environment (a preloaded fake clock).
  // `simFaults`: the simulator's -kzb-faults value (empty: none); `simExtra`
  // more of its options (such as --kzb-crc).
  explicit MasterPlant(const std::string& ini = "", const std::string& formular = "",
                       const std::map<std::string, std::string>& masterEnv = {},
                       const std::string& simFaults = "",
                       const std::vector<std::string>& simExtra = {});
  ~MasterPlant();

  // Waits until HTTP answers and the table holds every key of `keys`
  // (such as the boilers' state words, which drive starts need).
  bool WaitReady(const std::vector<std::string>& keys,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

  // Stops the master by its process id and starts it again on the same
  // folder, line and Redis; its output goes to `out` from then on.
  void RestartMaster(const std::string& out = "master.out");

  // Pulls the RS-485 adapter and plugs it back: the pty pair is replaced by
  // a new one under the same links, so both ends see a hang-up and must open
  // their ports again. `between` runs while the line is gone.
  void ReplugLine(const std::function<void()>& between = {});

  // Stops the simulator by its process id: the boards fall silent, the line
  // stays.
  void StopSimulator() { sim_.reset(); }

  // The master process, to signal it or wait for its end.
  ChildProcess& master() { return *master_; }

  int http_port() const { return http_port_; }
  RedisServer& redis() { return redis_; }
  const TempDir& dir() const { return dir_; }

  std::string MasterOut() const { return ReadFileText(dir_.File("master.out")); }
  std::string SimOut() const { return ReadFileText(dir_.File("sim.out")); }
  std::string TxLog() const { return ReadFileText(dir_.File("logs/tx.log")); }
  std::string PlCsv() const { return ReadFileText(dir_.File("data/pl.csv")); }
  // The drive-control log's lines without their time stamps.
  std::vector<std::string> PlRecords() const;
  // What the master and the simulator wrote, for failure messages.
  std::string Diagnostics() const;

  HttpReply Get(const std::string& target, const std::string& local_ip = "",
                const std::string& host = "127.0.0.1") const {
    return HttpRequestOnce(http_port_, "GET", target, "", "", local_ip, host);
  }
  // A form POST; `head_extra`: further header lines, each ending in "\r\n".
  HttpReply Post(const std::string& target, const std::string& form,
                 const std::string& local_ip = "", const std::string& head_extra = "") const {
    return HttpRequestOnce(http_port_, "POST", target,
                           "Content-Type: application/x-www-form-urlencoded\r\n" + head_extra, form,
                           local_ip);
  }

 private:
  TempDir dir_;
  RedisServer redis_;
  int http_port_ = 0;
  std::map<std::string, std::string> master_env_;
  void StartLine();
  std::unique_ptr<ChildProcess> socat_;
  std::unique_ptr<ChildProcess> sim_;
  std::unique_ptr<ChildProcess> master_;
};

// A sample of the plant's /gl/metrics, all its labels summed; -1 when absent.
double Metric(const MasterPlant& plant, const std::string& name);

}  // namespace torvane::testing
