#pragma once

// The folder under %TEMP% that a run lays out its games in, and what earlier
// runs, ended midway, left there.

#include <string>
#include <vector>

// This run's folder, in its long form (%TEMP% may be named in 8.3 form, and
// the launcher and the player report long names). Its name holds this
// process's identifier and creation time, which together name one process:
// an identifier alone is given to another process once its own has ended.
std::wstring scratch_folder();

// Removes the folders of earlier runs whose process has ended, and every
// drive mapping into one of them. Returns a line for each folder removed;
// throws LayoutFailed.
std::vector<std::wstring> remove_earlier_runs();
