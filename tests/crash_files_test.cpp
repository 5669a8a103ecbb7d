// Every file the service writes, killed, filled and made read-only at every
// step of a realistic sequence (support/crash_harness.h), then read back the
// way the service reads it at start. A new file kind is one more entry of
// Cases().
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "auth/accounts.h"
#include "funcs/append_file.h"
#include "funcs/csv.h"
#include "funcs/text.h"
#include "gl/guolu.h"
#include "modbus/modbus_map.h"
#include "notify/notifier.h"
#include "support/crash_harness.h"
#include "support/fake_clock.h"
#include "support/gl_rig.h"
#include "updata/auto_save.h"
#include "updata/drive_log.h"
#include "updata/event_log.h"
#include "updata/history.h"
#include "updata/mqtt_queue.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::CrashCase;
using testing::CrashLog;
using testing::CrashRun;
using testing::FakeClock;
using testing::Trouble;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// The ids ("r<id>" in the last field) of the whole lines of CSV text; a
// torn last line is no record, as every reader of these files has it.
std::vector<int> RecordIds(std::string text) {
  if (!text.empty() && text.back() != '\n') text.resize(text.rfind('\n') + 1);
  std::vector<int> ids;
  CsvReader reader(text);
  std::vector<std::string> f;
  for (;;) {
    const CsvReader::Result r = reader.Next(f);
    if (r == CsvReader::Result::kEnd) break;
    if (r == CsvReader::Result::kBad || f.empty() || f.back().size() < 2 || f.back()[0] != 'r') continue;
    ids.push_back(std::stoi(f.back().substr(1)));
  }
  return ids;
}

// Records handed to a writer that reports a record done only with the ones
// before it (held records go first): acknowledged together.
struct Pending {
  CrashRun& run;
  std::vector<int> ids;
  void Attempt(int id) {
    run.Attempt(id);
    ids.push_back(id);
  }
  void AllWritten() {
    for (int id : ids) run.Ack(id);
    ids.clear();
  }
  // After an orderly stop: what is in `files` is on disk; the rest was
  // written out as lost (console and error log).
  void SettleAtStop(const std::vector<std::string>& files) {
    std::set<int> there;
    for (const std::string& f : files) {
      for (int id : RecordIds(Slurp(f))) there.insert(id);
    }
    for (int id : ids) there.contains(id) ? run.Ack(id) : run.Gone(id);
    ids.clear();
  }
};

// pl.csv: commands acknowledged, held through a full disk and a file that
// cannot be opened, kept in the side file at a stop, merged at the start.
CrashCase DriveLogCase() {
  CrashCase c;
  c.name = "pl.csv";
  c.keepsFailures = true;
  c.minSteps = 30;
  c.run = [](CrashRun& r) {
    FakeClock clock(MakeLocalTime(2026, 12, 31, 23, 59, 50));
    ErrLog err(&clock, WriteFn());
    const std::string file = r.File("pl.csv");
    Pending p{r, {}};
    int id = 0;
    const auto append = [&](DriveLog& log) {
      p.Attempt(id);
      if (log.Append("l1", "sb1", {"sdpl", "r" + std::to_string(id++)})) p.AllWritten();
      clock.Advance(1s);
    };
    {
      DriveLog log(file, clock, err, 1h);
      log.Recover();
      for (int i = 0; i < 3; ++i) append(log);
      r.FailSteps(ENOSPC);
      for (int i = 0; i < 2; ++i) append(log);
      r.FailSteps(0);
      append(log);  // the held ones first
      r.FailSteps(EACCES, "/pl.csv");
      for (int i = 0; i < 2; ++i) append(log);
      log.Stop(nullptr);  // the held ones go to the side file
      r.FailSteps(0);
      p.SettleAtStop({file, HeldSideFile(file)});
    }
    for (int restart = 0; restart < 2; ++restart) {
      DriveLog log(file, clock, err, 1h);
      log.Recover();
      for (int i = 0; i < 2; ++i) append(log);
      log.Stop(nullptr);
      p.SettleAtStop({file, HeldSideFile(file)});
    }
  };
  c.reload = [](const std::string& dir) {
    // As at start: the side file merged, then the file read whole.
    FakeClock clock(MakeLocalTime(2027, 1, 2, 0, 0, 0));
    ErrLog err(&clock, WriteFn());
    const std::string file = dir + "/pl.csv";
    DriveLog log(file, clock, err, 1h);
    log.Recover();
    std::vector<int> ids = RecordIds(Slurp(file));
    for (int id : RecordIds(Slurp(HeldSideFile(file)))) ids.push_back(id);  // not merged yet
    log.Stop(nullptr);
    return ids;
  };
  return c;
}

