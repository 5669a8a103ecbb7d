/*
 * Forks a child that performs a writer's sequence while a hook in the file layer counts its steps
 * and brings trouble at step k, then lets the parent judge the files left behind. Parent and child
 * share no memory after the fork: what the child did comes back only through a log of short "key
 * value" lines, which the parent parses once the child has exited. k grows by one per run, each in
 * a fresh folder, until a run logs no struck step, which means the sequence was shorter than k.
 */
#include "support/crash_harness.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "support/test_util.h"

namespace torvane::testing {

namespace {

// The child's state; one run per process.
struct ChildState {
  int k = 0;
  Trouble trouble = Trouble::kKill;
  std::atomic<int> step{0};
  std::atomic<int> failures{0};
  int logFd = -1;
  int phaseErr = 0;
  std::string phaseEnd;
  int readOnlyLeft = 0;
};
// Set only in the forked child, before the hook is installed; Hook, FailSteps and Failures
// dereference it unchecked, so they must not be called in the parent.
ChildState* child = nullptr;

constexpr int kReadOnlySteps = 8;  // how long a read-only spell lasts
constexpr int kKilled = 42;

// One unbuffered write per line, so the line has left the process before a following _Exit; it
// calls ::write directly and is not counted as a step.
void WriteLog(int fd, const std::string& line) {
  const std::string l = line + "\n";
  (void)!::write(fd, l.data(), l.size());
}

std::string StepText(const platform::FileStep& s) {
  std::string where;
  if (s.path) {
    where = std::filesystem::path(*s.path).filename().string();
  } else if (s.fd >= 0) {
    char link[64], target[4096];
    // A step with only a descriptor gets its file name from the /proc link; readlink adds no
    // terminator, so the length comes from n.
    snprintf(link, sizeof link, "/proc/self/fd/%d", s.fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n > 0) where = std::filesystem::path(std::string(target, static_cast<size_t>(n))).filename().string();
  }
  return std::string(s.name) + " " + where;
}

// Returns 0 to let the step go ahead, or the errno value it is to fail with.
int Hook(const platform::FileStep& s) {
  ChildState& c = *child;
  const int at = c.step++;
  if (at == c.k) {
    // Logged before the trouble strikes, since the kill case never returns.
    WriteLog(c.logFd, "s " + StepText(s));
    switch (c.trouble) {
      case Trouble::kKill:
        if (std::string_view(s.name) == "write" && s.size > 1) {
          // Cut short as a kill in mid-write leaves it: the first line of
          // several, or half of one.
          const std::string_view d(static_cast<const char*>(s.data), s.size);
          const size_t nl = d.find('\n');
          // "a\nb\n" (4 bytes) is cut to 2, its first line; "abcd\n" has nothing after its
          // newline, so 5 / 2 = 2 bytes go out.
          const size_t part = nl != std::string_view::npos && nl + 1 < d.size() ? nl + 1 : d.size() / 2;
          (void)!::write(s.fd, d.data(), part);
        }
        std::_Exit(kKilled);
      case Trouble::kFull:
        ++c.failures;
        return ENOSPC;
      case Trouble::kReadOnly:
        c.readOnlyLeft = kReadOnlySteps;
        // Falls to the countdown below, which fails this step too: with k = 5, steps 5 to 12 fail.
        break;
    }
  }
  if (c.readOnlyLeft > 0) {
    --c.readOnlyLeft;
    ++c.failures;
    return EROFS;
  }
  // An empty phaseEnd matches every step; otherwise a step without a path never matches, even if
  // its descriptor belongs to that file.
  if (c.phaseErr != 0 && (c.phaseEnd.empty() || (s.path && s.path->size() >= c.phaseEnd.size() &&
                                                  s.path->compare(s.path->size() - c.phaseEnd.size(),
                                                                  c.phaseEnd.size(), c.phaseEnd) == 0))) {
    ++c.failures;
    return c.phaseErr;
  }
  return 0;
}

CrashLog ReadLog(const std::string& path) {
  CrashLog log;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Split at the first space only, so a value such as "write pl.csv" stays whole.
    const size_t sp = line.find(' ');
    const std::string key = line.substr(0, sp);
    const std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (key == "a") {
      log.attempted.push_back(std::stoi(value));
    } else if (key == "k") {
      log.acked.insert(std::stoi(value));
    } else if (key == "g") {
      log.gone.insert(std::stoi(value));
    } else if (key == "s") {
      log.step = value;
    } else if (key == "steps") {
      log.steps = std::stoi(value);
    } else if (key == "end") {
      log.finished = true;
    } else {
      log.notes.emplace(key, value);
    }
  }
  return log;
}

const char* TroubleName(Trouble t) {
  switch (t) {
    case Trouble::kKill:
      return "kill";
    case Trouble::kFull:
      return "disk full";
    case Trouble::kReadOnly:
      return "read-only";
  }
  return "?";
}

}  // namespace

