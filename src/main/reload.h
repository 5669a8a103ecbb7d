// Reading the configuration again while master mode runs: asked for by the
// system (platform::OnReloadRequest: systemctl reload, the Windows service's
// control) or by POST /gl/reload.
//
// Both INI files are read and put through every check of -check; with any
// problem the running configuration stays and the reply says why. Otherwise
// what can change live does, and the rest is named as taking effect at the
// next start:
//  - [formular]: every formula;
//  - [labels]: labels, units, scales and alarm limits;
//  - [kzb:<addr>] of a polled board: its headers res40..res47, rdoDats,
//    replyCheck and drives (bpqFc). A drive whose definition stays keeps its
//    state; boards whose sections did not change are not touched at all
//    (values, fault counts, pending set frequencies, energy);
//  - the boards of start-485 (its port stays): a board added is built and
//    polled from the next step on, a board removed is polled no more, its
//    readings show as disconnected and its energy is saved a last time;
//    unless the snapshot file's name would change with them (gl12/gl45),
//    which peers read: that takes a restart;
//  - the Modbus register map follows the boards and labels; every address
//    that moves is named;
//  - everything else (start-485's port, [common], [serial], [http], [redis],
//    [mqtt], [weather] ...) at the next start.
// The boards' definitions and the formulas are read by the polling thread
// alone; they are put in place on it, between two exchanges.
//
// Each reload, applied or refused, is one record of the event log (event
// "reload", with its source), one console line, and on refusal the error log.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/ini_file.h"
#include "config/labels.h"
#include "funcs/log_writers.h"
#include "gl/guolu.h"
#include "main/check.h"
#include "platform/mutex.h"
#include "tx485/services.h"
#include "updata/event_log.h"

namespace torvane {

struct ReloadResult {
  enum class Outcome {
    kApplied,   // the new configuration is in use (maybe nothing changed)
    kRefused,   // it has problems: the running one stays
    kNotReady,  // the service is still starting, or polling did not take it
  };
  Outcome outcome = Outcome::kRefused;
  std::vector<CheckProblem> problems;    // why it was refused
  std::vector<std::string> applied;      // "[kzb:1] res41", "[formular] l1_yl"
  std::vector<std::string> atRestart;    // "[http] listen", "start-485"
  std::string failure;                   // kNotReady: why

  // The reply's text: a first line saying what came of it, then one line per
  // problem, change and key for the next start.
  std::string Text() const;
  // {"outcome":"applied|refused|not-ready","applied":[...],"atRestart":[...],
  //  "problems":[{"file":..,"section":..,"key":..,"text":..}],"failure":".."}
  std::string Json() const;
  // The HTTP status of the reply: 200, 422 (refused), 503 (not ready).
  int HttpStatus() const;
};

// What a reload works on: master mode's instances.
struct ReloadTargets {
  const Services& services;
  GlRoster& boilers;     // the polled boards (complete before the first reload)
  Formulars& formulas;   // read by the polling thread
  LabelStore& labels;
  EventLog* events = nullptr;  // null: no records
  WriteFn console;             // one line per reload
  std::string start485;        // the option's value (a top-level key replaces it)
  // Builds and initialises a boiler of address `addr` by `ini` (its energy
  // saver started), as the start does; empty: a change of the boards polled
  // takes a restart.
  std::function<std::shared_ptr<GuoLu>(uint8_t addr, const IniFile& ini)> makeBoiler{};
  // Applies the [http] keys of logins that change live (kLiveLoginKeys);
  // empty: they change at the next start.
  std::function<void(const IniFile& ini)> loginSettings{};
  // Run after a reload is applied (the boards, formulas and labels in
  // place): what else it changed, a line each (the Modbus map's moved
  // addresses); empty: nothing.
  std::function<std::vector<std::string>()> afterApply{};
};

// The [http] keys a reload applies at once (lower case); the other [http]
// keys take effect at the next start.
inline const char* const kLiveLoginKeys[] = {"readwithoutlogin", "sessionidleminutes",
                                             "loginmaxfailures", "loginlockminutes"};

class ConfigReloader {
 public:
  // `running` is the configuration in use (as loaded at start).
  ConfigReloader(ReloadTargets targets, IniFile running)
      : t_(std::move(targets)), atStart_(running), running_(std::move(running)) {}
  ConfigReloader(const ConfigReloader&) = delete;
  ConfigReloader& operator=(const ConfigReloader&) = delete;

  // Reads the files in the working folder and applies them; `source` names
  // who asked (the platform's name for the system's request, an HTTP
  // client's address). One reload at
  // a time; a second caller waits for the first.
  ReloadResult Reload(const std::string& source) EXCLUDES(mu_);

  // How long the polling thread may take to reach its next gap between
  // exchanges (a port scan of nine ports included).
  static constexpr std::chrono::seconds kPollingWait{20};

 private:
  ReloadResult Apply(const IniFile& next) REQUIRES(mu_);
  void Record(const std::string& source, const ReloadResult& r);

  // start-485 as `ini` sets it (its top-level key, else the option).
  std::string Start485Of(const IniFile& ini) const;

  ReloadTargets t_;
  // The configuration of the start: what the keys that apply only at start
  // still have (they are named until a restart).
  const IniFile atStart_;
  Mutex mu_;
  // What the keys that apply live have now.
  IniFile running_ GUARDED_BY(mu_);
  // The configurations boards added by a reload were built from (their
  // context refers to it) and the boards removed (their polling step may
  // still run when the change is made): kept for the life of the process.
  std::vector<std::unique_ptr<IniFile>> kept_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<GuoLu>> retired_ GUARDED_BY(mu_);
};

}  // namespace torvane
