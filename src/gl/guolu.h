// Boilers and drives: one GuoLu per control board on the bus, in the order of
// the addresses of the start-485 setting, each running up to eight drives
// (Bpq). A boiler's definition comes from its section [kzb:<addr>] of the
// configuration: decoding headers res40..res47, thermocouple names rdoDats
// and the drive list bpqFc.
//
// Threads: the definitions are filled by Init before polling starts; a reload
// of the configuration replaces them on the polling thread, between two
// exchanges (ApplyDefs). The polling thread reads them without a lock; other
// tasks reach the drive list and the header texts only through the lookups,
// which hold defsMu_ (the one writer holds it too). The drive fields that both
// the polling thread and command tasks write are atomics; the start/stop
// times, the pending set frequencies and the energy pair each have their own
// lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config/ini_file.h"
#include "funcs/clock.h"
#include "funcs/decode.h"
#include "platform/error.h"
#include "platform/mutex.h"
#include "tx485/logs.h"
#include "tx485/mirror.h"
#include "tx485/polled.h"
#include "tx485/read_decoding.h"
#include "tx485/rtd.h"
#include "tx485/services.h"

namespace torvane {

class Tx485Server;

// What a named reading shows while its board does not answer (or after a
// reload took it off the line or out of the headers).
inline constexpr std::string_view kReadingDisconnected = "-X-";

// The upper limit frequency a drive is held to while its board's is not
// known: 50.00 Hz in the boards' 0.01 Hz ([kzb:N] sxplDefault).
inline constexpr int32_t kDefaultSxpl = 5000;

// How far a named reading can be trusted now: read within the boiler's
// StaleAfter() (good), read longer ago (stale), never read since the start
// (unread), or its board not answering (lost). In this order, worst last.
enum class ReadingQuality { kGood, kStale, kUnread, kLost };
// "good", "stale", "unread", "lost".
const char* QualityName(ReadingQuality q);

// One named reading of a boiler as its quality stands now.
struct ReadingState {
  std::string name;
  // The block 0x40 + block whose answer supplies it; -1 for the readings
  // computed from others (output power and energy).
  int block = -1;
  // Wall time of the read it comes from; zero: never read.
  Clock::WallTime::rep readAt = 0;
  std::optional<double> age;  // seconds since readAt
  ReadingQuality quality = ReadingQuality::kUnread;
};

// One variable-frequency drive of a boiler.
struct Bpq {
  int32_t id = 0;     // position in bpqFc, from 0; selects the start/stop bit
  std::string sbdm;   // drive code
  uint8_t fc40 = 0;   // fixed-read code whose request carries sdpl; 0: none
  uint8_t fc30 = 0;   // set-frequency function code; 0: none
  bool fc56 = false;  // has a limit register
  std::optional<std::array<uint8_t, 2>> fc56Sxpl;  // upper limit: selector, sub-address
  std::optional<std::array<uint8_t, 2>> fc56Xxpl;  // lower limit
  std::atomic<bool> anzt_stopped{false};           // stopped by command
  std::atomic<int32_t> sxpl{0};
  std::atomic<int32_t> xxpl{0};
  std::atomic<int32_t> sdpl{0};
  // The upper limit as last read from the board; -1 until the first read.
  std::atomic<int32_t> sxplRead{-1};
  std::atomic<bool> yxztw_running{false};
  std::atomic<bool> yxztw_warnning{false};
  // The values above have been set: by a read of the board, a command or the
  // drive-control log (a value never set is not a 0).
  std::atomic<bool> sdplSet{false};
  std::atomic<bool> sxplSet{false};
  std::atomic<bool> xxplSet{false};
  // Whether the watcher was last told the drive's state as known.
  mutable std::atomic<bool> knownTold{false};

