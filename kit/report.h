#pragma once

// What the scenario program prints: to its console when it has one, else as
// UTF-8 to wherever its output goes; and, once a log is open, as UTF-8 to it,
// each line after the time since the run began.

#include <string>

void say(const std::wstring& line);

// The last line, "N passed, N failed": in the log too as it stands, without
// the time, for testers and tests to read it as they always have.
void say_summary(const std::wstring& line);

// From now on, says every line into the file at path as well, which starts
// empty. Returns nothing when it could be opened, else a sentence saying why
// not, and what became of a log of an earlier run there: moved aside, so that
// nobody sends it as this run's.
std::wstring open_log(const std::wstring& path);

// Nothing while every line said reached the log, else a sentence saying
// from which line on it did not.
std::wstring log_problem();

// When the program was started in a console of its own (double-clicked), keeps
// that console open until the user presses Enter, so the last line can be read.
void keep_own_console_open();
