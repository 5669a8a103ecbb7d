// Crash and full-disk tests of the files the service writes, at every step.
//
// A case is a writer's realistic sequence (appends, an orderly stop, a
// restart, a month change, a full disk, a read-only file or folder) run in a
// child process, and the reader the service uses at start, run in the
// parent. The harness runs the sequence once per step k of the file layer
// (platform::SetFileStepHook: every create, write, truncate, sync, rename
// and folder sync) and makes step k:
//  - kKill: end the child there as kill -9 would (a write is cut short
//    first: only its first line, or half of it, reaches the file);
//  - kFull: fail with ENOSPC (that step only);
//  - kReadOnly: fail with EROFS, and the next steps too for a while.
// The sequence goes on after a failed step and ends with an orderly stop.
//
// The child says what it did through CrashRun: each record handed to the
// writer (Attempt), each one the writer reported done (Ack) and free notes;
// they go to a log file at once, so that a kill loses none of them. The
// parent reopens the files with the case's reader and checks the records it
// finds (ids): none twice, in order, none that was never attempted, every
// acknowledged one there; and, for writers that keep what they could not
// write (held records, side files), after a fault that was not a kill every
// attempted one there. A case's own check looks at anything else (totals).
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace torvane::testing {

enum class Trouble { kKill, kFull, kReadOnly };

// What the child of one run did, as the parent reads it back.
struct CrashLog {
  std::vector<int> attempted;  // in order
  std::set<int> acked;
  std::set<int> gone;
  std::multimap<std::string, std::string> notes;
  std::string step;  // the step the trouble came at ("write pl.csv"), empty: none
  int steps = 0;     // steps of the whole sequence (known when it ran to its end)
  bool finished = false;
};

// The child's side.
class CrashRun {
 public:
  explicit CrashRun(std::string dir, int logFd) : dir_(std::move(dir)), logFd_(logFd) {}
  // The folder the writer's files go into.
  const std::string& dir() const { return dir_; }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }

  void Attempt(int id) { Note("a", std::to_string(id)); }
  void Ack(int id) { Note("k", std::to_string(id)); }
  // Record `id` may be missing from now on, rightly: delivered and removed
  // (a queue), cut off by a trim, or reported lost (written out at a stop
  // that could write no file).
  void Gone(int id) { Note("g", std::to_string(id)); }
  void Note(const std::string& key, const std::string& value);

  // A phase of the sequence in which steps fail with `err` (0 ends it): all
  // of them, or only those on a path ending with `pathEnd` (a file that
  // cannot be opened for writing; its side file can).
  void FailSteps(int err, const std::string& pathEnd = "");
  // How many steps failed so far (by a phase or by the trouble): writers
  // that report nothing are seen to have written when this did not move.
  int Failures() const;

 private:
  std::string dir_;
  int logFd_;
};

struct CrashCase {
  std::string name;
  // The sequence, in the child.
  std::function<void(CrashRun&)> run;
  // The ids of the records found, in file order, by the reader the service
  // uses at start (it may merge side files, as the service does).
  std::function<std::vector<int>(const std::string& dir)> reload;
  // More checks of the reopened files; optional.
  std::function<void(const std::string& dir, const CrashLog&)> check;
  // Whether the writer keeps records it could not write (held in memory,
  // side files at a stop): after a full disk or a read-only spell, every
  // attempted record must be found, not only the acknowledged ones.
  bool keepsFailures = false;
  // Records are found in the order attempted.
  bool ordered = true;
  // A file written whole: the reader finds one version (its id), which must
  // be the newest acknowledged one or a later attempt.
  bool latestOnly = false;
  // The sequence has at least this many steps (it reaches what it means to).
  int minSteps = 10;
};

// Runs `c` with `trouble` at each step in turn, until a run passes its last
// step; stops at the first run that fails a check.
void RunAtEveryStep(const CrashCase& c, Trouble trouble);

}  // namespace torvane::testing
