/*
 * Keeps the in-memory model of boilers and their drives, the set frequencies still pending, and
 * the list through which other tasks find a boiler. Init reads a boiler's configuration section
 * into headers and drives, replays the drive log onto them, then seeds the table and the mirror. A
 * later configuration goes through ReadDefs and ReplayDriveLog off the polling thread, then
 * ApplyDefs on it, which keeps the drive objects whose definition stays. Lookups hand out shared
 * pointers copied under a lock, so callers use a drive without holding that lock.
 */
#include "gl/guolu.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <tuple>

#include <fmt/format.h>
#include <re2/re2.h>

#include "funcs/append_file.h"
#include "funcs/csv.h"
#include "funcs/text.h"

namespace torvane {

std::vector<std::shared_ptr<GuoLu>> glList = [] {
  std::vector<std::shared_ptr<GuoLu>> list;
  list.reserve(4);
  return list;
}();

SdplTable changed_pl;
Formulars sjxzFormular;

// --- Pending set frequencies ---

void SdplTable::Store(const std::string& key, Sdpl rec) {
  MutexLock lock(mu_);
  // The whole entry is replaced, re-send time included, so a record stored without one goes ahead
  // of those already re-sent. The counter is raised first, which makes 1 the lowest number in use;
  // Clear does not reset it, so a number is not reused after the table is emptied.
  recs_[key] = Entry{std::move(rec), ++seq_};
}

bool SdplTable::EraseIfTarget(const std::string& key, int32_t mbpl) {
  MutexLock lock(mu_);
  auto it = recs_.find(key);
  // The target is compared under the same lock as the erase. If 3000 was replaced by 4500
  // meanwhile, a call for 3000 returns false and the 4500 record stays pending.
  if (it == recs_.end() || it->second.rec.mbpl != mbpl) return false;
  recs_.erase(it);
  return true;
}

std::vector<std::pair<std::string, Sdpl>> SdplTable::Snapshot() const {
  MutexLock lock(mu_);
  std::vector<std::pair<std::string, Sdpl>> out;
  out.reserve(recs_.size());
  for (const auto& [key, e] : recs_) out.emplace_back(key, e.rec);
  return out;
}

// The caller must hold mu_ and keep holding it while it uses the result: the pointer leads into
// recs_, and an erase by another task would leave it dangling. Null when the board has no record.
const std::pair<const std::string, SdplTable::Entry>* SdplTable::LeastRecentLocked(
    uint8_t addr) const {
  const std::pair<const std::string, Entry>* best = nullptr;
  for (const auto& entry : recs_) {
    // One table serves every boiler, so records of other boards are passed over here.
    if (entry.second.rec.gl_addr != addr) continue;
    if (best == nullptr) {
      best = &entry;
      continue;
    }
    const auto& a = entry.second.rec.last_tx_time;
    const auto& b = best->second.rec.last_tx_time;
    // Never re-sent comes first; then the earlier re-send.
    if (b && (!a || *a < *b)) best = &entry;
  }
  return best;
}

std::optional<std::pair<std::string, Sdpl>> SdplTable::LeastRecent(uint8_t addr) const {
  MutexLock lock(mu_);
  const auto* best = LeastRecentLocked(addr);
  if (best == nullptr) return std::nullopt;
  return std::make_pair(best->first, best->second.rec);
}

// Choosing and marking happen under one lock, so two callers cannot take the same record for the
// same turn. The result is a copy, which the caller can send from after the lock is released.
std::optional<SdplTable::Due> SdplTable::TakeDue(uint8_t addr, Clock::MonoTime now,
                                                 std::chrono::nanoseconds after) {
  MutexLock lock(mu_);
  const auto* best = LeastRecentLocked(addr);
  if (best == nullptr) return std::nullopt;
  const auto& last = best->second.rec.last_tx_time;
  // Exactly `after` is not yet due: with 10 s and a last re-send at 100 s, a call at 110 s gets
  // nothing and one just past it gets the record. Testing only the least recent record is enough,
  // because the board's others were re-sent no earlier.
  if (last && now - *last <= after) return std::nullopt;
  // LeastRecentLocked gives a const view, so the entry is looked up again to be changed. The key
  // is certain to be there, as the lock has been held throughout.
  Entry& e = recs_.at(best->first);
  e.rec.last_tx_time = now;
  return Due{best->first, e.rec, e.seq};
}

bool SdplTable::IsCurrent(const std::string& key, uint64_t seq) const {
  MutexLock lock(mu_);
  auto it = recs_.find(key);
  // An equal key is not enough: a newer Store under it has a higher number, so a sender holding
  // the older Due learns that its frequency was superseded. MarkSent and TakeDue leave the number
  // alone, so a re-send does not make a record look new.
  return it != recs_.end() && it->second.seq == seq;
}

void SdplTable::MarkSent(const std::string& key, Clock::MonoTime t) {
  MutexLock lock(mu_);
  auto it = recs_.find(key);
  if (it != recs_.end()) it->second.rec.last_tx_time = t;
}

std::optional<Sdpl> SdplTable::Get(const std::string& key) const {
  MutexLock lock(mu_);
  auto it = recs_.find(key);
  if (it == recs_.end()) return std::nullopt;
  return it->second.rec;
}

size_t SdplTable::Size() const {
  MutexLock lock(mu_);
  return recs_.size();
}

void SdplTable::Clear() {
  MutexLock lock(mu_);
  recs_.clear();
}

// --- Context ---

GuoLu::GuoLu(uint8_t address, GlContext context) : addr(address), ctx_(std::move(context)) {}

// Builds the state from separate atomic loads, so a command running at the same time may show in
// some fields and not yet in others.
void GuoLu::NotifyDrive(const Bpq& b) const {
  GlWatcher* w = ctx_.watcher;
  if (w == nullptr) return;
  DriveState s;
  s.gl = code;
  s.sbdm = b.sbdm;
  s.running = b.yxztw_running.load();
  s.alarm = b.yxztw_warnning.load();
  s.stopped = b.anzt_stopped.load();
  s.known = StateKnown(ctx_.services.clock.Now());
  s.sdpl = b.sdpl.load();
  s.sxpl = b.sxpl.load();
  s.xxpl = b.xxpl.load();
  // Remembered only when there is a watcher to tell, and before the call, so RefreshDriveQuality
  // compares against what was last passed on.
  b.knownTold = s.known;
  w->OnDriveState(s, ctx_.services.clock.Now());
}

// An unset limit falls back to that of a line with one boiler, so the checks built on it have a
// positive span even outside master mode.
std::chrono::nanoseconds GuoLu::StaleAfter() const {
  return ctx_.energyStepLimit > std::chrono::nanoseconds::zero() ? ctx_.energyStepLimit
                                                                 : EnergyStepLimit(1);
}

// Two independent signs of silence. With the default limit of 5 the sixth failure in a row is
// enough; the time test also catches a board that is no longer being asked, where no failures add
// up.
bool GuoLu::CommLost(Clock::WallTime now) const {
  if (txErrTimes.load() > ctx_.txErrMaxTimes) return true;
  const auto last = lastAnswer.load();
  // Zero means the board has not answered since the start. It must not be read as a time, or the
  // board would count as lost before its first polls; until then only the failure count decides.
  return last != 0 && now - Clock::WallTime(Clock::WallTime::duration(last)) > StaleAfter();
}

// Stricter than CommLost: a board can answer its fixed reads while the ones carrying the drives'
// state bytes are old or have not come yet. A state never read is unknown, whatever the bits hold.
bool GuoLu::StateKnown(Clock::WallTime now) const {
  const auto read = stateRead.load();
  return read != 0 && !CommLost(now) &&
         now - Clock::WallTime(Clock::WallTime::duration(read)) <= StaleAfter();
}

void GuoLu::RefreshDriveQuality() {
  const bool known = StateKnown(ctx_.services.clock.Now());
  for (const auto& b : Drives()) {
    // Known turns to unknown merely by time passing, with no event to report it, so this has to be
    // called repeatedly. Drives whose quality is unchanged cause no call to the watcher.
    if (b->knownTold.load() != known) NotifyDrive(*b);
  }
}

void GuoLu::Console(std::string_view text) const {
  if (ctx_.console) {
    ctx_.console(text);
  } else {
    StdoutWriter()(text);  // the console queue: a stuck console never stops this thread
  }
}

// --- The boiler list ---

GlRoster& SiteBoilers() {
  // Created on the first call, which C++ makes once even when several threads arrive together. The
  // roster refers to glList and does not copy it, so filling list() fills that vector.
  static GlRoster* roster = new GlRoster(glList);  // for the whole process
  return *roster;
}

void GlRoster::MarkReady() {
  {
    MutexLock lock(mu_);
    ready_ = true;
    // The release store pairs with the acquire load in Ready(): a task that sees true also sees
    // the list as it was filled before this call.
    flag_.store(true, std::memory_order_release);
  }
  cv_.SignalAll();
}

void GlRoster::WaitReady() const {
  MutexLock lock(mu_);
  // The condition is tested under mu_, where ready_ is set, so a MarkReady that comes before or
  // during this call is not missed.
  cv_.Wait(lock, [this] {
    mu_.AssertHeld();
    return ready_;
  });
}

bool GlRoster::WaitReady(std::stop_token stop) const {
  MutexLock lock(mu_);
  return cv_.Wait(lock, stop, [this] {
    mu_.AssertHeld();
    return ready_;
  });
}

std::vector<std::shared_ptr<GuoLu>> GlRoster::Snapshot() const {
  // Ready() is tested first because the list is filled through list() without listMu_; taking the
  // lock alone would not keep a reader away from a vector that is still growing.
  if (!Ready()) return {};  // the list is still being filled
  MutexLock lock(listMu_);
  return list_;
}

// Snapshots taken earlier are separate vectors with their own shared pointers, so a task walking
// one goes on with the old boilers until it takes another.
void GlRoster::Replace(std::vector<std::shared_ptr<GuoLu>> next) {
  MutexLock lock(listMu_);
  list_ = std::move(next);
}

std::shared_ptr<GuoLu> GlRoster::GetGuoLuByAddr(uint8_t addr) const {
  if (!Ready()) return nullptr;  // the list is still being filled
  MutexLock lock(listMu_);
  for (const auto& gl : list_) {
    if (gl && gl->addr == addr) return gl;
  }
  return nullptr;
}

std::shared_ptr<GuoLu> GlRoster::GetGuoLuByCode(std::string_view gldm) const {
  if (!Ready()) return nullptr;  // the list is still being filled
  MutexLock lock(listMu_);
  for (const auto& gl : list_) {
    if (gl && gl->code == gldm) return gl;
  }
  return nullptr;
}

// The result keeps the drive object alive after a reload, but it may then no longer be the one
// polling uses. Code that writes to a drive must hold driveUseMu_ from the lookup to its last
// write.
std::shared_ptr<Bpq> GuoLu::GetBpqByFc40(uint8_t fc40) const {
  MutexLock lock(defsMu_);
  if (!bpqList) return nullptr;
  for (const auto& b : *bpqList) {
    if (b && b->fc40 == fc40) return b;
  }
  return nullptr;
}

std::shared_ptr<Bpq> GuoLu::GetBpq(std::string_view sbdm) const {
  MutexLock lock(defsMu_);
  if (!bpqList) return nullptr;
  for (const auto& b : *bpqList) {
    if (b && b->sbdm == sbdm) return b;
  }
  return nullptr;
}

bool GuoLu::IsRdoDats(std::string_view datKey) const {
  return rdoDats.find(datKey) != std::string::npos;
}

// Returns a copy with the empty slots left out, so a position in it is not the slot number; use
// the drive's id for that. Callers loop over it without defsMu_ and may call functions that take
// the lock themselves.
std::vector<std::shared_ptr<Bpq>> GuoLu::Drives() const {
  std::vector<std::shared_ptr<Bpq>> out;
  MutexLock lock(defsMu_);
  if (!bpqList) return out;
  for (const auto& b : *bpqList) {
    if (b) out.push_back(b);
  }
  return out;
}

// --- Initialisation ---

GuoLu& GuoLu::Init() {
  if (code.empty()) code = fmt::format("l{}", addr);
  InitLoadZscnl();
  InitLoadMetaConfig();
  // A command list that is already set stays, as do headers and drives put in place before Init.
  if (!tx50CmdLst) {
    tx50CmdLst = LimitReadCommands();
    tx50CmdErr.clear();
    ctx_.services.debug.Println("tx50CmdLst=", *tx50CmdLst);
  }
  InitLoadSettingDat();
  Rtd& rtd = ctx_.services.rtd;
  for (const auto& b : Drives()) {
    rtd.Set(fmt::format("{}_{}_sdpl", code, b->sbdm), b->sdpl.load());
    rtd.Set(fmt::format("{}_{}_sxpl", code, b->sbdm), b->sxpl.load());
    rtd.Set(fmt::format("{}_{}_xxpl", code, b->sbdm), b->xxpl.load());
    rtd.Set(fmt::format("{}_{}_stoped", code, b->sbdm), b->anzt_stopped.load());
    // Frequencies the drive-control log gave are mirrored at once: Redis
    // keeps them without expiry, and may still hold older ones (changed
    // while it was away, before a restart).
    for (const auto& [item, value, set] :
         {std::tuple{"sdpl", b->sdpl.load(), b->sdplSet.load()},
          std::tuple{"sxpl", b->sxpl.load(), b->sxplSet.load()},
          std::tuple{"xxpl", b->xxpl.load(), b->xxplSet.load()}}) {
      // Only values the log really gave are mirrored. Without this test a drive with no records
      // would overwrite what Redis holds with the initial 0.
      if (set) ctx_.services.mirror.SetNoExpiry(fmt::format("{}_{}_{}", code, b->sbdm, item), value);
    }
  }
  if (ctx_.startSaver) {
    // The task uses this object through a plain pointer. saver_ is the last member, so it is
    // destroyed first, and a jthread's destructor requests a stop and joins before the members the
    // task reads go away.
    MutexLock lock(saverMu_);
    saver_ = std::jthread([this](std::stop_token stop) { SaveZscnl(stop); });
  }
  return *this;
}

namespace {

// Splits the drive list at commas; a backslash before a comma keeps it in
// the entry. Each entry is trimmed; a trailing comma adds nothing.
std::vector<std::string> SplitBpqFc(std::string_view value) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\\' && i + 1 < value.size() && value[i + 1] == ',') {
      cur += ',';
      ++i;
    } else if (c == ',') {
      out.emplace_back(TrimSpaceView(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  std::string last(TrimSpaceView(cur));
  // For a blank value the empty piece is pushed here and removed by the next line, so the result
  // has no entries.
  if (!last.empty() || out.empty()) out.push_back(std::move(last));
  if (out.size() == 1 && out[0].empty()) out.clear();
  return out;
}

// Why a drive entry does not read, or empty when it does. An entry is the
// drive's code, ":", then four fields separated by "-": the read code and
// the set-frequency code (two hexadecimal digits each), the upper and the
// lower limit registers (four each); any field may be left empty.
std::string BpqEntryProblem(std::string_view entry) {
  const size_t colon = entry.find(':');
  if (colon == std::string_view::npos || colon == 0) return "缺少设备代码和\":\"";
  for (char c : entry.substr(0, colon)) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
      return fmt::format("设备代码\"{}\"只能由字母、数字和_组成", entry.substr(0, colon));
    }
  }
  const std::vector<std::string> fields = Split(entry.substr(colon + 1), '-');
  if (fields.size() != 4) return fmt::format("\":\"后应有4个以-分隔的字段，有{}个", fields.size());
  static const char* const kNames[] = {"固定读功能码", "设定频率功能码", "上限寄存器", "下限寄存器"};
  static const size_t kDigits[] = {2, 2, 4, 4};
  for (size_t i = 0; i < 4; ++i) {
    const std::string& f = fields[i];
    // The length is tested first and each character can only turn the result to false. For a
    // two-digit field "4" and "4g" both fail, while an empty field is let through by the next
    // test.
    bool hex = f.size() == kDigits[i];
    for (char c : f) hex = hex && HexDigitValue(c) >= 0;
    if (!f.empty() && !hex) {
      return fmt::format("{}\"{}\"不是{}位十六进制数", kNames[i], f, kDigits[i] == 2 ? "两" : "四");
    }
  }
  return "";
}

// A hexadecimal field of at most `max`; nullopt when empty or out of range.
std::optional<uint32_t> HexField(std::string_view text, uint32_t max) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    v = v * 16 + static_cast<uint64_t>(HexDigitValue(c));
    if (v > max) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

std::string RegText(const std::optional<std::array<uint8_t, 2>>& reg) {
  return reg ? fmt::format("{:02x}{:02x}", (*reg)[0], (*reg)[1]) : std::string();
}

}  // namespace