void CrashRun::Note(const std::string& key, const std::string& value) {
  WriteLog(logFd_, key + " " + value);
}

void CrashRun::FailSteps(int err, const std::string& pathEnd) {
  child->phaseErr = err;
  child->phaseEnd = pathEnd;
}

int CrashRun::Failures() const { return child->failures.load(); }

void RunAtEveryStep(const CrashCase& c, Trouble trouble) {
  int steps = 0;
  for (int k = 0;; ++k) {
    SCOPED_TRACE(c.name + ": " + TroubleName(trouble) + " at step " + std::to_string(k));
    TempDir tmp;
    const std::string dir = tmp.File("data");
    // Beside the data folder, not in it, so that the case's reader doesn't come across the log.
    const std::string logPath = tmp.File("run.log");
    std::filesystem::create_directory(dir);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int lf = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      static ChildState state;
      state.k = k;
      state.trouble = trouble;
      state.logFd = lf;
      child = &state;
      CrashRun run(dir, lf);
      platform::SetFileStepHook(&Hook);
      c.run(run);
      platform::SetFileStepHook(nullptr);
      WriteLog(lf, "steps " + std::to_string(state.step.load()));
      WriteLog(lf, "end");
      // Leaves without returning into the test framework copied by the fork, and without running
      // the parent's TempDir cleanup in the child.
      std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the writer died of signal " << WTERMSIG(status);
    const CrashLog log = ReadLog(logPath);
    if (log.step.empty()) {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "the writer gave up (its own exit code)";
      steps = log.steps;
      break;  // k is past the last step
    }
    SCOPED_TRACE("the step: " + log.step);
    if (trouble == Trouble::kKill) {
      ASSERT_EQ(WEXITSTATUS(status), kKilled);
    } else {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "the writer gave up (its own exit code)";
      ASSERT_TRUE(log.finished);
    }

    const std::vector<int> found = c.reload(dir);
    std::map<int, size_t> order;
    // emplace keeps the first position of an id attempted more than once.
    for (size_t i = 0; i < log.attempted.size(); ++i) order.emplace(log.attempted[i], i);
    std::set<int> seen;
    long last = -1;
    for (int id : found) {
      EXPECT_TRUE(seen.insert(id).second) << "record " << id << " is there twice";
      auto o = order.find(id);
      if (o == order.end()) {
        ADD_FAILURE() << "record " << id << " was never written";
        continue;
      }
      if (c.ordered) {
        EXPECT_GT(static_cast<long>(o->second), last) << "record " << id << " is out of order";
        last = static_cast<long>(o->second);
      }
    }
    if (c.latestOnly) {
      EXPECT_LE(found.size(), 1u);
      if (!log.acked.empty()) {
        // The highest id counts as the newest version, so a latestOnly case must number its
        // versions upwards.
        const int newest = *std::max_element(log.acked.begin(), log.acked.end());
        ASSERT_EQ(found.size(), 1u) << "the file is gone";
        EXPECT_GE(order[found[0]], order[newest]) << "version " << found[0] << " is older than "
                                                   << newest << ", acknowledged";
      }
    } else {
      for (int id : log.acked) {
        EXPECT_TRUE(seen.contains(id) || log.gone.contains(id))
            << "acknowledged record " << id << " is lost";
      }
      // A kill is left out because records held only in memory die with the process.
      if (c.keepsFailures && trouble != Trouble::kKill) {
        for (int id : log.attempted) {
          EXPECT_TRUE(seen.contains(id) || log.gone.contains(id)) << "record " << id << " is lost";
        }
      }
    }
    if (c.check) c.check(dir, log);
    // Later steps would mostly repeat the same failure.
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GE(steps, c.minSteps) << c.name << ": the sequence is shorter than it is meant to be";
}

}  // namespace torvane::testing
