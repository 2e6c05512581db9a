#include "launcher_box.h"

#include <algorithm>

#include "bounds.h"
#include "top_windows.h"
#include "wine_host.h"

namespace {

constexpr wchar_t probe_caption[] = L"Tumblewick scenarios: how Windows labels OK and shows the error icon here";

constexpr wchar_t probe_text[] =
    L"This box shows how Windows labels the OK button of a box here, and its error icon. It closes by itself.";

constexpr ULONGLONG probe_milliseconds = bounds::own_box;

// How long the launcher's box may take to show its text and its icon on the
// screen, once the box of this program's own showed its icon drawn
// milliseconds after it was found. The launcher's box is another process's,
// started just before, on a machine that other work may slow in between: so
// ten times as long, and the own box's time counted as at least one look of
// read_box at a box.
ULONGLONG shown_wait(ULONGLONG drawn)
{
    constexpr ULONGLONG one_look = 100;
    return 10 * std::max(drawn, one_look);
}

// The box is made as unaware of the display scale as the launcher is (its
// manifest declares no DPI awareness), so that at any scale it holds the
// icon at the size the launcher's box holds it, not at the size that this
// program, aware of the scale, would get. Windows takes a window's awareness
// from its thread's when it is made (from Windows 10 1607 on); before that
// the process's stands, and the box is made as this program's own.
DWORD WINAPI show_probe(void*)
{
    using SetContext = HANDLE(WINAPI*)(HANDLE);
    const auto set_context = reinterpret_cast<SetContext>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetThreadDpiAwarenessContext")));
    const auto unaware = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-1)); // DPI_AWARENESS_CONTEXT_UNAWARE
    if (set_context != nullptr) {
        set_context(unaware);
    }
    MessageBoxW(nullptr, probe_text, probe_caption, MB_OK | MB_ICONERROR);
    return 0;
}

// The thread shows nothing but the box: whatever its class, for a box of
// another class than the one the launcher's boxes are told by to be named.
BOOL CALLBACK take_shown(HWND window, LPARAM found)
{
    if (IsWindowVisible(window)) {
        *reinterpret_cast<HWND*>(found) = window;
        return FALSE;
    }
    return TRUE;
}

// "2 "OK" (a push button)", for a failure to show what was there.
std::wstring buttons_named(const std::vector<ScreenButton>& buttons)
{
    std::wstring list;
    for (const ScreenButton& button : buttons) {
        list += (list.empty() ? L"" : L"; ") + std::wstring(L"ID ") + std::to_wstring(button.id) + L" " +
                shown(button.label) + (button.push ? L" (a push button)" : L" (not a push button)");
    }
    return list.empty() ? L"none" : list;
}

} // namespace

