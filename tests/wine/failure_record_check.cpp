// Shows a window of a known colour and caption, then records the screen as
// the scenario program does after a failed scenario. Prints the Unix path of
// the folder it recorded into, for the test to read the picture and the list
// of windows back. Exits 0 when the record was written.

#include <windows.h>

#include <string>
#include <vector>

#include "bounds.h"
#include "box_on_screen.h"
#include "failure_record.h"
#include "report.h"
#include "wine_host.h"

namespace {

LRESULT CALLBACK plain_window(HWND window, UINT message, WPARAM w, LPARAM l)
{
    return DefWindowProcW(window, message, w, l);
}

} // namespace

int main()
{
    see_screen_as_it_is();
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    // Pure magenta: nothing else on a bare virtual screen has it.
    const HBRUSH magenta = CreateSolidBrush(RGB(255, 0, 255));
    WNDCLASSW kind{};
    kind.lpfnWndProc = plain_window;
    kind.hInstance = instance;
    kind.hbrBackground = magenta;
    kind.lpszClassName = L"FailureRecordCheck";
    RegisterClassW(&kind);
    // At 100,100 and 200 by 200 pixels, where the test looks for it.
    const HWND window = CreateWindowExW(WS_EX_TOPMOST, kind.lpszClassName, L"A window on the screen at the failure",
                                        WS_POPUP | WS_VISIBLE, 100, 100, 200, 200, nullptr, nullptr, instance, nullptr);
    UpdateWindow(window);
    // Until the screen shows the window: its middle is magenta there. Wine
    // hands a window's drawing to the X server on its own time.
    const HDC screen = GetDC(nullptr);
    bool shown = false;
    for (const ULONGLONG until = GetTickCount64() + bounds::window_shown; !shown && GetTickCount64() < until;
         Sleep(20)) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&message);
        }
        shown = GetPixel(screen, 200, 200) == RGB(255, 0, 255);
    }
    ReleaseDC(nullptr, screen);
    if (!shown) {
        say(L"the screen did not show the window within " + std::to_wstring(bounds::window_shown / 1000) + L" s");
        return 1;
    }
    wchar_t temporary[MAX_PATH + 2];
    const DWORD length = GetTempPathW(MAX_PATH + 2, temporary);
    const std::wstring folder = std::wstring(temporary, length) + L"tw-failure-record-check";
    keep_records_in(folder);
    const std::vector<std::wstring> unsaved = save_record(screen_record(), L"check");
    DestroyWindow(window);
    DeleteObject(magenta);
    for (const std::wstring& line : unsaved) {
        say(line);
    }
    say(unix_path(folder));
    return unsaved.empty() ? 0 : 1;
}
