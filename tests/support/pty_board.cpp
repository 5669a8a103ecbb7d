/*
 * Plays the far end of a serial line for tests and runs the programs that talk to it. A PtyPair
 * moves raw bytes through its master end, a ScriptedBoard thread turns each burst read there into
 * a scripted answer, and a ChildProcess is started, waited for and stopped by its process id. The
 * board borrows its pair by reference, so the pair must outlive it.
 */
#include "support/pty_board.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace torvane::testing {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Cuts pairs at fixed offsets, so separators do not fit: "01A0" gives the bytes 1 and 160.
// std::stoi throws when a pair does not start with a hex digit.
ByteVec FromHex(const std::string& hex) {
  ByteVec out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

PtyPair::PtyPair() {
  char name[256];
  termios tio;
  ::cfmakeraw(&tio);
  // openpty writes through a plain int pointer, which the atomic master_ cannot supply.
  int m = -1;
  if (::openpty(&m, &slave_, name, &tio, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  master_ = m;
  ::fcntl(m, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  ::tcsetattr(slave_, TCSANOW, &tio);
  slave_path_ = name;
}

PtyPair::~PtyPair() {
  CloseMaster();
  if (slave_ >= 0) ::close(slave_);
}

void PtyPair::CloseMaster() {
  // The exchange hands the descriptor to one caller alone, so it is closed once even if the board
  // thread hangs up while another thread closes.
  int m = master_.exchange(-1);
  if (m >= 0) ::close(m);
}

void PtyPair::Write(const ByteVec& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("pty write failed");
    done += static_cast<size_t>(n);
  }
}

ByteVec PtyPair::Read(size_t n, milliseconds timeout) {
  ByteVec out;
  auto deadline = steady_clock::now() + timeout;
  while (out.size() < n) {
    // Recomputed each round, so bytes that trickle in do not extend the deadline.
    auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    uint8_t buf[256];
    // Capped at what is still wanted; further bytes stay queued for the next call.
    ssize_t r = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

ByteVec PtyPair::ReadUntilQuiet(milliseconds quiet, milliseconds limit) {
  ByteVec out;
  auto end = steady_clock::now() + limit;
  while (steady_clock::now() < end) {
    pollfd p{master_, POLLIN, 0};
    // Each chunk restarts the silence wait. The limit is tested between waits only: with 50 and
    // 2000 ms the call may last about 2050 ms.
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    uint8_t buf[256];
    ssize_t r = ::read(master_, buf, sizeof buf);
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

// thread_ is declared last in the class, so all that Run uses is built before it starts.
ScriptedBoard::ScriptedBoard(PtyPair& pty, Script script)
    : pty_(pty), script_(std::move(script)), thread_([this] { Run(); }) {}

ScriptedBoard::~ScriptedBoard() {
  Stop();
}

// Run notices the flag between requests, so the join may wait for a script's delay. A second call
// finds nothing to join.
void ScriptedBoard::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<ScriptedBoard::Request> ScriptedBoard::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void ScriptedBoard::Run() {
  while (!stop_) {
    int fd = pty_.master();
    if (fd < 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) {
      // On a hung-up line poll returns at once, so this pause keeps the loop from spinning.
      if (p.revents & (POLLHUP | POLLERR)) std::this_thread::sleep_for(milliseconds(5));
      continue;
    }
    // One request: the bytes of one burst (the master writes a frame at once).
    ByteVec req;
    SteadyTime at = steady_clock::now();
    for (;;) {
      uint8_t buf[256];
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r <= 0) break;
      req.insert(req.end(), buf, buf + r);
      pollfd more{fd, POLLIN, 0};
      // Silence of 5 ms ends the request; a longer gap inside a frame would split it in two.
      if (::poll(&more, 1, 5) <= 0 || !(more.revents & POLLIN)) break;
    }
    if (req.empty()) continue;
    {
      // Recorded before the script runs, so silent and hang-up actions are logged too. The lock
      // ends here, which lets a script call requests().
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back({req, at});
    }
    Action a = script_(req);
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    if (a.hang_up) {
      pty_.CloseMaster();
      return;
    }
    if (!a.reply.empty()) pty_.Write(a.reply);
  }
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           const std::string& out_path, const std::string& err_path,
                           const std::string& cwd) {
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit skips the exit handlers and buffered output inherited from the parent. Status 126
    // means the setup failed, 127 that execv did.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    // The output files are already open, so their relative paths resolve against the parent's
    // folder, but a relative program path resolves against cwd.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    std::string a0 = program;
    argv.push_back(a0.data());
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  Stop();
}

// A normal exit keeps its code; death by SIGKILL (9) gives 128 + 9 = 137.
static int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int ChildProcess::Wait(milliseconds timeout) {
  if (pid_ < 0) return status_;
  auto deadline = steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Once reaped, the id may be reused by the system, so it is forgotten and later calls return
      // the stored status.
      pid_ = -1;
      status_ = DecodeStatus(status);
      return status_;
    }
    if (steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

int ChildProcess::Stop() {
  if (pid_ < 0) return status_;
  ::kill(pid_, SIGTERM);
  if (Wait(milliseconds(2000)) >= 0) return status_;
  ::kill(pid_, SIGKILL);
  Wait(milliseconds(5000));
  return status_;
}

bool WaitFor(const std::function<bool()>& cond, milliseconds timeout) {
  auto deadline = steady_clock::now() + timeout;
  // The condition is tested before the deadline, so it is tried at least once even with a zero
  // timeout.
  while (!cond()) {
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

}  // namespace torvane::testing
