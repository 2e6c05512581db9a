#pragma once

// What the scenario program prints: to its console when it has one, else as
// UTF-8 to wherever its output goes; and, once a log is open, as UTF-8 to it.

#include <string>

void say(const std::wstring& line);

// From now on, says every line into the file at path as well, which starts
// empty. Returns whether it could be opened.
bool open_log(const std::wstring& path);

// When the program was started in a console of its own (double-clicked), keeps
// that console open until the user presses Enter, so the last line can be read.
void keep_own_console_open();