// Follows slot order and puts the upper limit before the lower. ApplyDefs compares the result with
// the list in use, so a stable order keeps an unchanged drive list from restarting the pass.
std::vector<std::string> GuoLu::LimitReadCommands() const {
  std::vector<std::string> out;
  for (const auto& b : Drives()) {
    if (!b->fc56) continue;
    // A drive with one limit register gets a read command for that one only.
    if (b->fc56Sxpl) out.push_back(b->sbdm + ":sxpl");
    if (b->fc56Xxpl) out.push_back(b->sbdm + ":xxpl");
  }
  return out;
}

// Fills `out` by position. An entry that does not read is reported and its slot stays null, so the
// drives after it keep their slots and with them their start/stop bits.
void GuoLu::ParseBpqFc(const std::string& value, const std::string& section,
                       std::array<std::shared_ptr<Bpq>, 8>& out) const {
  static const RE2 re("(\\w+):([0-9a-fA-F]*)-([0-9a-fA-F]*)-([0-9a-fA-F]*)-([0-9a-fA-F]*)");
  std::vector<std::string> entries = SplitBpqFc(value);
  if (entries.size() > out.size()) {
    ctx_.services.err.Printf(
        "[{}] bpqFc: 最多8个变频器，多余的项被忽略: {}", section,
        fmt::join(entries.begin() + static_cast<long>(out.size()), entries.end(), ","));
    // Cutting the list to the size of `out` keeps out[pos] below within its eight slots.
    entries.resize(out.size());
  }
  for (size_t pos = 0; pos < entries.size(); ++pos) {
    const std::string& entry = entries[pos];
    if (entry.empty()) continue;
    std::string sbdm, f40, f30, fsx, fxx;
    // The explanation is worked out first so the log can say what is wrong; the pattern then does
    // the splitting, and a mismatch there also rejects the entry.
    if (const std::string why = BpqEntryProblem(entry);
        !why.empty() || !RE2::FullMatch(entry, re, &sbdm, &f40, &f30, &fsx, &fxx)) {
      ctx_.services.err.Printf(
          "[{}] bpqFc: 第{}项格式错误: {}（{}；应为 设备代码:固定读功能码-设定频率功能码-上限寄存器-下限寄存器，"
          "功能码两位、寄存器四位十六进制，可空，如 xhb1:40-30-0148-0150）",
          section, pos + 1, entry, why);
      continue;
    }
    auto b = std::make_shared<Bpq>();
    // The slot is counted over all entries, empty and rejected ones included, because it selects
    // the drive's bit in the start/stop byte.
    b->id = static_cast<int32_t>(pos);
    b->sbdm = sbdm;
    if (auto v = HexField(f40, 0xFF)) b->fc40 = static_cast<uint8_t>(*v);
    if (auto v = HexField(f30, 0xFF)) b->fc30 = static_cast<uint8_t>(*v);
    if (auto v = HexField(fsx, 0xFFFF)) {
      // The register is kept as its high and low byte: 0148 becomes 01 and 48. An empty field
      // leaves the optional unset, which is how the absence of a limit register is told.
      b->fc56Sxpl =
          std::array<uint8_t, 2>{static_cast<uint8_t>(*v >> 8), static_cast<uint8_t>(*v & 0xFF)};
      b->fc56 = true;
    }
    if (auto v = HexField(fxx, 0xFFFF)) {
      b->fc56Xxpl =
          std::array<uint8_t, 2>{static_cast<uint8_t>(*v >> 8), static_cast<uint8_t>(*v & 0xFF)};
      b->fc56 = true;
    }
    if (b->fc56 && (!b->fc56Sxpl || !b->fc56Xxpl)) {
      ctx_.services.err.Printf("[{}] bpqFc: 变频器{}只有一个限频寄存器，不读取缺少的{}: {}",
                               section, b->sbdm, b->fc56Sxpl ? "下限" : "上限", entry);
    }
    out[pos] = b;
    ctx_.services.debug.Printf("bpq.{} {} {}\n", b->sbdm, RegText(b->fc56Sxpl),
                               RegText(b->fc56Xxpl));
  }
}

