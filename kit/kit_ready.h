#pragma once

// What the kit needs of the tester's machine before its first scenario: its
// own files, whole, readable and allowed to run; a run from the unzipped
// folder; a scratch folder that can be made, with room for the deepest path
// the scenarios lay out; and no other run of the kit at the same time.

#include <string>

// Why the kit cannot run here, in one sentence that names the cause and what
// to do; nothing when it can. kit is the folder of its files; scratch the
// folder it lays out games in, which this makes.
std::wstring kit_cannot_run(const std::wstring& kit, const std::wstring& scratch);

// Holds, for as long as this program runs, the mark that a run of the kit
// goes on in this session. Returns false when another run holds it already.
bool only_run_here();
