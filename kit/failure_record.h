#pragma once

// What the screen showed when a scenario failed, for whoever reads a failed
// run afterwards: a picture of the whole screen and the list of the windows
// on it, each with its program.

#include <string>
#include <vector>

// Taken at the moment that shows the evidence (a dialog on the screen, a run
// about to be ended), and written to disk at once, so that a run ended midway
// (by the forge's time limit) keeps it; kept under a name of its own only if
// the scenario fails.
struct ScreenRecord {
    bool taken = false;
    std::wstring picture; // the file the picture went to; empty when there is none, and problems say why
    std::wstring windows; // the file the list of the shown top-level windows went to
    std::vector<std::wstring> problems;
};

// From now on, every record taken is written into folder (made when first
// needed). Until then, records are taken but nothing is written.
void keep_records_in(const std::wstring& folder);

ScreenRecord screen_record();

// Gives the record's files their names, "<name> screen.bmp" and "<name>
// windows.txt". Returns what could not be kept.
std::vector<std::wstring> save_record(const ScreenRecord& record, const std::wstring& name);

// Removes the records taken since the last call that no failure kept.
void forget_unsaved();
