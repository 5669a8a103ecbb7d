// Boiler registry: definitions from the boiler's INI section, the lookups,
// the replay of the drive-control log and the table seeds.
#include "gl/guolu.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "funcs/decode.h"
#include "support/gl_rig.h"

namespace torvane {
namespace {

using testing::GlRig;

size_t Lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::string RegText(const std::optional<std::array<uint8_t, 2>>& reg) {
  return reg ? fmt::format("{:02x}{:02x}", (*reg)[0], (*reg)[1]) : "";
}

// Every slot: "_" when empty, else "code#id:fc40-fc30-upper-lower".
std::string Slots(const GuoLu& gl) {
  std::vector<std::string> out;
  for (const auto& b : *gl.bpqList) {
    out.push_back(b ? fmt::format("{}#{}:{:02x}-{:02x}-{}-{}", b->sbdm, b->id, b->fc40, b->fc30,
                                  RegText(b->fc56Sxpl), RegText(b->fc56Xxpl))
                    : "_");
  }
  return fmt::format("{}", fmt::join(out, " "));
}

std::optional<RtdValue> At(const GlRig& rig, const std::string& key) {
  return rig.rtd.Get(key);
}

TEST(GuoLuInit, AddressWithoutSectionAndMissingLog) {
  GlRig rig;
  rig.Ini("[kzb:1]\nbpqFc = a:40-30--\nres40 = x:2\n");
  GuoLu gl(7, rig.Context());
  gl.Init();
  EXPECT_EQ(gl.code, "l7");
  ASSERT_TRUE(gl.fc40ResHdr.has_value());
  for (const auto& h : *gl.fc40ResHdr) EXPECT_EQ(h, "");
  EXPECT_TRUE(gl.Drives().empty());
  ASSERT_TRUE(gl.tx50CmdLst.has_value());
  EXPECT_TRUE(gl.tx50CmdLst->empty());
  EXPECT_EQ(gl.rdoDats, "");
  EXPECT_EQ(rig.rtd.Size(), 0u);
  // The missing drive-control log is reported once and created empty.
  const std::string err = rig.errText.text();
  EXPECT_EQ(Lines(err), 1u) << err;
  EXPECT_NE(err.find("初始化频率文件"), std::string::npos) << err;
  EXPECT_NE(err.find(testing::LogEscaped(rig.dir.File("pl.csv"))), std::string::npos) << err;
  EXPECT_EQ(testing::ReadFileText(rig.dir.File("pl.csv")), "");
}

// A block whose reads fail past the limit marks its readings; the power,
// computed from the flow and the two temperatures, goes with any of them,
// in the table and to Redis at once. The energy total, a counter the
// service keeps, stays.
TEST(GuoLuMarks, PowerIsLostWithItsInputsAndTheTotalStays) {
  GlRig rig;
  rig.Ini("[kzb:1]\nres40 = 1-, l1_yl:2U\nres41 = 1-, l1_gls_ll:2U, l1_glgs_wd:2U, l1_glhs_wd:2U\n");
  GuoLu gl(1, rig.Context());
  gl.Init();
  rig.rtd.Set("l1_sc_gl", 2372);
  rig.rtd.Set("l1_sc_nl", 5);
  rig.rtd.Set("l1_yl", 120);
  gl.MarkAllDisconnected();
  EXPECT_EQ(rig.rtd.Get("l1_sc_gl"), RtdValue(std::string("-X-")));
  EXPECT_EQ(rig.rtd.Get("l1_sc_nl"), RtdValue(5));
  EXPECT_EQ(rig.mirror.Values()["l1_sc_gl"], "-X-");
  EXPECT_EQ(rig.mirror.Values().count("l1_sc_nl"), 0u);
}

TEST(GuoLuInit, HeadersFallBackOnlyWhenAbsent) {
  GlRig rig;
  rig.Ini(
      "[KZB:1]\n"
      "res40 = a:2, b:2\n"
      "RES41 = c:2\n"
      "res43 = 15-, l1_yx_ztw:1, l1_bj_ztw:1\n"
      "res45 =\n"
      "res46 = z:4\n"
      "RdoDats = l1_rdo12,l1_gs_wd\n");
  GuoLu gl(1, rig.Context());
  gl.Init();
  const std::array<std::string, 8> want = {
      "a:2, b:2", "c:2", "",    "15-, l1_yx_ztw:1, l1_bj_ztw:1",  // 0x40..0x43
      "a:2, b:2", "",    "z:4", "15-, l1_yx_ztw:1, l1_bj_ztw:1"};
  EXPECT_EQ(*gl.fc40ResHdr, want);
  EXPECT_EQ(gl.rdoDats, "l1_rdo12,l1_gs_wd");
  // The copied header decodes like its original.
  EXPECT_EQ(gl.fc40Hdr[4].items.size(), 2u);
  EXPECT_EQ(gl.fc40Hdr[4].size, gl.fc40Hdr[0].size);
  EXPECT_TRUE(gl.fc40Hdr[5].items.empty());
  EXPECT_NE(rig.debugText.text().find("l1 fc40ResHdr.4=a:2, b:2\n"), std::string::npos)
      << rig.debugText.text();
}

TEST(GuoLuInit, FormulasAreTrimmedOfUnicodeSpaces) {
  GlRig rig;
  rig.Ini(
      "[formular]\n"
      "A1 = \u3000*10\u00a0\n"
      "b = \u00a0 \u3000\n"
      "c = +5\n"
      // Longer than a string keeps in place: the value is read from the heap.
      "d = \u3000*10,/3,+100,-20,*2,/5,+1\u00a0\n");
  GuoLu gl(1, rig.Context());
  gl.InitLoadMetaConfig();
  const std::map<std::string, std::string> want = {
      {"a1", "*10"}, {"c", "+5"}, {"d", "*10,/3,+100,-20,*2,/5,+1"}};
  EXPECT_EQ(rig.formulas.byName, want);
  EXPECT_EQ(calc(12, *rig.formulas.Find("a1")), 120);
  EXPECT_EQ(parseInt("\u3000 12"), 12);
  EXPECT_EQ(parseInt("12\u00a0"), 12);
}

// The drive list, its configuration errors (one error-log line each, naming
// the section and the entry) and the limit-register read commands.
TEST(GuoLuInit, DriveListGrammar) {
  struct Case {
    const char* bpqFc;
    const char* slots;
    const char* tx50;
    std::vector<std::string> errors;  // one error line for each, holding the text
  } cases[] = {
      {"a:40-30--, ,c:42-32-0148-0150",
       "a#0:40-30-- _ c#2:42-32-0148-0150 _ _ _ _ _",
       "c:sxpl c:xxpl",
       {}},
      // Registers are four hex digits and codes two: anything else is no
      // guess at a register or code, the entry is refused (its slot stays).
      {"e:41-31-0148-00148, f:4A-3a-10000-0150, m:4b-3b-0148-0150",
       "_ _ m#2:4b-3b-0148-0150 _ _ _ _ _",
       "m:sxpl m:xxpl",
       {"第1项格式错误: e:41-31-0148-00148（下限寄存器",
        "第2项格式错误: f:4A-3a-10000-0150（上限寄存器"}},
      {"k:44-34-0149-", "k#0:44-34-0149- _ _ _ _ _ _ _", "k:sxpl", {"k:44-34-0149-"}},
      // An escaped comma stays inside the entry, where it is no register.
      {"x:40-30--\\,junk, y:41-31--", "_ y#1:41-31-- _ _ _ _ _ _", "", {"x:40-30--,junk"}},
      // An entry that does not match keeps its position; an empty position
      // before the trailing comma counts.
      {"g:100-130--, bad entry, h:43-33--, ,",
       "_ _ h#2:43-33-- _ _ _ _ _",
       "",
       {"第1项格式错误: g:100-130--（固定读功能码", "第2项格式错误: bad entry"}},
      {"d0:40---,d1:41---,d2:42---,d3:43---,d4:44---,d5:45---,d6:46---,d7:47---,",
       "d0#0:40-00-- d1#1:41-00-- d2#2:42-00-- d3#3:43-00-- d4#4:44-00-- d5#5:45-00-- d6#6:46-00-- "
       "d7#7:47-00--",
       "",
       {}},
      {",d1:41---,d2:42---,d3:43---,d4:44---,d5:45---,d6:46---,d7:47---,d8:48---",
       "_ d1#1:41-00-- d2#2:42-00-- d3#3:43-00-- d4#4:44-00-- d5#5:45-00-- d6#6:46-00-- "
       "d7#7:47-00--",
       "",
       {"d8:48---"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bpqFc);
    GlRig rig;
    rig.Ini(fmt::format("[kzb:1]\nbpqFc = {}\nres40 = l1_a_pl:2\n", c.bpqFc));
    testing::WriteFileText(rig.dir.File("pl.csv"), "");
    GuoLu gl(1, rig.Context());
    gl.Init();
    EXPECT_EQ(Slots(gl), c.slots);
    EXPECT_EQ(fmt::format("{}", fmt::join(*gl.tx50CmdLst, " ")), c.tx50);
    const std::string err = rig.errText.text();
    EXPECT_EQ(Lines(err), c.errors.size()) << err;
    for (const std::string& e : c.errors) {
      EXPECT_NE(err.find("kzb:1"), std::string::npos) << err;
      EXPECT_NE(err.find(e), std::string::npos) << err;
    }
    // The boiler is set up all the same: header, seeds of every drive.
    EXPECT_EQ((*gl.fc40ResHdr)[0], "l1_a_pl:2");
    for (const auto& b : gl.Drives()) {
      for (const char* item : {"sdpl", "sxpl", "xxpl", "stoped"}) {
        EXPECT_TRUE(At(rig, fmt::format("l1_{}_{}", b->sbdm, item))) << b->sbdm << item;
      }
    }
  }
}

TEST(GuoLuInit, DebugLinesOfTheDrives) {
  GlRig rig;
  rig.Ini("[kzb:1]\nbpqFc = a:40-30--, ,c:42-32-0148-0150\n");
  GuoLu gl(1, rig.Context());
  gl.Init();
  const std::string dbg = rig.debugText.text();
  for (const char* line : {"bpq.a  \n", "bpq.c 0148 0150\n", "tx50CmdLst= [c:sxpl c:xxpl]\n"}) {
    EXPECT_NE(dbg.find(line), std::string::npos) << line << "\n" << dbg;
  }
}

TEST(GuoLuLookups, FirstMatchInSlotOrder) {
  GlRig rig;
  rig.Ini("[kzb:3]\nbpqFc = a:40-30--, A:40-31--, a:41-32--\nrdoDats = l3_rdo12,l3_gs_wd\n");
  auto gl = std::make_shared<GuoLu>(3, rig.Context());
  gl->Init();
  ASSERT_NE(gl->GetBpq("a"), nullptr);
  EXPECT_EQ(gl->GetBpq("a")->id, 0);
  EXPECT_EQ(gl->GetBpq("A")->id, 1);  // case matters
  EXPECT_EQ(gl->GetBpq("b"), nullptr);
  EXPECT_EQ(gl->GetBpqByFc40(0x40)->id, 0);
  EXPECT_EQ(gl->GetBpqByFc40(0x41)->id, 2);
  EXPECT_EQ(gl->GetBpqByFc40(0x47), nullptr);
  // Plain substring test, so a part of a longer name counts.
  EXPECT_TRUE(gl->IsRdoDats("l3_rdo1"));
  EXPECT_TRUE(gl->IsRdoDats("gs_wd"));
  EXPECT_FALSE(gl->IsRdoDats("l3_hs_wd"));

  GlRig other;
  auto gl9 = std::make_shared<GuoLu>(9, other.Context());
  gl9->Init();
  auto dup = std::make_shared<GuoLu>(3, other.Context());
  dup->code = "l3b";
  std::vector<std::shared_ptr<GuoLu>> list;
  GlRoster roster(list);
  list = {gl9, gl, dup};
  EXPECT_EQ(roster.GetGuoLuByAddr(3), nullptr) << "no lookups while the list is being filled";
  roster.MarkReady();
  EXPECT_EQ(roster.GetGuoLuByAddr(3), gl);
  EXPECT_EQ(roster.GetGuoLuByAddr(4), nullptr);
  EXPECT_EQ(roster.GetGuoLuByCode("l9"), gl9);
  EXPECT_EQ(roster.GetGuoLuByCode("l3b"), dup);
  EXPECT_EQ(roster.GetGuoLuByCode("L9"), nullptr);
}

// The log replays from the top, for this boiler and its drives only; a line
// the reader rejects and a torn last line change nothing.
TEST(GuoLuReplay, LastRecordOfEachKindWins) {
  GlRig rig;
  rig.Ini("[kzb:1]\nbpqFc = xhb1:40-30-0148-0150, xhb2:41-31-0149-0151\n");
  testing::WriteFileText(rig.dir.File("pl.csv"),
                         "2019-10-26 08:00:00,l1,xhb1,sdpl,3500\n"
                         "2019-10-26 08:00:01,l1,xhb2,sdpl,3000\n"
                         "2019-10-26 08:01:00,l1,xhb1,sdpl,4000\n"
                         "2019-10-26 08:02:00,l1,xhb1,stop\n"
                         "2019-10-26 08:03:00,l1,xhb1,start\n"
                         "2019-10-26 08:04:00,l1,xhb2,stop\r\n"
                         "2019-10-26 08:05:00,l2,xhb1,sdpl,1234\n"
                         "2019-10-26 08:05:01,L1,xhb1,sdpl,1234\n"
                         "2019-10-26 08:05:02,l1,xhb9,sdpl,1111\n"
                         "2019-10-26 08:05:03,l1,XHB1,stop\n"
                         "2019-10-26 08:05:04,l1,xhb1,pause\n"
                         "2019-10-26 08:05:05,l1,xhb1,sxpl,abc\n"
                         "2019-10-26 08:05:06,l1,xhb1,xxpl\n"
                         "2019-10-26 08:05:07,l1,xhb1\n"
                         "2019-10-26 08:05:08,l1,xhb1,sdpl, 2000\n"
                         "2019-10-26 08:06:00,l1,xhb1,stop,\"x\"y\n"
                         "2019-10-26 08:06:01,l1,xhb1,sxpl,\"4800\"\n"
                         "2019-10-26 08:06:02,l1,xhb2,xxpl,1500\r\n"
                         "2019-10-26 08:07:00,l1,xhb2,sdpl,45");  // torn: 4500 was being written
  GuoLu gl(1, rig.Context());
  gl.Init();
  auto x1 = gl.GetBpq("xhb1");
  auto x2 = gl.GetBpq("xhb2");
  EXPECT_EQ(x1->sdpl, 4000);
  EXPECT_FALSE(x1->anzt_stopped);
  EXPECT_EQ(x1->sxpl, 4800);
  EXPECT_EQ(x1->xxpl, 0);
  EXPECT_EQ(x2->sdpl, 3000);
  EXPECT_TRUE(x2->anzt_stopped);
  EXPECT_EQ(x2->sxpl, 0);
  EXPECT_EQ(x2->xxpl, 1500);
  EXPECT_EQ(rig.pending.Size(), 0u);

  // The table is seeded with the restored values.
  const std::vector<std::pair<std::string, RtdValue>> seeds = {
      {"l1_xhb1_sdpl", 4000},    {"l1_xhb1_sxpl", 4800},  {"l1_xhb1_xxpl", 0},
      {"l1_xhb1_stoped", false}, {"l1_xhb2_sdpl", 3000},  {"l1_xhb2_sxpl", 0},
      {"l1_xhb2_xxpl", 1500},    {"l1_xhb2_stoped", true}};
  for (const auto& [key, value] : seeds) EXPECT_EQ(At(rig, key), value) << key;
  EXPECT_EQ(rig.rtd.Size(), seeds.size());
  EXPECT_EQ(rig.errText.text(), "");
  // The frequencies the log gave go to Redis at once, without expiry: it may
  // hold older ones; frequencies nobody gave (0) are not written as values.
  const std::map<std::string, std::string> mirrored = {
      {"l1_xhb1_sdpl", "4000"}, {"l1_xhb1_sxpl", "4800"}, {"l1_xhb2_sdpl", "3000"},
      {"l1_xhb2_xxpl", "1500"}};
  EXPECT_EQ(rig.mirror.Persistent(), mirrored);
}

}  // namespace
}  // namespace torvane

namespace torvane {
namespace {

// A reload's new definitions: a drive that stays keeps its object and state,
// one whose registers changed keeps its state in a new object, a new one
// starts from pl.csv's records, a removed one is gone; the limit reads follow.
TEST(GuoLuReload, DrivesKeepTheirStateAndNewOnesReplayTheLog) {
  GlRig rig;
  rig.Ini("[kzb:1]\nres40 = l1_a:2U\nbpqFc = a:40-30-0148-0150, b:41-31--, c:42-32--\n");
  GuoLu gl(1, rig.Context());
  gl.Init();
  std::shared_ptr<Bpq> a = gl.GetBpq("a");
  gl.GetBpq("a")->sdpl = 3000;
  gl.GetBpq("b")->sdpl = 2000;
  gl.GetBpq("b")->anzt_stopped = true;
  gl.tx50CmdIdx = 1;
  // What the log recorded of a drive that is not defined yet.
  testing::WriteFileText(rig.dir.File("pl.csv"), "2019-10-26 08:00:00,l1,d,sdpl,4200\n");

  IniFile next;
  ASSERT_FALSE(next.LoadText("[kzb:1]\nres40 = l1_a:2U, l1_z:2U\nrdoDats = l1_a\n"
                             "bpqFc = a:40-30-0148-0150, b:41-31-0149-, d:43-33--\n",
                             "torvane.ini"));
  GlDefs defs = gl.ReadDefs(next);
  gl.ReplayDriveLog(defs);
  const std::vector<std::string> changes = gl.ApplyDefs(std::move(defs));
  EXPECT_EQ(changes, (std::vector<std::string>{"res40", "res44", "bpqFc: +d -c ~b", "rdoDats"}));
  EXPECT_EQ(gl.GetBpq("a"), a);  // the same object
  EXPECT_EQ(gl.GetBpq("b")->sdpl.load(), 2000);
  EXPECT_TRUE(gl.GetBpq("b")->anzt_stopped.load());
  ASSERT_TRUE(gl.GetBpq("b")->fc56Sxpl.has_value());
  EXPECT_EQ(gl.GetBpq("c"), nullptr);
  EXPECT_EQ(gl.GetBpq("d")->sdpl.load(), 4200);
  EXPECT_EQ(At(rig, "l1_d_sdpl"), RtdValue(int32_t{4200}));
  EXPECT_EQ(*gl.tx50CmdLst, (std::vector<std::string>{"a:sxpl", "a:xxpl", "b:sxpl"}));
  EXPECT_EQ(gl.tx50CmdIdx, 0);
  EXPECT_EQ(gl.fc40Hdr[0].items.size(), 2u);
  EXPECT_EQ((*gl.HeaderTexts())[0], "l1_a:2U, l1_z:2U");
  // The same definitions again change nothing.
  EXPECT_TRUE(gl.ApplyDefs(gl.ReadDefs(next)).empty());
}

// Each named reading once, for the block answered last among those naming it;
// power and energy as good as the worst of their inputs.
TEST(GuoLuQuality, ReadingStatesByBlockAge) {
  struct Case {
    const char* what;
    std::function<void(GuoLu&, Clock::WallTime now)> setup;
    // name -> "quality@block"
    std::map<std::string, std::string> want;
  };
  using std::chrono::seconds;
  const auto at = [](Clock::WallTime t) { return t.time_since_epoch().count(); };
  const Case cases[] = {
      {"never answered",
       [](GuoLu&, Clock::WallTime) {},
       {{"l1_gls_ll", "unread@0"}, {"l1_glgs_wd", "unread@0"}, {"l1_glhs_wd", "unread@1"},
        {"l1_lt_wd", "unread@1"}, {"l1_sc_gl", "unread@-1"}, {"l1_sc_nl", "unread@-1"}}},
      {"all fresh, power computed",
       [&](GuoLu& g, Clock::WallTime now) {
         g.blockAnswer[0] = at(now - seconds(3));
         g.blockAnswer[1] = at(now - seconds(1));
         g.blockAnswer[4] = at(now - seconds(2));
         g.Calc_zsc_nl();
       },
       // The default copy res44 answered after res40: its block supplies them.
       {{"l1_gls_ll", "good@4"}, {"l1_glgs_wd", "good@4"}, {"l1_glhs_wd", "good@1"},
        {"l1_lt_wd", "good@1"}, {"l1_sc_gl", "good@-1"}, {"l1_sc_nl", "good@-1"}}},
      {"one block past its expiry",
       [&](GuoLu& g, Clock::WallTime now) {
         g.blockAnswer[0] = at(now - seconds(1));
         g.blockAnswer[1] = at(now - g.StaleAfter() - seconds(1));
         g.Calc_zsc_nl();
       },
       {{"l1_gls_ll", "good@0"}, {"l1_glgs_wd", "good@0"}, {"l1_glhs_wd", "stale@1"},
        {"l1_lt_wd", "stale@1"}, {"l1_sc_gl", "stale@-1"}, {"l1_sc_nl", "stale@-1"}}},
      {"board silent",
       [&](GuoLu& g, Clock::WallTime now) {
         g.blockAnswer[0] = at(now - seconds(1));
         g.blockAnswer[1] = at(now - seconds(1));
         g.Calc_zsc_nl();
         g.txErrTimes = 6;
       },
       {{"l1_gls_ll", "lost@0"}, {"l1_glgs_wd", "lost@0"}, {"l1_glhs_wd", "lost@1"},
        {"l1_lt_wd", "lost@1"}, {"l1_sc_gl", "lost@-1"}, {"l1_sc_nl", "lost@-1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GlRig rig;
    rig.Ini("[kzb:1]\nres40 = l1_gls_ll:2, l1_glgs_wd:2\nres41 = l1_glhs_wd:2, l1_lt_wd:2, 2-\n"
            "res43 = l1_yx_ztw:1\n");
    GuoLu gl(1, rig.Context());
    gl.Init();
    rig.rtd.Set("l1_gls_ll", 120).Set("l1_glgs_wd", 800).Set("l1_glhs_wd", 600);
    const Clock::WallTime now = rig.clock.Now();
    c.setup(gl, now);
    std::map<std::string, std::string> got;
    for (const ReadingState& r : gl.ReadingStates(now)) {
      EXPECT_TRUE(got.emplace(r.name, fmt::format("{}@{}", QualityName(r.quality), r.block)).second)
          << r.name << " listed twice";
      EXPECT_EQ(r.age.has_value(), r.readAt != 0) << r.name;
    }
    got.erase("l1_yx_ztw");
    got.erase("l1_bj_ztw");
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace torvane