std::map<std::string, std::string> Formulars::Read(const IniFile& ini) {
  std::map<std::string, std::string> out;
  for (const std::string& key : ini.Keys("formular")) {
    const std::string raw = ini.Get("formular", key);
    std::string_view v = TrimSpaceView(raw);
    // A blank formula gets no entry, so Find returns null for it just as for a name that is not
    // configured.
    if (!v.empty()) out.emplace(key, std::string(v));
  }
  return out;
}

GlDefs GuoLu::ReadDefs(const IniFile& ini) const {
  const std::string section = fmt::format("kzb:{}", addr);
  GlDefs d;
  for (int n = 0; n < 4; ++n) d.resHdr[n] = ini.Get(section, fmt::format("res{:02x}", 0x40 + n));
  for (int n = 4; n < 8; ++n) {
    const std::string key = fmt::format("res{:02x}", 0x40 + n);
    // Only a missing key falls back: without res45 block 5 takes the header of res41, while a
    // res45 that is present but empty stays empty. The first four must therefore be read before
    // this loop.
    d.resHdr[n] = ini.HasKey(section, key) ? ini.Get(section, key) : d.resHdr[n - 4];
  }
  for (int n = 0; n < 8; ++n) d.hdr[n] = ParseDatHeader(d.resHdr[n]);
  d.rdoDats = ini.Get(section, "rdoDats");
  if (ini.HasKey(section, "replyCheck")) {
    const std::string v = ini.Get(section, "replyCheck");
    if (!ParseReplyCheckMode(v, &d.replyCheck)) {
      d.replyCheck = ReplyCheckMode::kAuto;
      ctx_.services.err.Printf("[{}] replyCheck: 无效的值 {}，按 auto 处理 (auto, crc, fc, crc+fc, none)",
                               section, v);
    }
  }
  if (ini.HasKey(section, "sxplDefault")) {
    const std::string v = ini.Get(section, "sxplDefault");
    const std::optional<int32_t> n = ParseDecimalInt32(TrimSpaceView(v));
    // Zero and negative numbers are refused like text. The field then keeps kDefaultSxpl, which
    // GlDefs starts with.
    if (n && *n > 0) {
      d.sxplDefault = *n;
    } else {
      ctx_.services.err.Printf("[{}] sxplDefault: 无效的值 {}，按 {} 处理 (0.01 Hz 的正整数)", section,
                               v, kDefaultSxpl);
    }
  }
  ParseBpqFc(ini.Get(section, "bpqFc"), section, d.drives);
  return d;
}

