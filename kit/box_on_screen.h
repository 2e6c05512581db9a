#pragma once

// Reads a dialog of another process off the screen, and answers it as a user
// would, until it is gone.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

struct ScreenButton {
    int id;
    std::wstring label;
    bool push; // a push button, as a box's OK is, not a check box or a radio button
};

// An icon as a box shows it: the icon it holds, drawn here at its own size on
// black, or, where that cannot be drawn here, its pixels on the screen.
struct ShownIcon {
    int w = 0;
    int h = 0;
    std::vector<std::uint32_t> pixels; // 0x00RRGGBB, top row first
};

struct ScreenBox {
    std::wstring caption;
    std::vector<std::wstring> texts; // the static texts shown, in order; a message box has one
    bool has_owner;
    std::vector<ScreenButton> buttons; // the visible buttons
    // Which of the system's four box icons it shows: "error", "warning",
    // "information" or "question"; "unknown" when it shows none of them, and
    // "none" for a dialog without an icon control.
    // "not judged" when the icon it holds cannot be drawn on Windows.
    std::wstring icon;
    std::wstring icon_judged; // how the icon was told (by its handle or by its pixels), or why it was not
    ShownIcon icon_shown;     // what it was told by; empty when there was none
};

// Whether the icon shown is the reference icon, one that this program holds:
// nearer to it than half the reference's distance from the nearest of the
// system's other box icons (warning, information, question), each drawn at
// the size shown. how tells both distances.
bool shows_icon(const ShownIcon& shown, HICON reference, std::wstring& how);

// The class that message boxes, task dialogs and the shell's prompts share,
// by which the launcher's boxes are told: a hint, which the box of this
// program's own checks (launcher_box.cpp).
inline constexpr wchar_t dialog_class[] = L"#32770";

// Whether window is a visible dialog, of that class.
bool is_dialog(HWND window);

// The classes of the shell's folder windows, which Windows' Explorer and
// Wine's explorer show, by which the folder window asked for is found: a
// hint, and a window of another class that shows the folder is named.
inline constexpr const wchar_t* folder_window_classes[] = {L"CabinetWClass", L"ExplorerWClass"};

// Whether window is a visible top-level window of one of those classes.
bool is_folder_window(HWND window);

std::wstring caption_of(HWND window);

// The text of a control or window of another process, as it answers
// WM_GETTEXT; nothing when it does not answer.
std::wstring control_text(HWND control);

// Reads the dialog. Waiting for its message, it reads it once it shows its
// text and its icon has been drawn, or as it is once boxes_shown_within()
// has passed since the call, and icon_judged then says how long it waited
// for an icon that the screen did not show; otherwise it reads it as it is,
// since a dialog may have no text to wait for.
ScreenBox read_box(HWND box, bool wait_for_message);

// How long read_box waits for a box's text and icon: what a box of this
// program's own took here sets it (launcher_box.cpp), so that it follows the
// machine's pace. Until it is set, half a minute.
void boxes_shown_within(ULONGLONG milliseconds);

// Which of the four box icons the screen shows in the dialog's icon control,
// by its pixels alone, as read_box tells another process's under Wine: as
// ScreenBox::icon names them.
std::wstring icon_on_screen(HWND box);

// Answers the window, a dialog or one of any other class, by its own way out,
// one way after another until it is gone: its lone button, or of several the
// one that cancels, closes or says no; for a task dialog, TDM_CLICK_BUTTON with
// IDCANCEL, IDCLOSE and IDNO in turn; Esc; WM_CLOSE; and its close box. Each
// way has its turn once the window's thread has taken the one before. Returns
// how it went, or nothing when it stays.
std::wstring close_dialog(HWND box);

// "caption" with "text" and [its buttons], for the record of a dialog.
std::wstring described(const ScreenBox& box);

// Makes screen coordinates and pixels this process reads those of the screen
// itself, whatever the display scale, so that a box is read as it is shown.
void see_screen_as_it_is();

// "the text", with line ends shown as \n.
std::wstring shown(const std::wstring& text);
