#pragma once

// Checks of the scenario program's own tools, run before the scenarios, where
// a fault of theirs would make a scenario's result mean nothing.

#include <string>
#include <vector>

#include "wine_host.h"

// Clean-up waits while another process holds a file open without delete
// sharing, and once it has waited long enough fails naming the file, the
// error and, where Windows tells it, the program that holds it: a copy of
// this program (program), started with hold_argument to hold the file on.
// Lays out its files in folder. Returns what went wrong; adds notes.
std::vector<std::wstring> held_file_problems(const std::wstring& folder, const std::wstring& program, const Host& host,
                                             std::vector<std::wstring>& notes);

// The argument, followed by a file's path and an event's name, that makes
// this program hold the file open as a scanner may, set the event, and wait
// to be ended.
constexpr wchar_t hold_argument[] = L"--hold";

// The held side; returns the exit code.
int hold_file(const std::wstring& path, const std::wstring& event_name);