bool GuoLu::AdmitReplayed(const Bpq& b, const std::string& item, int32_t pl, int32_t limit,
                          const std::string& path) const {
  // The one filter for replayed frequencies, used at start and on a reload. A refused record
  // leaves the drive with the value of the last accepted record before it.
  const std::string problem = FreqProblem(item, pl, limit);
  if (problem.empty()) return true;
  // Such a record would be sent with every fixed read of the drive.
  const std::string line =
      fmt::format("{} 中 {} {} 的记录: {}，未发送", path, code, b.sbdm, problem);
  ctx_.services.err.Println(line);
  Console(line + "\n");
  return false;
}

void GuoLu::ReplayDriveLog(GlDefs& d) const {
  if (!ctx_.filePl.empty()) {
    // Looks in the new definitions and not in this boiler's own list, since a newly configured
    // drive is not in bpqList yet and the live drives must not be touched from here.
    const auto find = [&d](std::string_view sbdm) -> std::shared_ptr<Bpq> {
      for (const auto& b : d.drives) {
        if (b && b->sbdm == sbdm) return b;
      }
      return nullptr;
    };
    // The side file comes second because its records are newer and the last one replayed wins. A
    // file that cannot be opened is skipped.
    for (const std::string& path : {ctx_.filePl, HeldSideFile(ctx_.filePl)}) {
      std::ifstream in(path, std::ios::binary);
      if (!in) continue;
      std::ostringstream buf;
      buf << in.rdbuf();
      ReplayRecords(code, buf.str(), find, [&](const Bpq& b, const std::string& item, int32_t v) {
        return AdmitReplayed(b, item, v, d.sxplDefault, path);
      });
    }
  }
}

