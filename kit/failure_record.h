#pragma once

// What the screen showed when a scenario failed, for whoever reads a failed
// run afterwards: a picture of the whole screen and the list of the windows
// on it, each with its program.

#include <string>
#include <vector>

// Taken at the moment that shows the evidence (a dialog on the screen, a run
// about to be ended), kept in memory, and written only if the scenario fails.
struct ScreenRecord {
    bool taken = false;
    std::string picture;  // a BMP file; empty when the screen could not be copied
    std::wstring windows; // the list of the shown top-level windows
};

ScreenRecord screen_record();

// Writes "<name> screen.bmp" and "<name> windows.txt" into folder, which is
// made when missing. Returns what could not be written.
std::vector<std::wstring> save_record(const ScreenRecord& record, const std::wstring& folder, const std::wstring& name);

// The screen as it is now, saved as save_record saves it.
std::vector<std::wstring> record_failure(const std::wstring& folder, const std::wstring& name);
