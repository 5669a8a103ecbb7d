// What the operator reads: names with their boiler, events in Chinese with
// their technical detail apart, the operating system's errors translated,
// and the console's journal levels.
#include <gtest/gtest.h>

#include "config/labels.h"
#include "funcs/console_level.h"
#include "funcs/os_errors.h"
#include "updata/event_text.h"

namespace torvane {
namespace {

// Three shapes of label line: a name alone, a name with unit and factor, and a name that already
// contains its boiler. Keys such as l2_gfj and l3_fy have no entry, and cases below count on that,
// so adding them here would upset the expected names.
LabelTable SampleLabels() {
  LabelTable labels;
  labels["l2_xhb1"] = ParseLabelLine("1#循环泵");
  labels["l1_xhb1"] = ParseLabelLine("1#循环泵");
  labels["l2_lt_wd"] = ParseLabelLine("炉膛温度, ℃, 0.1");
  labels["l1_yl"] = ParseLabelLine("1#锅炉炉压力, kPa, 0.1");  // names its boiler itself
  labels["l3"] = ParseLabelLine("3号炉");                        // a boiler's own name
  return labels;
}

// The digits after the leading l give the boiler, even without a table entry: l12_sc_gl belongs to
// boiler 12. Letter case does not matter, and _warning falls away, so l2_xhb1_warning reads like
// l2_xhb1. With no number there, as in lx_yl, the key comes back unchanged.
TEST(OperatorName, EveryNameSaysWhoseItIs) {
  const LabelTable labels = SampleLabels();
  const struct {
    const char* key;
    const char* name;
  } cases[] = {
      {"l2_xhb1", "2#锅炉 1#循环泵"},          // the same label on two boilers
      {"l1_xhb1", "1#锅炉 1#循环泵"},
      {"l2_xhb1_warning", "2#锅炉 1#循环泵"},  // its alarm bit
      {"l2_gfj_warning", "2#锅炉 gfj"},        // a drive without a label
      {"l2_lt_wd", "2#锅炉 炉膛温度"},
      {"L2_LT_WD", "2#锅炉 炉膛温度"},
      {"l1_yl", "1#锅炉炉压力"},               // not named twice
      {"l2_comm", "2#锅炉"},
      {"l2_yx_ztw", "2#锅炉 变频器运行状态"},
      {"l3_fy", "3号炉 fy"},                   // the boiler's label; an unlabelled key
      {"l12_sc_gl", "12#锅炉 输出功率"},
      {"line", "RS-485 总线"},
      {"disk", "数据磁盘"},
      {"config", "配置文件"},
      {"lx_yl", "lx_yl"},                      // no boiler's key
  };
  for (const auto& c : cases) EXPECT_EQ(OperatorName(labels, c.key), c.name) << c.key;
}

// JSON gives an object's members no dependable order, so the order travels in a member of its own.
// Only its presence is checked, not its contents.
TEST(LabelOrder, TheOrderTheEngineerWrote) {
  EXPECT_NE(LabelsJson(SampleLabels()).find("\"order\":"), std::string::npos);
}

// Only the recognised phrase changes; the path, port or address before it stays. The longer phrase
// has to win: replacing "timed out" first would turn "Connection timed out" into "Connection 超时"
// instead of 连接超时.
TEST(OsErrors, CommonOnesInChineseTheRestAsWritten) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"open /dev/ttyS9: No such file or directory", "open /dev/ttyS9: 文件或设备不存在"},
      {"COM3: Access is denied.", "COM3: 没有访问权限"},
      {"write: no space left on device", "write: 磁盘已满"},
      {"redis:连接127.0.0.1:6379失败：Connection refused", "redis:连接127.0.0.1:6379失败：连接被拒绝"},
      {"Connection timed out", "连接超时"},
      {"read timed out", "read 超时"},
      {"Input/output error", "Input/output error"},
  };
  for (const auto& c : cases) EXPECT_EQ(TranslateOsErrors(c.in), c.out) << c.in;
}