void GuoLu::InitLoadMetaConfig() {
  const IniFile& ini = ctx_.ini;
  // What a test set beforehand stays.
  GlDefs d = ReadDefs(ini);
  // Headers that are already set stay, and fc40Hdr is written together with them because it must
  // remain their parsed form.
  if (!fc40ResHdr) {
    MutexLock lock(defsMu_);
    fc40ResHdr = d.resHdr;
    for (int n = 4; n < 8; ++n) ctx_.services.debug.Printf("{} fc40ResHdr.{}={}\n", code, n, d.resHdr[n]);
    fc40Hdr = d.hdr;
  }
  Formulars& f = ctx_.formulas;
  // The formulas are shared through the context, so the first boiler to get here loads them and
  // the others find them in place.
  if (!f.loaded) {
    f.loaded = true;
    f.byName = Formulars::Read(ini);
  }
  if (rdoDats.empty()) rdoDats = d.rdoDats;
  // Taken only when the key is there, so a mode set before Init is not replaced by the default
  // that ReadDefs returns.
  if (ini.HasKey(fmt::format("kzb:{}", addr), "replyCheck")) replyCheck = d.replyCheck;
  sxplDefault_ = d.sxplDefault;
  MutexLock lock(defsMu_);
  if (!bpqList) {
    bpqList = d.drives;
    std::vector<std::string> names;
    for (const auto& b : *bpqList) names.push_back(b ? b->sbdm : "<nil>");
    ctx_.services.debug.Println("bpq=", names);
  }
}

