#pragma once

// What every box of the launcher's must be, as the screen shows it.

#include <string>
#include <vector>

#include "box_on_screen.h"

// How Windows labels the OK button of a box here, in the user's language:
// measured by an MB_OK box of this program's own, read off the screen and
// closed again.
struct OkLabel {
    std::wstring label;
    std::wstring why; // when it could not be measured: why
};
OkLabel ok_label_here();

// What is wrong with box as the launcher's box with this text and caption,
// its lone button labelled ok_label: nothing when it is right.
std::vector<std::wstring> launcher_box_problems(const ScreenBox& box, const std::wstring& text,
                                                const std::wstring& caption, const std::wstring& ok_label);
