#pragma once

// The parts that a program of the kit runs by name, as its command line
// names them: the scenarios, or the fixture dialogs.

#include <optional>
#include <string>
#include <vector>

// For a program that runs its parts by name (the scenarios, the fixture
// dialogs): given "--list" alone, it says their names, one a line, and ends
// with 0; given a word that names none of them, it says so and ends with 2.
// Returns the exit code to end with, or none when the program goes on.
std::optional<int> listed_or_refused(const std::vector<std::wstring>& given, const std::vector<std::wstring>& names,
                                     const std::wstring& kind);

// Whether the part of that name runs: each one given, or every part when none was.
bool chosen(const std::vector<std::wstring>& given, const std::wstring& name);