void GuoLu::AskSaverToStop() {
  MutexLock lock(saverMu_);
  if (saver_.joinable()) saver_.request_stop();
}

void GuoLu::StopSaver() {
  MutexLock lock(saverMu_);
  if (saver_.joinable()) {
    // The join comes before the last write, so the two cannot append at once and the total written
    // here is the final one. Afterwards saver_ is no longer joinable, so a second call does
    // nothing; nor does a call when no saver was started.
    saver_.request_stop();
    saver_.join();
    SaveZscnlOnce();
  }
}

std::optional<std::array<std::string, 8>> GuoLu::HeaderTexts() const {
  MutexLock lock(defsMu_);
  return fc40ResHdr;
}

namespace {

// A drive's definition: what its slot, codes and registers say.
bool SameDriveDef(const Bpq& a, const Bpq& b) {
  return a.id == b.id && a.sbdm == b.sbdm && a.fc40 == b.fc40 && a.fc30 == b.fc30 &&
         a.fc56 == b.fc56 && a.fc56Sxpl == b.fc56Sxpl && a.fc56Xxpl == b.fc56Xxpl;
}

// Carries the state over to a drive that gets a new object. knownTold is not copied: it starts
// false, so the next RefreshDriveQuality tells the watcher of the drive again if its state is
// known. A field added to a drive's state must be added here too.
void CopyDriveState(const Bpq& from, Bpq& to) {
  to.anzt_stopped = from.anzt_stopped.load();
  to.sxpl = from.sxpl.load();
  to.sxplRead = from.sxplRead.load();
  to.xxpl = from.xxpl.load();
  to.sdpl = from.sdpl.load();
  to.yxztw_running = from.yxztw_running.load();
  to.yxztw_warnning = from.yxztw_warnning.load();
  to.sdplSet = from.sdplSet.load();
  to.sxplSet = from.sxplSet.load();
  to.xxplSet = from.xxplSet.load();
}

}  // namespace