// The monthly event files: a stop on the last day of December with lines
// held for its file, a start in January that merges them, a full disk.
CrashCase EventLogCase() {
  CrashCase c;
  c.name = "events";
  c.keepsFailures = true;
  c.minSteps = 30;
  c.run = [](CrashRun& r) {
    FakeClock clock(MakeLocalTime(2026, 12, 31, 23, 59, 50));
    ErrLog err(&clock, WriteFn());
    Pending p{r, {}};
    int id = 0;
    const auto append = [&](EventLog& log) {
      p.Attempt(id);
      log.Append({"", "cmd", "192.0.2.7", "l1_sb1", "sdpl", "r" + std::to_string(id++), kEventAccepted});
      if (log.Held() == 0) p.AllWritten();
      clock.Advance(1s);
    };
    const auto files = [&] {
      std::vector<std::string> out;
      for (const char* m : {"2026-12", "2027-01"}) {
        const std::string f = r.File(std::string("events-") + m + ".csv");
        out.push_back(f);
        out.push_back(HeldSideFile(f));
      }
      return out;
    };
    {
      EventLog log(r.dir(), &clock, err, 1h);
      log.Recover();
      for (int i = 0; i < 3; ++i) append(log);
      r.FailSteps(EACCES, "/events-2026-12.csv");
      for (int i = 0; i < 2; ++i) append(log);
      log.Stop(nullptr);
      r.FailSteps(0);
      p.SettleAtStop(files());
    }
    clock.Set(MakeLocalTime(2027, 1, 1, 0, 0, 5));  // started again in the new month
    {
      EventLog log(r.dir(), &clock, err, 1h);
      log.Recover();
      for (int i = 0; i < 2; ++i) append(log);
      r.FailSteps(ENOSPC);
      for (int i = 0; i < 2; ++i) append(log);
      r.FailSteps(0);
      append(log);
      log.Stop(nullptr);
      p.SettleAtStop(files());
    }
    {
      EventLog log(r.dir(), &clock, err, 1h);
      log.Recover();
      append(log);
      log.Stop(nullptr);
      p.SettleAtStop(files());
    }
  };
  c.reload = [](const std::string& dir) {
    FakeClock clock(MakeLocalTime(2027, 1, 2, 0, 0, 0));
    ErrLog err(&clock, WriteFn());
    EventLog log(dir, &clock, err, 1h);
    log.Recover();
    std::vector<int> ids;
    for (const EventRecord& e : log.Read(MakeLocalTime(2026, 12, 1, 0, 0, 0), clock.Now())) {
      ids.push_back(std::stoi(e.value.substr(1)));
    }
    log.Stop(nullptr);
    return ids;
  };
  return c;
}

