// The level of each console line, for the journal of systemd: a line the
// service prints keeps its text, and where its output is the journal's stream
// (platform::StdoutIsJournal) it begins with "<N>", the priority of
// sd-daemon(3), so that `journalctl -p warning` shows alarms, commands and
// faults alone. One table (ConsoleLineLevel) says which line is which.
#pragma once

#include <string>
#include <string_view>

namespace torvane {

enum class ConsoleLevel : int { kErr = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7 };

// By what the line says:
//  3 error:   a start that fails ("启动失败"), an error-log line of level error;
//  4 warning: alarms raised, cleared and acknowledged, drive commands (done or
//             refused), and faults (failures, outages, lost or refused things);
//  5 notice:  reloads, logins, stops and recoveries;
//  7 debug:   the per-poll energy lines and start-up progress chatter;
//  6 info:    everything else (the start banner, settings).
ConsoleLevel ConsoleLineLevel(std::string_view line);

// Adds "<N>" before each line of `text` that begins in it; `atLineStart`
// says whether the previous text ended a line, and is updated.
std::string WithJournalLevels(std::string_view text, bool& atLineStart);

}  // namespace torvane