std::vector<std::string> GuoLu::ApplyDefs(GlDefs defs) {
  std::vector<std::string> changes;
  std::vector<std::shared_ptr<Bpq>> added;
  // Readings the new headers no longer have: shown as disconnected, never
  // as a last value that nothing updates.
  std::set<std::string> gone;
  {
    // No command is between the lookup of its drive and its last write.
    WriterLock noCommand(driveUseMu_);
    MutexLock lock(defsMu_);
    for (int n = 0; n < 8; ++n) {
      if (!fc40ResHdr || (*fc40ResHdr)[n] != defs.resHdr[n]) {
        changes.push_back(fmt::format("res{:02x}", 0x40 + n));
      }
      if (fc40ResHdr) {
        // Collects the names of all eight old headers before any is removed below, so a name that
        // only moved from one block to another is not marked as disconnected.
        for (std::string& name : MarkableNames((*fc40ResHdr)[n])) gone.insert(std::move(name));
      }
    }
    for (const std::string& h : defs.resHdr) {
      for (const std::string& name : MarkableNames(h)) gone.erase(name);
    }
    fc40ResHdr = defs.resHdr;
    fc40Hdr = std::move(defs.hdr);
    // The drives: the old object where the definition stays.
    std::array<std::shared_ptr<Bpq>, 8> old{};
    if (bpqList) old = *bpqList;
    std::vector<std::string> plus, minus, changed;
    // The loop variable is a reference on purpose: putting the old object in its place changes
    // defs.drives, which becomes the new list further down.
    for (auto& nb : defs.drives) {
      if (!nb) continue;
      std::shared_ptr<Bpq> prev;
      for (const auto& ob : old) {
        if (ob && ob->sbdm == nb->sbdm) prev = ob;
      }
      if (!prev) {
        plus.push_back(nb->sbdm);
        added.push_back(nb);
      } else if (SameDriveDef(*prev, *nb)) {
        // Keeping the object means that pointers handed out earlier still lead to the drive being
        // polled, and its state needs no copying.
        nb = prev;
      } else {
        // The definition is new but the drive is the same one, so it goes on with its limits, set
        // frequency and stopped flag.
        CopyDriveState(*prev, *nb);
        changed.push_back(nb->sbdm);
      }
    }
    for (const auto& ob : old) {
      if (!ob) continue;
      bool kept = false;
      for (const auto& nb : defs.drives) kept = kept || (nb && nb->sbdm == ob->sbdm);
      if (!kept) minus.push_back(ob->sbdm);
    }
    if (!plus.empty() || !minus.empty() || !changed.empty()) {
      // One line covers all drives: adding sb3, dropping sb2 and changing sb1 gives "bpqFc: +sb3
      // -sb2 ~sb1".
      std::string line = "bpqFc:";
      for (const auto& p : plus) line += " +" + p;
      for (const auto& m : minus) line += " -" + m;
      for (const auto& c : changed) line += " ~" + c;
      changes.push_back(line);
    }
    bpqList = defs.drives;
  }
  // Done after both locks are released, because it passes the loss on to the mirror and the
  // watcher.
  MarkNames(std::vector<std::string>(gone.begin(), gone.end()));
  if (rdoDats != defs.rdoDats) changes.push_back("rdoDats");
  rdoDats = std::move(defs.rdoDats);
  if (replyCheck != defs.replyCheck) changes.push_back("replyCheck");
  replyCheck = defs.replyCheck;
  if (sxplDefault_ != defs.sxplDefault) changes.push_back("sxplDefault");
  sxplDefault_ = defs.sxplDefault;
  // The limit reads follow the drives; a pass under way starts again.
  std::vector<std::string> cmds = LimitReadCommands();
  // An unchanged list keeps its index and results, so a reload that touches other settings does
  // not disturb a pass under way. Otherwise the index goes back to 0, since it could point past
  // the end of a shorter list.
  if (!tx50CmdLst || *tx50CmdLst != cmds) {
    tx50CmdLst = std::move(cmds);
    tx50CmdOk.reset();
    tx50CmdIdx = 0;
    tx50CmdErr.clear();
  }
  // A new drive starts from what pl.csv recorded of it (ReplayDriveLog).
  if (!added.empty()) {
    // Only added drives are seeded. The others were seeded when they first appeared, and their
    // entries bear the same names because the drive code did not change.
    Rtd& rtd = ctx_.services.rtd;
    for (const auto& b : added) {
      rtd.Set(fmt::format("{}_{}_sdpl", code, b->sbdm), b->sdpl.load());
      rtd.Set(fmt::format("{}_{}_sxpl", code, b->sbdm), b->sxpl.load());
      rtd.Set(fmt::format("{}_{}_xxpl", code, b->sbdm), b->xxpl.load());
      rtd.Set(fmt::format("{}_{}_stoped", code, b->sbdm), b->anzt_stopped.load());
    }
  }
  return changes;
}

