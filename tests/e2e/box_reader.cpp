// Reads an error box off the screen, for texts longer than Wine's trace prints
// whole. Started as box_reader.exe CAPTION RECORD: waits up to a minute for a
// dialog with that caption, writes the text of its static control to RECORD as
// UTF-8, then presses OK. Exits 0 once the box was read, 2 on bad arguments,
// 3 when no box appeared, 4 when the record could not be written.

#include <windows.h>

#include <shellapi.h> // after <windows.h>, which it builds on

#include <string>

#include "text_files.h"

namespace {

struct Found {
    std::wstring text;
};

// Another process's control answers WM_GETTEXT; GetWindowTextW would not ask it.
std::wstring window_text(HWND window)
{
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length)) {
        return {};
    }
    std::wstring text(length + 1, L'\0');
    DWORD_PTR copied = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                             5000, &copied)) {
        return {};
    }
    text.resize(copied);
    return text;
}

BOOL CALLBACK take_static_text(HWND child, LPARAM found)
{
    wchar_t kind[16];
    if (GetClassNameW(child, kind, 16) == 0 || lstrcmpiW(kind, L"Static") != 0) {
        return TRUE;
    }
    // The icon is a static control too, without text.
    std::wstring text = window_text(child);
    if (text.empty()) {
        return TRUE;
    }
    reinterpret_cast<Found*>(found)->text = text;
    return FALSE;
}

} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments == nullptr || count != 3) {
        return 2;
    }
    // The box is found before it has its text, so look until the text is there.
    HWND box = nullptr;
    Found found;
    for (int waited = 0; found.text.empty() && waited < 60000; waited += 100) {
        box = FindWindowW(L"#32770", arguments[1]);
        if (box != nullptr && IsWindowVisible(box)) {
            EnumChildWindows(box, take_static_text, reinterpret_cast<LPARAM>(&found));
        }
        if (found.text.empty()) {
            Sleep(100);
        }
    }
    if (found.text.empty()) {
        return 3;
    }
    const bool written = write_file(arguments[2], utf8(found.text));
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    LocalFree(arguments);
    return written ? 0 : 4;
}
