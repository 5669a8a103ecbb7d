// Serial-line fixtures over pseudo-terminal pairs: the slave path stands in
// for a COM port, the master end is the other side of the cable (a scripted
// board, or the test talking to the real simulator binary).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace torvane::testing {

using ByteVec = std::vector<uint8_t>;
using SteadyTime = std::chrono::steady_clock::time_point;

ByteVec FromHex(const std::string& hex);

// An openpty pair in raw mode. The test keeps a slave descriptor open of its
// own, so the master end never reads EIO while the port under test is
// closed and reopened; closing the master hangs the line up.
class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& slave_path() const { return slave_path_; }
  int master() const { return master_; }
  // Hangs the line up (the port side sees POLLHUP / EIO).
  void CloseMaster();

  void Write(const ByteVec& bytes);
  void Write(const std::string& hex) { Write(FromHex(hex)); }
  // Reads until `n` bytes came or `timeout` passed.
  ByteVec Read(size_t n, std::chrono::milliseconds timeout);
  // Everything that arrives within `quiet` of silence (up to `limit` total).
  ByteVec ReadUntilQuiet(std::chrono::milliseconds quiet,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

 private:
  std::atomic<int> master_{-1};
  int slave_ = -1;
  std::string slave_path_;
};

// A control board played by a thread on the master end of a pty pair. Each
// request (the bytes of one write burst) goes to the script, which says what
// to answer.
class ScriptedBoard {
 public:
  struct Action {
    ByteVec reply;                       // empty: stay silent
    std::chrono::milliseconds delay{0};  // before the reply
    bool hang_up = false;                // close the master instead of answering
  };
  using Script = std::function<Action(const ByteVec& request)>;
  struct Request {
    ByteVec bytes;
    SteadyTime at;
  };

  ScriptedBoard(PtyPair& pty, Script script);
  ~ScriptedBoard();
  void Stop();
  std::vector<Request> requests();

 private:
  void Run();

  PtyPair& pty_;
  Script script_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// A running torvane process (such as the simulator) with its standard output
// and error collected into files; stopped by its own process id.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::string& out_path,
               const std::string& err_path, const std::string& cwd = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends SIGTERM (then SIGKILL) to this process and reaps it; the exit
  // status, 128+signal when killed.
  int Stop();
  // Waits for the process to end by itself; -1 when it is still running after `timeout`.
  int Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Polls `cond` every 10 ms until it holds or `timeout` passes.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

}  // namespace torvane::testing