void GuoLu::InitLoadSettingDat() {
  const std::string path = ctx_.filePl;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int e = errno;
    if (e == ENOENT) {
      ctx_.services.err.Println("初始化频率文件", path);
      // Append mode creates the missing file without truncating one that another task may have
      // created since the failed open.
      std::FILE* f = std::fopen(path.c_str(), "ab");
      if (f) std::fclose(f);
    } else {
      ctx_.services.err.Println(path, "读取文件错误：", std::strerror(e));
    }
  } else {
    std::ostringstream buf;
    buf << in.rdbuf();
    // Needs the drives and sxplDefault_ from InitLoadMetaConfig: records of a drive that is not in
    // the list are skipped.
    ReplaySettings(buf.str(), path);
  }
  // Records that could not reach pl.csv before the last stop were kept in
  // its side file: they are newer than everything in pl.csv (nothing is
  // appended to pl.csv while the side file is there), so they come last.
  std::ifstream side(HeldSideFile(path), std::ios::binary);
  if (side) {
    std::ostringstream buf;
    buf << side.rdbuf();
    Console(fmt::format("Init.pl: 待补存记录 {}\n", HeldSideFile(path)));
    ReplaySettings(buf.str(), HeldSideFile(path));
  }
}

void ReplayRecords(const std::string& code, std::string text,
                   const std::function<std::shared_ptr<Bpq>(std::string_view)>& find,
                   const std::function<bool(const Bpq&, const std::string&, int32_t)>& admit) {
  // Every line is appended whole with its line end: a last line without one
  // was torn by a crash in mid-write (such as "sdpl,45" of 4500).
  if (!text.empty() && text.back() != '\n') text.resize(text.rfind('\n') + 1);

  CsvReader reader(text);
  std::vector<std::string> f;
  for (;;) {
    CsvReader::Result r = reader.Next(f);
    if (r == CsvReader::Result::kEnd) break;
    if (r == CsvReader::Result::kBad) continue;  // changes nothing
    // Field 1 is the boiler code, 2 the drive code, 3 the operation and 4 the value. Start and
    // stop need only the first four fields, so shorter records are dropped here.
    if (f.size() < 4 || f[1] != code) continue;
    std::shared_ptr<Bpq> b = find(f[2]);
    if (!b) continue;
    const std::string& op = f[3];
    // A record without a value, or with one that is not a number, sets nothing.
    int32_t v = 0;
    bool hasV = false;
    if (f.size() >= 5) {
      if (const std::optional<int32_t> parsed = ParseDecimalInt32(f[4])) {
        v = *parsed;
        hasV = true;
      }
    }
    // Asked before anything is written, so a refused record changes neither the value nor its
    // "set" flag. Without an `admit` function every number is taken.
    if (hasV && (op == "sdpl" || op == "sxpl" || op == "xxpl") && admit && !admit(*b, op, v)) {
      continue;
    }
    if (op == "sdpl") {
      if (hasV) {
        b->sdpl = v;
        // The flag tells a logged 0 from a drive that has no record; Init mirrors only the values
        // flagged this way.
        b->sdplSet = true;
      }
    } else if (op == "sxpl") {
      if (hasV) {
        b->sxpl = v;
        b->sxplSet = true;
      }
    } else if (op == "xxpl") {
      if (hasV) {
        b->xxpl = v;
        b->xxplSet = true;
      }
    } else if (op == "stop") {
      // Start and stop records restore only the commanded flag. The running bit comes from the
      // board and is not touched by the replay.
      b->anzt_stopped = true;
    } else if (op == "start") {
      b->anzt_stopped = false;
    }
  }
}

void GuoLu::ReplaySettings(std::string text, const std::string& path) {
  // The boards' limits are not read yet: the configured one holds.
  ReplayRecords(
      code, std::move(text), [this](std::string_view sbdm) { return GetBpq(sbdm); },
      [&](const Bpq& b, const std::string& item, int32_t v) {
        return AdmitReplayed(b, item, v, sxplDefault_.load(), path);
      });
}

}  // namespace torvane
