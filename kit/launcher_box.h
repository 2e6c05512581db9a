#pragma once

// What every box of the launcher's must be, as the screen shows it.

#include <string>
#include <vector>

#include "box_on_screen.h"
#include "owners.h"

// What a box of this program's own shows here, an MB_OK box with
// MB_ICONERROR, read off the screen and closed again: how Windows labels its
// OK in the user's language, the control ID it gives that OK, and the error
// icon it holds.
struct OwnBox {
    std::wstring ok_label;
    int ok_id = 0;
    OwnedIcon error_icon; // a copy of the icon it held
    // Where the screen tells another process's icon (under Wine): how long
    // after its box was found the screen showed its icon, which sets how long
    // read_box waits for the launcher's (boxes_shown_within); else 0.
    ULONGLONG icon_drawn_milliseconds = 0;
    std::wstring why; // when it could not be measured: why
};
// Shows and measures that box, and sets how long read_box waits for icons.
OwnBox own_box_here();

// What is wrong with box as the launcher's box with this text and caption,
// its lone button labelled and numbered and its icon as in the box of this
// program's own:
// nothing when it is right.
std::vector<std::wstring> launcher_box_problems(const ScreenBox& box, const std::wstring& text,
                                                const std::wstring& caption, const OwnBox& own);