  const std::string& String() const { return sbdm; }
};

// One pending set frequency, re-sent by the polling sequence until the board
// reports it.
struct Sdpl {
  uint8_t gl_addr = 0;
  std::string bpq_sbdm;
  uint8_t bpq_fc = 0;
  int32_t mbpl = 0;
  Clock::WallTime chg_time{};
  // Monotonic time of the last re-send; nullopt until the first.
  std::optional<Clock::MonoTime> last_tx_time;
};

// The pending set frequencies of all boilers, keyed "<gl>_<bpq>_sdpl".
class SdplTable {
 public:
  // Stores `rec`, replacing any record under `key`.
  void Store(const std::string& key, Sdpl rec);
  // Deletes the record under `key` when it still targets `mbpl`.
  bool EraseIfTarget(const std::string& key, int32_t mbpl);
  // All records (a copy).
  std::vector<std::pair<std::string, Sdpl>> Snapshot() const;
  // The record of board `addr` re-sent least recently (never re-sent first).
  std::optional<std::pair<std::string, Sdpl>> LeastRecent(uint8_t addr) const;
  // Sets the re-send time of the record under `key`, if it is still there.
  void MarkSent(const std::string& key, Clock::MonoTime t);
  // A record taken for a re-send, with the number that tells it from a newer
  // record stored under the same key.
  struct Due {
    std::string key;
    Sdpl rec;
    uint64_t seq = 0;
  };
  // In one step: the record of board `addr` re-sent least recently, if it is
  // due (never re-sent, or last re-sent more than `after` before `now`),
  // marked as re-sent at `now`.
  std::optional<Due> TakeDue(uint8_t addr, Clock::MonoTime now, std::chrono::nanoseconds after);
  // The record under `key` is still the one numbered `seq`.
  bool IsCurrent(const std::string& key, uint64_t seq) const;
  std::optional<Sdpl> Get(const std::string& key) const;
  size_t Size() const;
  void Clear();

 private:
  struct Entry {
    Sdpl rec;
    uint64_t seq = 0;
  };
  const std::pair<const std::string, Entry>* LeastRecentLocked(uint8_t addr) const
      REQUIRES(mu_);

  mutable Mutex mu_;
  std::map<std::string, Entry> recs_ GUARDED_BY(mu_);
  uint64_t seq_ GUARDED_BY(mu_) = 0;
};
extern SdplTable changed_pl;

// Replays the drive-control log records of boiler `code` in `text` onto the
// drives `find` gives by drive code: the last record of a drive wins. A
// frequency record that `admit` refuses (given the drive, "sdpl", "sxpl" or
// "xxpl" and the value) sets nothing.
void ReplayRecords(
    const std::string& code, std::string text,
    const std::function<std::shared_ptr<Bpq>(std::string_view)>& find,
    const std::function<bool(const Bpq&, const std::string&, int32_t)>& admit = nullptr);

// Why `pl` cannot be a drive's `item` ("sdpl", "xxpl", "sxpl") under the upper
// limit `limit`: negative, or (set and lower limit) above it; empty when it
// can. "设定频率 35500 超过上限 5000".
std::string FreqProblem(const std::string& item, int32_t pl, int32_t limit);

// A boiler's definitions as its section [kzb:<addr>] gives them: read from a
// configuration off the polling thread (GuoLu::ReadDefs), put in place on it
// (GuoLu::ApplyDefs).
struct GlDefs {
  std::array<std::string, 8> resHdr;  // res40..res47, the last four defaulting to the first
  std::array<DatHeader, 8> hdr;       // the same, parsed
  std::string rdoDats;
  ReplyCheckMode replyCheck = ReplyCheckMode::kAuto;
  std::array<std::shared_ptr<Bpq>, 8> drives;
  int32_t sxplDefault = kDefaultSxpl;  // the upper limit until the board's is read
};

// Correction formulas by data name, from section [formular]; loaded by the
// first boiler's Init.
struct Formulars {
  bool loaded = false;
  std::map<std::string, std::string> byName;
  // The non-empty formulas of `ini`'s section [formular].
  static std::map<std::string, std::string> Read(const IniFile& ini);
  const std::string* Find(const std::string& name) const {
    auto it = byName.find(name);
    return it == byName.end() ? nullptr : &it->second;
  }
};
extern Formulars sjxzFormular;

// The state of one drive as its boiler last knew it, for watchers of drive
// changes.
struct DriveState {
  std::string gl;    // boiler code
  std::string sbdm;  // drive code
  bool running = false;
  bool alarm = false;
  bool stopped = false;  // stopped by command
  int32_t sdpl = 0;
  int32_t sxpl = 0;
  int32_t xxpl = 0;
  // The state was read and is current (GuoLu::StateKnown); running and
  // alarm mean nothing otherwise.
  bool known = true;
  bool operator==(const DriveState&) const = default;
};

// Watches what the boilers learn: every answered fixed read and every drive
// state written. Called on the polling thread and on command tasks; an
// implementation must return at once (no network, no disk, no waiting).
class GlWatcher {
 public:
  virtual ~GlWatcher() = default;
  virtual void OnReadings(const std::string& gl, Clock::WallTime readTime,
                          const DatMap& values) = 0;
  virtual void OnDriveState(const DriveState& state, Clock::WallTime when) = 0;
};

// Everything a boiler reaches outside itself: the services (clock, logs,
// table, bus, mirror) and its own references. main builds the process's
// from its instances; a test, fuzz target or benchmark builds its own.
struct GlContext {
  GlContext(const Services& services, const IniFile& ini, SdplTable& pending, Formulars& formulas,
            const std::vector<int32_t>& thermocouples, DatErrTimes& faultCounts)
      : services(services),
        ini(ini),
        pending(pending),
        formulas(formulas),
        thermocouples(thermocouples),
        faultCounts(faultCounts) {}

