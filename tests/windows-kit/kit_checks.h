#pragma once

// Checks of the scenario program's own tools, run before the scenarios, where
// a fault of theirs would make a scenario's result mean nothing.

#include <string>
#include <vector>

#include "wine_host.h"

// Clean-up waits while another process holds a file open without delete
// sharing, and once it has waited long enough fails naming the file, the
// error and, where Windows tells it, the program that holds it (here this
// one). Lays out its files in folder. Returns what went wrong; adds notes.
std::vector<std::wstring> held_file_problems(const std::wstring& folder, const Host& host,
                                             std::vector<std::wstring>& notes);