// A copy of the icon that the box's icon control holds, which this program
// can draw, since the box is its own.
OwnedIcon icon_held(HWND box)
{
    const HWND control = FindWindowExW(box, nullptr, L"Static", nullptr);
    for (HWND next = control; next != nullptr; next = FindWindowExW(box, next, L"Static", nullptr)) {
        if ((GetWindowLongW(next, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
            const auto icon = reinterpret_cast<HICON>(SendMessageW(next, STM_GETICON, 0, 0));
            return OwnedIcon(icon != nullptr ? CopyIcon(icon) : nullptr);
        }
    }
    return OwnedIcon();
}

OwnBox own_box_here()
{
    DWORD thread_id = 0;
    SetLastError(0xdeadbeef);
    const OwnedHandle thread(CreateThread(nullptr, 0, show_probe, nullptr, 0, &thread_id));
    if (!thread) {
        const DWORD error = GetLastError();
        return {
            {}, 0, {}, 0, L"CreateThread could not start the thread that shows it: error " + std::to_wstring(error)};
    }
    HWND box = nullptr;
    for (const ULONGLONG deadline = GetTickCount64() + probe_milliseconds; box == nullptr;) {
        EnumThreadWindows(thread_id, take_shown, reinterpret_cast<LPARAM>(&box));
        if (box == nullptr && GetTickCount64() > deadline) {
            break;
        }
        Sleep(20);
    }
    OwnBox here{};
    if (box == nullptr) {
        here.why = L"MessageBoxW showed no box within " + std::to_wstring(probe_milliseconds / 1000) + L" s";
    } else {
        const ULONGLONG found = GetTickCount64();
        const ScreenBox seen = read_box(box, false);
        here.error_icon = icon_held(box);
        // Where the screen tells another process's icon (under Wine), how
        // long it took to show this one sets how long the launcher's may take.
        if (this_host().wine) {
            bool drawn = false;
            while (!(drawn = icon_on_screen(box) == L"error") && GetTickCount64() - found < probe_milliseconds) {
                Sleep(20);
            }
            here.icon_drawn_milliseconds = GetTickCount64() - found;
            if (drawn) {
                boxes_shown_within(shown_wait(here.icon_drawn_milliseconds));
            } else {
                here.why = L"the screen showed no error icon in its box within " +
                           std::to_wstring(probe_milliseconds / 1000) + L" s";
            }
        }
        if (seen.buttons.size() == 1 && seen.buttons.front().push) {
            here.ok_label = seen.buttons.front().label;
            here.ok_id = seen.buttons.front().id;
        } else {
            here.why = L"its box showed the buttons " + buttons_named(seen.buttons);
        }
        if (!here.error_icon) {
            here.why = L"its box held no icon that could be copied";
        }
        // How its parts are found is a hint that the launcher's boxes are read by too.
        if (seen.texts != std::vector<std::wstring>{probe_text}) {
            here.why = L"its text was not read as it was given, but as " + std::to_wstring(seen.texts.size()) +
                       L" static texts, in the child windows " + named_with_children(box);
        }
        if (!is_dialog(box)) {
            here.why = L"its box is of class " + class_of(box) + L", not of the class " + dialog_class +
                       L" by which the launcher's boxes are told";
        }
        if (!here.why.empty()) {
            here.ok_label.clear();
        }
        if (close_dialog(box).empty()) {
            here.ok_label.clear();
            here.why = L"its box " + shown(seen.caption) + L" stayed, however it was answered";
        }
    }
    // A box that stays keeps its thread; the program then ends with it.
    if (WaitForSingleObject(thread.get(), static_cast<DWORD>(probe_milliseconds)) != WAIT_OBJECT_0 &&
        here.why.empty()) {
        here.ok_label.clear();
        here.why = L"MessageBoxW did not return after its box closed";
    }
    return here;
}

std::vector<std::wstring> launcher_box_problems(const ScreenBox& box, const std::wstring& text,
                                                const std::wstring& caption, const OwnBox& own)
{
    const std::wstring& ok_label = own.ok_label;
    std::vector<std::wstring> problems;
    if (box.caption != caption) {
        problems.push_back(L"the box's caption: expected " + shown(caption) + L", shown " + shown(box.caption));
    }
    if (box.texts != std::vector<std::wstring>{text}) {
        std::wstring texts;
        for (const std::wstring& part : box.texts) {
            texts += (texts.empty() ? L"" : L" and ") + shown(part);
        }
        problems.push_back(L"the box's text: expected " + shown(text) + L", shown " +
                           (texts.empty() ? L"none" : texts));
    }
    // The error icon as the box of this program's own holds it.
    std::wstring how;
    if (box.icon == L"not judged") {
        problems.push_back(L"the box's icon could not be judged: " + box.icon_judged);
    } else if (!shows_icon(box.icon_shown, own.error_icon.get(), how)) {
        const std::wstring pace = own.icon_drawn_milliseconds == 0
                                      ? std::wstring()
                                      : L"; the box of this program's own showed its icon on the screen " +
                                            std::to_wstring(own.icon_drawn_milliseconds) + L" ms after it was found";
        problems.push_back(L"the box's icon: expected the error icon of a box with MB_ICONERROR here, shown " +
                           box.icon + L" (judged " + box.icon_judged + L"; " + how + pace + L")");
    }
    // The ID of its lone OK is Windows' to give (Esc closes an MB_OK box too,
    // so Windows may give it the ID IDCANCEL): the one of the own box's OK.
    const bool lone_ok = box.buttons.size() == 1 && box.buttons.front().push && box.buttons.front().label == ok_label &&
                         box.buttons.front().id == own.ok_id;
    if (!lone_ok) {
        problems.push_back(L"the box's buttons: expected one push button " + shown(ok_label) + L" with the ID " +
                           std::to_wstring(own.ok_id) +
                           L", as the OK of a box of this program's own is labelled and numbered here, shown " +
                           buttons_named(box.buttons));
    }
    if (box.has_owner) {
        problems.push_back(L"the box has an owner window");
    }
    return problems;
}