  // The same context, reading the configuration `other` (a board a reload
  // adds). Every field but `ini` is copied.
  GlContext WithIni(const IniFile& other) const {
    GlContext c(services, other, pending, formulas, thermocouples, faultCounts);
    c.watcher = watcher;
    c.console = console;
    c.dirData = dirData;
    c.filePl = filePl;
    c.txErrMaxTimes = txErrMaxTimes;
    c.startSaver = startSaver;
    c.saveInterval = saveInterval;
    c.energyStepLimit = energyStepLimit;
    return c;
  }

  Services services;
  const IniFile& ini;   // the configuration: [kzb:<addr>], [formular]
  SdplTable& pending;   // the pending set frequencies of every boiler
  Formulars& formulas;  // the correction formulas, filled by the first Init
  // The thermocouple table (rdoReader/rdo.h); filled before polling starts.
  const std::vector<int32_t>& thermocouples;
  // Fault-report counts of the decoded readings, shared by the boards of
  // the line.
  DatErrTimes& faultCounts;
  GlWatcher* watcher = nullptr;  // null: nobody watches
  WriteFn console;               // empty: standard output
  std::string dirData;           // the data folder (energy files)
  std::string filePl;            // the drive-control log (pl.csv)
  // Failed fixed reads in a row after which the board counts as silent, and
  // reported faults of a reading after which they show as markers.
  int32_t txErrMaxTimes = 5;
  bool startSaver = true;  // Init starts the energy saver task
  std::chrono::nanoseconds saveInterval = std::chrono::seconds(60);
  // The longest span one energy step may integrate, on the monotonic clock;
  // a longer one (the board was silent, the process stood still) counts
  // nothing. Master mode sets EnergyStepLimit(boilers on the line); zero:
  // that of a line of one boiler.
  std::chrono::nanoseconds energyStepLimit{0};
  // (A field added here is copied by WithIni too.)
};

// A few polling cycles of a line of `boilers` boilers, at least 30 s: the
// energy step limit of its boilers.
std::chrono::nanoseconds EnergyStepLimit(size_t boilers);

class GuoLu final : public Polled, public ReadDecoding {
 public:
  GuoLu(uint8_t address, GlContext context);
  GuoLu(const GuoLu&) = delete;
  GuoLu& operator=(const GuoLu&) = delete;

  // --- Definitions ---
  std::string code;  // "l" and the decimal address
  uint8_t addr = 0;
  std::string rdoDats;
  ReplyCheckMode replyCheck = ReplyCheckMode::kAuto;  // [kzb:N] replyCheck
  std::optional<std::array<std::string, 8>> fc40ResHdr;
  std::array<DatHeader, 8> fc40Hdr;  // fc40ResHdr parsed once
  std::optional<std::array<std::shared_ptr<Bpq>, 8>> bpqList;
  uint8_t bpqQtztw = 0;

  // --- Polling state (polling thread only) ---
  int32_t tx50CmdIdx = 0;
  std::optional<Clock::MonoTime> tx50CmdLastTime;  // end of the last pass
  std::optional<std::vector<std::string>> tx50CmdLst;
  std::map<std::string, Clock::WallTime> tx50CmdErr;
  int32_t jsqFc40 = 0;
  std::atomic<int32_t> txErrTimes{0};  // read by the operator's figures too