// The energy file: totals saved each minute and at each stop, loaded at each
// start; a full disk and a month change on the way.
CrashCase EnergyCase() {
  CrashCase c;
  c.name = "zscnl";
  c.minSteps = 20;
  c.run = [](CrashRun& r) {
    testing::GlRig rig(r.dir(), testing::GlRig::kQuiet);
    rig.rtd.Set("l1_gls_ll", int32_t{100});
    rig.rtd.Set("l1_glgs_wd", int32_t{700});
    rig.rtd.Set("l1_glhs_wd", int32_t{500});
    const auto save = [&](GuoLu& gl) {
      const int before = r.Failures();
      gl.SaveZscnlOnce();
      if (r.Failures() == before) r.Note("e", "saved " + std::to_string(static_cast<int64_t>(gl.Zscnl().first)));
    };
    for (int start = 0; start < 3; ++start) {
      GlContext ctx = rig.Context();
      ctx.energyStepLimit = 300s;
      GuoLu gl(1, ctx);
      gl.code = "l1";
      gl.InitLoadZscnl();
      r.Note("e", "loaded " + std::to_string(static_cast<int64_t>(gl.Zscnl().first)));
      for (int minute = 0; minute < 3; ++minute) {
        if (start == 1 && minute == 1) r.FailSteps(ENOSPC);
        if (start == 1 && minute == 2) r.FailSteps(0);
        if (start == 2 && minute == 1) rig.clock.Set(MakeLocalTime(2027, 1, 1, 0, 0, 0));
        rig.clock.Advance(60s);
        gl.Calc_zsc_nl();
        save(gl);
      }
      save(gl);  // the stop's save
    }
  };
  c.reload = [](const std::string&) { return std::vector<int>{}; };
  c.check = [](const std::string& dir, const CrashLog& log) {
    testing::GlRig rig(dir, testing::GlRig::kQuiet);
    GlContext ctx = rig.Context();
    GuoLu gl(1, ctx);
    gl.code = "l1";
    gl.InitLoadZscnl();
    int64_t saved = 0;
    auto [b, e] = log.notes.equal_range("e");
    for (auto it = b; it != e; ++it) {
      const std::string& what = it->second;
      const int64_t v = std::stoll(what.substr(what.find(' ') + 1));
      if (what.starts_with("saved")) saved = std::max(saved, v);
      if (what.starts_with("loaded")) {
        EXPECT_GE(v, saved) << "a start took a total back";
      }
    }
    EXPECT_GE(static_cast<int64_t>(gl.Zscnl().first), saved) << "the saved total went back";
  };
  return c;
}

// The minute snapshot file across a year's end, trimmed of last year's lines
// (copy, sync, rename) between appends.
CrashCase SnapshotCase() {
  static const Clock::WallTime kFirst = MakeLocalTime(2026, 12, 31, 23, 56, 0);
  static const Clock::WallTime kYear = MakeLocalTime(2027, 1, 1, 0, 0, 0);
  CrashCase c;
  c.name = "snapshots";
  c.minSteps = 20;
  c.run = [](CrashRun& r) {
    ErrLog err(Clock::Real(), WriteFn());
    const std::string path = r.File("gl12-ls.dat");
    int id = 0;
    const auto append = [&] {
      const int i = id++;
      r.Attempt(i);
      const std::string line = FormatRfc3339(kFirst + std::chrono::minutes(i)) + " {\"id\":" + std::to_string(i) + "}\n";
      std::string why;
      MutexLock lock(SnapshotFilesMutex());
      if (AppendFile(path, line, err, &why)) r.Ack(i);
    };
    for (int i = 0; i < 6; ++i) append();  // 0-3 of 2026
    r.FailSteps(ENOSPC);
    append();
    r.FailSteps(0);
    std::string why;
    for (int i = 0; i < 4; ++i) r.Gone(i);  // last year's: the trim may take them from here on
    if (TrimSnapshotFile(path, kYear, &why) > 0) r.Note("trimmed", "1");
    for (int i = 0; i < 2; ++i) append();
    r.FailSteps(EROFS);
    append();
    r.FailSteps(0);
    append();
  };
  c.reload = [](const std::string& dir) {
    HistoryStore store;
    const int64_t from = std::chrono::duration_cast<std::chrono::seconds>(kFirst.time_since_epoch()).count();
    const HistoryResult h = store.Query(SnapshotFiles(dir, "gl12-ls.dat"), {"id"}, from, from + 3600, 60);
    std::vector<int> ids;
    for (const auto& b : h.series.at(0).second) {
      if (!b) continue;
      for (int64_t n = 0; n < b->count; ++n) ids.push_back(static_cast<int>(b->last));
    }
    return ids;
  };
  c.check = [](const std::string& dir, const CrashLog& log) {
    // Last year's lines: all there (no trim, or a trim cut short) or none.
    std::string text = Slurp(dir + "/gl12-ls.dat");
    int old = 0;
    for (int i = 0; i < 4; ++i) old += text.find("{\"id\":" + std::to_string(i) + "}") != std::string::npos;
    const int acked = static_cast<int>(std::count_if(log.acked.begin(), log.acked.end(), [](int i) { return i < 4; }));
    EXPECT_TRUE(old == 0 || old == acked) << old << " of last year's " << acked << " lines";
    if (log.notes.contains("trimmed")) {
      EXPECT_EQ(old, 0);
    }
  };
  return c;
}

