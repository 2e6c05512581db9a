#pragma once

// The machine the run is on, as its first lines describe it: for a failed
// run's log to tell what Windows here is set to without a second run.

#include <string>
#include <vector>

// One line each: Windows' build and edition, the interface language, this
// program's elevation and integrity level, its session and desktop, Explorer,
// the display scale, SmartScreen and its policy, Defender's real-time
// protection, and long paths. What cannot be read is said as such.
std::vector<std::wstring> environment_lines();
