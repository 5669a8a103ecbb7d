// The process's console.
#pragma once

#include <string>

namespace torvane::platform {

// Makes the console show the program's UTF-8 text (operator messages are
// Chinese). Nothing to do where terminals take UTF-8 as it is.
void PrepareConsole();

// Writes `prompt` to the error output, then reads one line from standard
// input without showing what is typed when it is a terminal (a password; the
// echo is off before the prompt appears, so nothing typed early shows);
// from a pipe or file, the next line as it is. The line end is not kept.
// False at the end of input.
bool ReadSecretLine(const std::string& prompt, std::string* out);

// Whether standard output (or error) goes to the journal of systemd: the
// environment's JOURNAL_STREAM ("<device>:<inode>", set by systemd for a
// service whose output it takes) names that very stream. Its lines may then
// begin with a level "<N>" (3 error ... 7 debug) that the journal keeps as
// their priority. Never on Windows.
bool StdoutIsJournal();
bool StderrIsJournal();

}  // namespace torvane::platform