  // Figures for the operator (written by the polling thread).
  std::atomic<uint64_t> fixReadsOk{0};
  std::atomic<uint64_t> fixReadsFailed{0};
  // Wall time of the last answered fixed read; zero before the first.
  std::atomic<Clock::WallTime::rep> lastAnswer{0};
  // The same for each block 0x40 + i, and for the reads that carried the
  // drives' state bytes.
  std::array<std::atomic<Clock::WallTime::rep>, 8> blockAnswer{};
  std::atomic<Clock::WallTime::rep> stateRead{0};
  std::optional<std::vector<bool>> tx50CmdOk;

  // --- Energy ---
  double zsc_nl_kj = 0;

  const std::string& String() const { return code; }

  // Initialisation in its order: code, energy total, definitions, limit
  // read commands, replay of the drive-control log, table seeds, saver task.
  GuoLu& Init();
  void InitLoadMetaConfig();
  // Replays pl.csv, then its side file of records held at the last stop
  // (HeldSideFile): the last record of a drive wins.
  void InitLoadSettingDat();
  // Replays the records of one drive-control log text (read from `path`); a
  // frequency no drive may run is reported and not taken.
  void ReplaySettings(std::string text, const std::string& path = "pl.csv");

  // The definitions section [kzb:<addr>] of `ini` gives; what does not read
  // goes to the error log as at start. Touches nothing of this boiler's.
  GlDefs ReadDefs(const IniFile& ini) const;
  // Replays what pl.csv and its side file recorded onto the drives of `defs`
  // (for a drive that is new to this boiler: ApplyDefs keeps an existing
  // drive's own state). Reads the disk: off the polling thread.
  void ReplayDriveLog(GlDefs& defs) const;
  // Every named reading of the headers shows as disconnected (a board a
  // reload took off the line; the state bytes keep their last values).
  void MarkAllDisconnected();
  // Ends the energy saver task (a board a reload took off the line, the
  // orderly stop); the total as it stands is written after it has ended, so
  // the file holds the last one. Any task but the saver's; again: nothing.
  void StopSaver() EXCLUDES(saverMu_);
  // Asks the saver task to end without waiting for it: a caller stopping
  // many boilers asks them all first, so their ends overlap, then calls
  // StopSaver on each.
  void AskSaverToStop() EXCLUDES(saverMu_);
  // Polling thread only (or before polling starts): puts `defs` in place.
  // A drive whose code and registers stay keeps its object and so its
  // state; one whose registers changed starts from its old state; a new
  // drive from pl.csv's records. Returns one line per change ("res41",
  // "bpqFc: +sb3 -sb2"); none when nothing changed.
  std::vector<std::string> ApplyDefs(GlDefs defs) EXCLUDES(driveUseMu_);
  // The header texts res40..res47 (none before Init); any task.
  std::optional<std::array<std::string, 8>> HeaderTexts() const;

  // Lookups; null when there is none.
  std::shared_ptr<Bpq> GetBpqByFc40(uint8_t fc40) const;
  std::shared_ptr<Bpq> GetBpq(std::string_view sbdm) const;
  // `datKey` occurs in rdoDats.
  bool IsRdoDats(std::string_view datKey) const;
  // Present drives in slot order.
  std::vector<std::shared_ptr<Bpq>> Drives() const;

  // --- Drive control (any task) ---
  // Each holds its drive (driveUseMu_, shared) from the lookup to its last
  // write of the drive's state, so a reload's swap of drive objects comes
  // before or after it, never in between.
  ErrorRef StartDev(const std::string& sbdm) EXCLUDES(driveUseMu_);
  ErrorRef StopDev(const std::string& sbdm) EXCLUDES(driveUseMu_);
  ErrorRef SetBpqSdpl(const std::string& sbdm, int32_t pl) EXCLUDES(driveUseMu_);
  ErrorRef SetBpqSxpl(const std::string& sbdm, int32_t pl) EXCLUDES(driveUseMu_);
  ErrorRef SetBpqXxpl(const std::string& sbdm, int32_t pl) EXCLUDES(driveUseMu_);
  GuoLu& ParseStopWarnFlag();
  // The upper limit drive `sbdm` is held to: as last read from the board,
  // [kzb:N] sxplDefault until then.
  int32_t UpperLimit(const Bpq& b) const;
  // Why the drive cannot take `pl` as its `item` ("sdpl", "xxpl", "sxpl"),
  // ending in "，未执行"; null when it can (or there is no such drive). Every
  // door asks before it records or sends anything; the operations above
  // refuse the same values.
  ErrorRef CheckFreq(const std::string& item, const std::string& sbdm, int32_t pl) const;
  std::pair<uint8_t, bool> GetBpqYxztw() const;
  std::pair<uint8_t, bool> GetBpqBjztw() const;

