#pragma once

// Whether Smart App Control, which blocks programs without a trusted signature
// or reputation, is on here, and what that means for the kit.

#include <string>
#include <vector>

// The lines to print first: its state, and what it means for the kit.
std::vector<std::wstring> smart_app_control_lines();