TEST(DescribeEvent, OperatorWordsWithTheDetailApart) {
  const LabelTable labels = SampleLabels();
  const struct {
    // The fourth string is the target key, the sixth the raw value. A 3000 for sdpl counts
    // hundredths and reads 30.00 Hz; 1500 for l2_lt_wd takes the label's factor 0.1 and reads
    // 150.0 ℃.
    EventRecord e;
    const char* target;
    const char* action;
    const char* value;
    const char* result;
    // A part the detail must contain, such as the raw key or the untranslated system error; the
    // wording around it is left open.
    const char* inDetail;
  } cases[] = {
      {{"", "cmd", "127.0.0.1", "l2_xhb1", "sdpl", "3000", "accepted"},
       "2#锅炉 1#循环泵", "设定频率", "30.00 Hz", "已执行", "l2_xhb1"},
      {{"", "alarm", "", "l2_xhb1_warning", "raise", "1", "变频器报警"},
       "2#锅炉 1#循环泵", "报警", "报警", "变频器报警", "l2_xhb1_warning"},
      {{"", "alarm", "", "l2_lt_wd", "clear", "1500", "高于上限 160 ℃，当前 150.0 ℃"},
       "2#锅炉 炉膛温度", "报警解除", "150.0 ℃", "高于上限 160 ℃，当前 150.0 ℃", "1500"},
      // A count and an OS error are no operator's words as they stand.
      {{"", "alarm", "", "l1_comm", "raise", "7", "通讯中断"}, "1#锅炉", "报警", "连续 7 次无应答", "通讯中断", "7"},
      {{"", "alarm", "", "line", "raise", "open COM3: No such file or directory", "总线未连接：未找到端口"},
       "RS-485 总线", "报警", "", "总线未连接：未找到端口", "No such file or directory（open COM3: 文件或设备不存在）"},
      {{"", "reload", "SIGHUP", "config", "reload", "", "accepted"}, "配置文件", "重新加载", "", "已生效", "config"},
      {{"", "reload", "127.0.0.1", "config", "reload", "",
        "配置有问题，未重新加载（1 个问题）: formular.ini: 配置文件无法读取: Permission denied"},
       "配置文件", "重新加载", "", "配置有问题，未重新加载（1 个问题）: formular.ini: 配置文件无法读取: 没有访问权限",
       "Permission denied"},
  };
  for (const auto& c : cases) {
    const EventText t = DescribeEvent(c.e, labels);
    EXPECT_EQ(t.target, c.target) << c.e.target;
    EXPECT_EQ(t.action, c.action) << c.e.target;
    EXPECT_EQ(t.value, c.value) << c.e.target;
    EXPECT_EQ(t.result, c.result) << c.e.target;
    EXPECT_NE(t.detail.find(c.inDetail), std::string::npos) << t.detail;
  }
}

// An accepted command is still a warning, while a reload depends on its outcome: notice when
// accepted, warning when refused.
TEST(ConsoleLevels, AlarmsCommandsAndFaultsAreWarnings) {
  const struct {
    const char* line;
    ConsoleLevel level;
  } cases[] = {
      {"2026-12-18T02:00:00+08:00 报警 l2_xhb1_warning 变频器报警 (1)", ConsoleLevel::kWarning},
      {"2026-12-18T02:00:00+08:00 报警解除 l2_lt_wd 高于上限 160 ℃ (1500)", ConsoleLevel::kWarning},
      {"2026-12-18T02:00:00+08:00 报警确认 l2_lt_wd 高于上限 160 ℃ 127.0.0.1", ConsoleLevel::kWarning},
      {"2026-12-18T02:00:00+08:00 命令 redis l1_xhb1 start: accepted", ConsoleLevel::kWarning},
      {"2026-12-18T02:00:00+08:00 重新加载配置 SIGHUP: accepted", ConsoleLevel::kNotice},
      {"2026-12-18T02:00:00+08:00 重新加载配置 SIGHUP: 配置有问题，未重新加载（1 个问题）", ConsoleLevel::kWarning},
      {"启动失败，缺少配置文件: torvane.ini", ConsoleLevel::kErr},
      {"2026-12-18T02:00:00+08:00 Redis 无法连接（127.0.0.1:6379）", ConsoleLevel::kWarning},
      {"GL:l1 Ll:208 Wd:845-389 KW:11031 KJ:0 0->0", ConsoleLevel::kDebug},
      {"sc_nl--sum/kw/gj 1218T10:33:14 0 11030 0", ConsoleLevel::kDebug},
      {"---start torvane-v0.9.0----------2026-12-18T10:33:13+00:00--", ConsoleLevel::kInfo},
  };
  for (const auto& c : cases) EXPECT_EQ(ConsoleLineLevel(c.line), c.level) << c.line;
}

TEST(ConsoleLevels, EachLineHeadedOnceAcrossPieces) {
  // Carries over from call to call whether the next character opens a line. The first piece ends
  // inside a line, so the second starts with a bare 08 and no head of its own.
  bool atStart = true;
  std::string out = WithJournalLevels("GL:l1 Ll:2", atStart);
  out += WithJournalLevels("08\n启动失败：x\n\nend", atStart);
  out += WithJournalLevels("ing\n", atStart);
  // The blank line gets its own head, while "end" and "ing" share one <6> because the second call
  // left atStart false.
  EXPECT_EQ(out, "<7>GL:l1 Ll:208\n<3>启动失败：x\n<6>\n<6>ending\n");
  EXPECT_TRUE(atStart);
}

}  // namespace
}  // namespace torvane