// users.ini: accounts added one by one, rewritten whole each time; a refused
// change must not turn up later.
CrashCase AccountsCase() {
  CrashCase c;
  c.name = "users.ini";
  c.ordered = false;
  c.minSteps = 20;
  c.run = [](CrashRun& r) {
    FakeClock clock(MakeLocalTime(2026, 12, 31, 23, 59, 50));
    int id = 0;
    const auto add = [&](AccountStore& s) {
      const int i = id++;
      r.Attempt(i);
      if (s.AddUser({"u" + std::to_string(i), Role::kOperator, "$argon2id$v=19$x", "2026-12-31"}) == nullptr) {
        r.Ack(i);
      } else {
        r.Note("refused", std::to_string(i));
      }
    };
    for (int start = 0; start < 2; ++start) {
      AccountStore s(r.File("users.ini"), &clock);
      (void)s.Load();
      add(s);
      add(s);
      r.FailSteps(start == 0 ? ENOSPC : EROFS, start == 0 ? "" : "/users.ini.new");
      add(s);
      r.FailSteps(0);
      add(s);
    }
  };
  c.reload = [](const std::string& dir) {
    FakeClock clock(MakeLocalTime(2027, 1, 1, 0, 0, 0));
    AccountStore s(dir + "/users.ini", &clock);
    EXPECT_EQ(s.Load(), nullptr);
    std::vector<int> ids;
    for (const Account& a : s.Users()) ids.push_back(std::stoi(a.name.substr(1)));
    return ids;
  };
  c.check = [](const std::string& dir, const CrashLog& log) {
    const std::string text = Slurp(dir + "/users.ini");
    auto [b, e] = log.notes.equal_range("refused");
    for (auto it = b; it != e; ++it) {
      EXPECT_EQ(text.find("name = u" + it->second + "\n"), std::string::npos)
          << "refused account u" << it->second << " is there";
    }
  };
  return c;
}

// <dirData>/modbus-map.csv: each version written whole over the last.
CrashCase ModbusMapCase() {
  static const auto version = [](int g) {
    ModbusMap m;
    for (int i = 0; i <= g; ++i) {
      MbEntry e;
      e.address = static_cast<uint16_t>(1000 + 2 * i);
      e.key = "l1_v" + std::to_string(g) + "_" + std::to_string(i);
      e.label = std::string(200, 'x');  // several writes' worth over the versions
      m.entries.push_back(e);
    }
    m.Index();
    return m;
  };
  CrashCase c;
  c.name = "modbus-map.csv";
  c.latestOnly = true;
  c.minSteps = 15;
  c.run = [](CrashRun& r) {
    int g = 0;
    const auto save = [&] {
      r.Attempt(g);
      if (SaveLastMap(r.dir(), version(g))) r.Ack(g);
      ++g;
    };
    save();
    save();
    r.FailSteps(ENOSPC);
    save();
    r.FailSteps(EROFS, "/modbus-map.csv.new");
    save();
    r.FailSteps(0);
    save();
  };
  c.reload = [](const std::string& dir) {
    std::vector<int> ids;
    const std::optional<std::string> text = ReadLastMap(dir);
    if (!text) return ids;
    for (int g = 0; g < 10; ++g) {
      if (*text == version(g).Csv()) return std::vector<int>{g};
    }
    return std::vector<int>{-1};  // torn or mixed
  };
  return c;
}