  // --- Polling steps (polling thread) ---
  GuoLu& DoTx_NextFc40();
  GuoLu& DoTx_NextFc51();

  // --- As the polling loop sees it (tx485/polled.h) ---
  uint8_t Addr() const override { return addr; }
  const std::string& Code() const override { return code; }
  // DoTx_NextFc40, then DoTx_NextFc51.
  void PollStep() override;

  // --- As the fixed read decodes its replies (tx485/read_decoding.h) ---
  const DatHeader& Header(uint8_t idx) const override;
  // The formula of section [formular] for `name`.
  const std::string* Formula(const std::string& name) const override;
  // The temperature of the thermocouple table when `name` is in rdoDats.
  std::optional<int32_t> Thermocouple(const std::string& name, int32_t corrected) const override;
  DatErrTimes& FaultCounts() const override;
  int64_t FaultLimit() const override;
  ReplyCheckMode ReplyChecks() const override { return replyCheck; }

  // --- Energy ---
  void InitLoadZscnl();
  // Runs for ever (or until `stop`), appending the energy pair each interval.
  void SaveZscnl(std::stop_token stop = {});
  // Appends the energy pair once.
  void SaveZscnlOnce();
  int64_t Calc_zsc_nl();
  // The energy pair, read together: total in kJ and its time (none: unset).
  std::pair<double, std::optional<Clock::WallTime>> Zscnl() const;
  std::string ZscnlPath() const;

  GlContext& context() { return ctx_; }

  // --- Quality of what the boiler knows (any task) ---
  // How long a reading stays current without a fresh answer: the energy
  // step limit (a few polling cycles, at least 30 s).
  std::chrono::nanoseconds StaleAfter() const;
  // The board has stopped answering: more than txErrMaxTimes failed fixed
  // reads in a row, or no answer for StaleAfter() since the last one.
  bool CommLost(Clock::WallTime now) const;
  // The drives' running and alarm bits were read and are current.
  bool StateKnown(Clock::WallTime now) const;
  // Tells the watcher of each drive whose state turned known or unknown since
  // it was last told (the alarm monitor asks once a second).
  void RefreshDriveQuality();

  // Every named reading of the headers once, for the block that really
  // supplies it (of the blocks whose header names it, the one answered most
  // recently), in header order; then the output power and energy
  // ("<code>_sc_gl", "<code>_sc_nl"), as good as the worst of their inputs
  // (flow, supply and return temperature). The one source of a reading's
  // quality for every door.
  std::vector<ReadingState> ReadingStates(Clock::WallTime now) const;

  // Running-state bits commanded by start or stop that no state read has
  // confirmed yet: (mask of such bits, their commanded values).
  std::pair<uint8_t, uint8_t> CommandedBits() const;

 private:
  ErrorRef StartStop(const std::string& sbdm, bool start) EXCLUDES(driveUseMu_);
  ErrorRef SetLimit(const std::string& sbdm, int32_t pl, bool upper) EXCLUDES(driveUseMu_);
  void ParseBpqFc(const std::string& value, const std::string& section,
                  std::array<std::shared_ptr<Bpq>, 8>& out) const;
  // The limit read commands of the drives: "<drive>:sxpl", "<drive>:xxpl".
  std::vector<std::string> LimitReadCommands() const;

  // Held by the one writer of the drive list and header texts (ApplyDefs)
  // and by every reader off the polling thread.
  mutable Mutex defsMu_;

  // The names of a header's items that show as disconnected when their board
  // is silent.
  static std::vector<std::string> MarkableNames(const std::string& header);
  // The named items of one header show as disconnected.
  void MarkDisconnected(const std::string& header);
  // The named items `names` show as disconnected; those that did not already
  // go to the mirror and the watcher at once (Redis and MQTT learn of the
  // loss when it happens, not when their copies run out).
  void MarkNames(const std::vector<std::string>& names);
  // The console writer, standard output when the context has none.
  void Console(std::string_view text) const;
  // Tells the watcher, if any, the drive's state as it stands now.
  void NotifyDrive(const Bpq& b) const;
  // Whether a replayed frequency record of `path` may be taken under the
  // upper limit `limit`; one that may not goes to the error log and the
  // console.
  bool AdmitReplayed(const Bpq& b, const std::string& item, int32_t pl, int32_t limit,
                     const std::string& path) const;

