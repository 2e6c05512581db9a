#pragma once

// What the screen showed when a scenario failed, for whoever reads a failed
// run afterwards: a picture of the whole screen and the list of the windows
// on it, each with its program.

#include <string>
#include <vector>

// Writes "<name> screen.bmp" and "<name> windows.txt" into folder, which is
// made when missing. Returns what could not be written.
std::vector<std::wstring> record_failure(const std::wstring& folder, const std::wstring& name);
