// Temporary folders and child processes on POSIX systems.
#include "support/test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace torvane::testing {

// Lowers only the soft limit. The hard limit stays, so the destructor can raise the soft one again
// without extra rights. If either system call fails, active_ is not set here and the destructor
// changes nothing.
FileSizeLimit::FileSizeLimit(long long bytes) {
  rlimit old{};
  if (::getrlimit(RLIMIT_FSIZE, &old) != 0) return;
  rlimit small = old;
  small.rlim_cur = static_cast<rlim_t>(bytes);
  // Past the limit a write fails with EFBIG instead of raising SIGXFSZ.
  old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  if (::setrlimit(RLIMIT_FSIZE, &small) != 0) {
    std::signal(SIGXFSZ, old_handler_);
    return;
  }
  old_limit_ = static_cast<long long>(old.rlim_cur);
  active_ = true;
}

FileSizeLimit::~FileSizeLimit() {
  if (!active_) return;
  rlimit lim{};
  ::getrlimit(RLIMIT_FSIZE, &lim);
  // The limits are read afresh, so only the soft value is replaced.
  lim.rlim_cur = static_cast<rlim_t>(old_limit_);
  ::setrlimit(RLIMIT_FSIZE, &lim);
  // The handler comes back after the limit, so no write can meet the small limit with the old
  // SIGXFSZ action in place.
  std::signal(SIGXFSZ, old_handler_);
}

bool UnderWine() {
  return false;
}

TempDir::TempDir() {
  std::string tmpl = "/tmp/torvane-test-XXXXXX";
  // mkdtemp replaces the X characters inside tmpl, which then holds the real path.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// The status is the child's exit code, or 128 plus the signal number: a child killed by SIGKILL
// gives 128 + 9 = 137. 126 means chdir failed, 127 that execv did.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& opts) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // The copies made by dup2 lack the close-on-exec flag, so they survive execv while the
    // original pipe ends close.
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // A group of its own lets the timeout kill the child's own children too.
    setpgid(0, 0);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    for (const auto& [k, v] : opts.env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    std::string a0 = opts.argv0.empty() ? program : opts.argv0;
    argv.push_back(a0.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // While the parent held a write end, read would never report the end of output.
  close(out_pipe[1]);
  close(err_pipe[1]);

  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      // Covers a child that has not reached setpgid yet, when no such group exists.
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(r));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.status = 128 + WTERMSIG(status);
  }
  return result;
}

}  // namespace torvane::testing