  GlContext ctx_;
  // [kzb:N] sxplDefault, put in place with the other definitions.
  std::atomic<int32_t> sxplDefault_{kDefaultSxpl};

  // A drive command's hold on the drive objects it changes: shared by each
  // command from its lookup to its last state write (across its exchange),
  // exclusive while ApplyDefs swaps objects and copies their state. Without
  // it a command could write to an object a swap had already copied from,
  // and its change would be lost to polling. Taken before startStopSendMu_.
  SharedMutex driveUseMu_ ACQUIRED_BEFORE(startStopSendMu_);
  // Start and stop frames of this board go one at a time, each built on the
  // bits the ones before it commanded.
  // Taken before cmdBitsMu_; the bus lock is taken while it is held.
  Mutex startStopSendMu_;
  // Commanded running-state bits awaiting confirmation (mask, values).
  mutable Mutex cmdBitsMu_ ACQUIRED_AFTER(startStopSendMu_);
  uint8_t cmdMask_ GUARDED_BY(cmdBitsMu_) = 0;
  uint8_t cmdBits_ GUARDED_BY(cmdBitsMu_) = 0;

  // Last start or stop request per drive code (monotonic).
  Mutex startStopMu_;
  std::map<std::string, Clock::MonoTime> bpqStartStopCache GUARDED_BY(startStopMu_);

  // The energy pair; written by the polling thread, read by the saver.
  mutable Mutex zscMu_;
  double zsc_nl GUARDED_BY(zscMu_) = 0;
  std::optional<Clock::WallTime> zsc_nl_time GUARDED_BY(zscMu_);
  // Monotonic time of the last step of this run; spans are measured on it,
  // so a change of the wall clock never counts as time.
  std::optional<Clock::MonoTime> zsc_nl_mono GUARDED_BY(zscMu_);

  // Started by Init; stopped (once) by a reload that takes the board off the
  // line or by the orderly stop, whichever comes first.
  Mutex saverMu_;
  std::jthread saver_ GUARDED_BY(saverMu_);
};

// The boiler list: filled before MarkReady (through list()), then read by
// any task as it stands (Snapshot, the lookups) and replaced whole by a
// reload that adds or removes boards (Replace). Tasks that need it wait
// until it is complete, and lookups find nothing before.
class GlRoster {
 public:
  explicit GlRoster(std::vector<std::shared_ptr<GuoLu>>& list) : list_(list) {}
  GlRoster(const GlRoster&) = delete;
  GlRoster& operator=(const GlRoster&) = delete;

  // The list, to be filled before MarkReady (one task, nobody reads it yet).
  std::vector<std::shared_ptr<GuoLu>>& list() const NO_THREAD_SAFETY_ANALYSIS { return list_; }
  // The list as it stands (a copy); empty before MarkReady.
  std::vector<std::shared_ptr<GuoLu>> Snapshot() const EXCLUDES(listMu_);
  // Puts `next` in place of the list.
  void Replace(std::vector<std::shared_ptr<GuoLu>> next) EXCLUDES(listMu_);
  // The list is complete.
  void MarkReady() EXCLUDES(mu_);
  void WaitReady() const EXCLUDES(mu_);
  // The same, or until `stop` is requested: false then.
  bool WaitReady(std::stop_token stop) const EXCLUDES(mu_);
  bool Ready() const { return flag_.load(std::memory_order_acquire); }
  // Lookups by address and by code; none while the list is being filled.
  std::shared_ptr<GuoLu> GetGuoLuByAddr(uint8_t addr) const EXCLUDES(listMu_);
  std::shared_ptr<GuoLu> GetGuoLuByCode(std::string_view gldm) const EXCLUDES(listMu_);

 private:
  mutable Mutex listMu_;
  std::vector<std::shared_ptr<GuoLu>>& list_ GUARDED_BY(listMu_);
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool ready_ GUARDED_BY(mu_) = false;
  std::atomic<bool> flag_{false};  // `ready_`, readable without the lock
};

// The process's boiler list: filled by the start of master mode (main), then
// reached through its roster only; and the roster.
extern std::vector<std::shared_ptr<GuoLu>> glList;
GlRoster& SiteBoilers();

}  // namespace torvane
