#pragma once

// Which launcher the scenarios test: the sha256 of the exe, whether it carries a signature, and
// what WinVerifyTrust says of it, so that a run's output names the exact file it tried.

#include <string>
#include <vector>

// The lines that tell which exe this is, each ready to print.
std::vector<std::wstring> launcher_identity(const std::wstring& exe);