// The MQTT queue as the link drives it: pushes, deliveries settled, the head
// saved, a restart, a full disk.
CrashCase MqttQueueCase() {
  CrashCase c;
  c.name = "mqtt-queue";
  c.minSteps = 40;
  c.run = [](CrashRun& r) {
    int id = 0;
    const auto push = [&](MqttDiskQueue& q) {
      const int i = id++;
      r.Attempt(i);
      MqttMessage m{MqttClass::kDrive, false, "t/1", "", std::to_string(i) + std::string(60, '.')};
      if (q.Push(m) == nullptr) r.Ack(i);
    };
    const auto deliver = [&](MqttDiskQueue& q, int n) {
      MqttDiskQueue::Pos at = q.Head();
      MqttMessage m;
      for (int a = 0; a < n && q.Read(&at, &m); ++a) {
        if (!q.Consume(at, m.cls)) break;
        r.Gone(std::stoi(m.payload));
      }
      (void)q.Sync();
    };
    for (int start = 0; start < 2; ++start) {
      MqttDiskQueue q(r.File("q"), 3000, 600);
      if (q.Open() != nullptr) std::_Exit(2);
      for (int n = 0; n < 12; ++n) {
        if (start == 1 && n == 4) r.FailSteps(ENOSPC);
        if (start == 1 && n == 6) r.FailSteps(0);
        push(q);
        if (n % 4 == 3) deliver(q, 3);
      }
      (void)q.Sync();
    }
  };
  c.reload = [](const std::string& dir) {
    MqttDiskQueue q(dir + "/q", 3000, 600);
    std::vector<int> ids;
    if (q.Open() != nullptr) return std::vector<int>{-1};
    MqttDiskQueue::Pos at = q.Head();
    MqttMessage m;
    while (q.Read(&at, &m)) ids.push_back(std::stoi(m.payload));
    return ids;
  };
  return c;
}

// A notification channel's queue as its thread drives it: messages queued and
// synced before sending, sent ones settled, a restart, a full disk.
CrashCase NotifyQueueCase() {
  CrashCase c;
  c.name = "notify-queue";
  c.minSteps = 24;
  c.run = [](CrashRun& r) {
    int id = 0;
    for (int start = 0; start < 2; ++start) {
      SegmentQueue q(NotifyQueueFormat(), r.File("nq"), 3000);
      if (q.Open() != nullptr) std::_Exit(2);
      for (int n = 0; n < 12; ++n) {
        if (start == 1 && n == 4) r.FailSteps(ENOSPC);
        if (start == 1 && n == 6) r.FailSteps(0);
        const int i = id++;
        r.Attempt(i);
        // A message is taken once it is on the disk (pushed and synced).
        if (q.Push("{\"id\":" + std::to_string(i) + ",\"text\":\"" + std::string(60, 'x') + "\"}") == nullptr &&
            q.Sync() == nullptr) {
          r.Ack(i);
        }
        if (n % 4 == 3) {  // the channel took the oldest two
          SegmentQueue::Pos at = q.Head();
          std::string body;
          for (int a = 0; a < 2 && q.Read(&at, &body); ++a) {
            if (!q.Consume(at, 0)) break;
            r.Gone(std::stoi(body.substr(6)));
          }
          (void)q.Sync();
        }
      }
    }
  };
  c.reload = [](const std::string& dir) {
    SegmentQueue q(NotifyQueueFormat(), dir + "/nq", 3000);
    std::vector<int> ids;
    if (q.Open() != nullptr) return std::vector<int>{-1};
    SegmentQueue::Pos at = q.Head();
    std::string body;
    while (q.Read(&at, &body)) ids.push_back(std::stoi(body.substr(6)));
    return ids;
  };
  return c;
}

const std::vector<CrashCase>& Cases() {
  static const std::vector<CrashCase> cases{DriveLogCase(), EventLogCase(),  EnergyCase(),
                                            SnapshotCase(), AccountsCase(),  ModbusMapCase(),
                                            MqttQueueCase(), NotifyQueueCase()};
  return cases;
}

class EveryStep : public ::testing::TestWithParam<std::tuple<size_t, Trouble>> {};

TEST_P(EveryStep, AcknowledgedRecordsSurviveOnceAndInOrder) {
  const auto [index, trouble] = GetParam();
  testing::RunAtEveryStep(Cases().at(index), trouble);
}

std::string ParamName(const ::testing::TestParamInfo<EveryStep::ParamType>& info) {
  const auto [index, trouble] = info.param;
  std::string name = Cases().at(index).name;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  switch (trouble) {
    case Trouble::kKill:
      return name + "_Kill";
    case Trouble::kFull:
      return name + "_DiskFull";
    case Trouble::kReadOnly:
      return name + "_ReadOnly";
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Files, EveryStep,
                         ::testing::Combine(::testing::Range<size_t>(0, Cases().size()),
                                            ::testing::Values(Trouble::kKill, Trouble::kFull,
                                                              Trouble::kReadOnly)),
                         ParamName);

}  // namespace
}  // namespace torvane
