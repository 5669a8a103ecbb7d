/*
 * Sorts console lines into journal priorities by their text and writes the priority before each
 * line. ConsoleLineLevel runs its tests from specific to general and the first match wins, so the
 * order of the tests and tables is part of the result. WithJournalLevels cuts text into lines,
 * asks for each level, and carries the line state from call to call through atLineStart.
 */
#include "funcs/console_level.h"

#include <fmt/format.h>

#include "funcs/text.h"

namespace torvane {

namespace {

bool Has(std::string_view line, std::string_view what) {
  return line.find(what) != std::string_view::npos;
}

// An event line: its RFC 3339 time, a blank, then its kind.
bool EventLineOf(std::string_view line, std::string_view kind) {
  // The length test comes first because positions 4 and 10 are read directly.
  if (line.size() < 20 || line[4] != '-' || line[10] != 'T') return false;
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return false;
  // The added blank keeps "报警" from matching a "报警解除" line.
  return StartsWith(line.substr(blank + 1), std::string(kind) + " ");
}

constexpr std::string_view kDebugStarts[] = {
    "GL:", "sc_nl--sum", "Init.Zscnl", "start SaveZscnl", "start AutoSaveDat", "Check...",
    "logTx.filepath", "open log:",
};

constexpr std::string_view kFaultWords[] = {
    "失败", "错误", "中断", "未连接", "无法", "丢失", "不足", "拒绝", "超时", "未能", "断线", "故障",
    "未重新加载", "配置有问题", "问题:", "已忽略", "未启用登录", "level=warning",
};

constexpr std::string_view kNoticeWords[] = {
    "重新加载配置", "登录", "停止", "恢复", "已连接",
};

}  // namespace

ConsoleLevel ConsoleLineLevel(std::string_view line) {
  if (Has(line, "启动失败") || Has(line, "level=error") || Has(line, "level=fatal")) return ConsoleLevel::kErr;
  for (std::string_view kind : {"报警", "报警解除", "报警确认", "命令"}) {
    if (EventLineOf(line, kind)) return ConsoleLevel::kWarning;
  }
  if (EventLineOf(line, "重新加载配置")) {
    return Has(line, "未重新加载") ? ConsoleLevel::kWarning : ConsoleLevel::kNotice;
  }
  // Tested before the fault words, so a line starting with "GL:" stays debug even when it contains
  // "失败".
  for (std::string_view s : kDebugStarts) {
    if (StartsWith(line, s)) return ConsoleLevel::kDebug;
  }
  // Must precede the notice words: "未启用登录" contains "登录" and would otherwise be a notice.
  for (std::string_view w : kFaultWords) {
    if (Has(line, w)) return ConsoleLevel::kWarning;
  }
  for (std::string_view w : kNoticeWords) {
    if (Has(line, w)) return ConsoleLevel::kNotice;
  }
  return ConsoleLevel::kInfo;
}

std::string WithJournalLevels(std::string_view text, bool& atLineStart) {
  std::string out;
  out.reserve(text.size() + 8);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    const bool whole = end != std::string_view::npos;
    if (!whole) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    if (atLineStart) out += fmt::format("<{}>", static_cast<int>(ConsoleLineLevel(line)));
    out += line;
    if (whole) out += '\n';
    // With the flag true, "a\nb" gives "<6>a\n<6>b" and leaves it false, so a following "c\n"
    // continues that line without a second mark.
    atLineStart = whole;
    at = whole ? end + 1 : end;
  }
  return out;
}

}  // namespace torvane
