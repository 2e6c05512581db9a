#pragma once

// Reads a message box of another process off the screen, and answers it.

#include <windows.h>

#include <string>
#include <vector>

struct ScreenBox {
    std::wstring caption;
    std::wstring text;
    bool has_owner;
    std::vector<int> buttons; // the identifiers of the buttons shown
    // Which of the system's four box icons the picture on the screen is: "error",
    // "warning", "information" or "question", or "none" for a box without one.
    std::wstring icon;
};

// Whether window is a dialog box, as MessageBoxW shows one.
bool is_dialog(HWND window);

// Reads the box once it shows its text and its icon has been drawn; gives up
// after half a minute and reads it as it then is.
ScreenBox read_box(HWND box);

// Presses the box's first button, as a user would click it.
void answer(HWND box);
