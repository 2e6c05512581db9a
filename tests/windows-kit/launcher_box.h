#pragma once

// What every box of the launcher's must be, as the screen shows it.

#include <string>
#include <vector>

#include "box_on_screen.h"

// What is wrong with box as the launcher's box with this text and caption:
// nothing when it is right.
std::vector<std::wstring> launcher_box_problems(const ScreenBox& box, const std::wstring& text,
                                                const std::wstring& caption);
