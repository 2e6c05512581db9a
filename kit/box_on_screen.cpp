#include "box_on_screen.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>

#include "bounds.h"
#include "owners.h"
#include "wine_host.h"

namespace {

using Pixels = std::vector<std::uint32_t>;

// On Windows a task dialog's content is one control of this class; it holds
// no static text or button that another process can read.
constexpr wchar_t task_dialog_content[] = L"DirectUIHWND";

// Clicks a task dialog's button by its identifier.
constexpr UINT tdm_click_button = WM_USER + 102;

// How a box's icon was told, as Judged::how says it.
constexpr wchar_t judged_by_handle[] = L"by the icon it holds";
constexpr wchar_t judged_by_screen[] = L"by its pixels on the screen";

// How long read_box waits for a box to show its text and its icon: as long
// as boxes_shown_within() says; until it is told, the bound for a box drawn.
ULONGLONG shown_milliseconds = bounds::box_drawn;

std::wstring class_of(HWND window)
{
    wchar_t name[64];
    const int length = GetClassNameW(window, name, 64);
    return std::wstring(name, length > 0 ? length : 0);
}

struct Parts {
    std::vector<HWND> texts;
    HWND icon = nullptr;
    std::vector<HWND> buttons;
    bool task_dialog = false;
};

BOOL CALLBACK take_part(HWND child, LPARAM found)
{
    Parts& parts = *reinterpret_cast<Parts*>(found);
    const std::wstring kind = class_of(child);
    if (!IsWindowVisible(child)) {
        return TRUE;
    }
    if (lstrcmpiW(kind.c_str(), L"Button") == 0) {
        parts.buttons.push_back(child);
    } else if (lstrcmpiW(kind.c_str(), L"Static") == 0) {
        // The icon is a static control too, with the SS_ICON style and no text.
        if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
            parts.icon = child;
        } else if (!control_text(child).empty()) {
            parts.texts.push_back(child);
        }
    } else if (kind == task_dialog_content) {
        parts.task_dialog = true;
    }
    return TRUE;
}

Parts parts_of(HWND box)
{
    Parts parts;
    EnumChildWindows(box, take_part, reinterpret_cast<LPARAM>(&parts));
    // Known difference: Wine's task dialog (8 and 10) is made of real controls,
    // its buttons Button windows, and its window carries this property of
    // Wine's own; Windows' is told by its content.
    parts.task_dialog = parts.task_dialog || GetPropW(box, L"TaskDialogInfo") != nullptr;
    return parts;
}

// A picture of w by h as 0x00RRGGBB, top row first.
struct Picture {
    int w;
    int h;
    Pixels pixels;
};

// The pixels of area of the device context given, or, when icon is given, of
// that icon drawn at the area's size on a background of one colour.
Picture picture(HDC source, const RECT& area, HICON icon, COLORREF background)
{
    const int w = area.right - area.left;
    const int h = area.bottom - area.top;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    const OwnedMemoryDC memory(CreateCompatibleDC(source));
    const OwnedBitmap bitmap(CreateDIBSection(memory.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!memory || !bitmap || bits == nullptr) {
        return {w, h, Pixels(static_cast<std::size_t>(w) * h, 0)};
    }
    const HGDIOBJ before = SelectObject(memory.get(), bitmap.get());
    if (icon == nullptr) {
        BitBlt(memory.get(), 0, 0, w, h, source, area.left, area.top, SRCCOPY);
    } else {
        const HBRUSH brush = CreateSolidBrush(background);
        const RECT all{0, 0, w, h};
        FillRect(memory.get(), &all, brush);
        DeleteObject(brush);
        DrawIconEx(memory.get(), 0, 0, icon, w, h, 0, nullptr, DI_NORMAL);
    }
    GdiFlush();
    const auto* first = static_cast<const std::uint32_t*>(bits);
    Picture taken{w, h, Pixels(first, first + static_cast<std::size_t>(w) * h)};
    // Deselected before the owners delete it and the context.
    SelectObject(memory.get(), before);
    for (std::uint32_t& pixel : taken.pixels) {
        pixel &= 0xFFFFFF;
    }
    return taken;
}

// How far a picture is from an icon, as the mean difference per colour
// channel over the pixels that the icon covers whatever lies beneath it.
int distance(const Picture& shown, const Picture& on_black, const Picture& on_white)
{
    long long total = 0;
    long long counted = 0;
    for (std::size_t i = 0; i < shown.pixels.size(); ++i) {
        if (on_black.pixels[i] != on_white.pixels[i]) {
            continue;
        }
        for (int shift = 0; shift < 24; shift += 8) {
            total += std::abs(static_cast<int>((shown.pixels[i] >> shift) & 0xFF) -
                              static_cast<int>((on_black.pixels[i] >> shift) & 0xFF));
        }
        counted += 3;
    }
    return counted == 0 ? 255 : static_cast<int>(total / counted);
}

// The icon that another process's static control holds, and its size, where
// this process can draw it. Windows shares icon handles between the processes
// of a session; Wine keeps icons per process, and there GetIconInfo refuses a
// handle of another's.
struct HeldIcon {
    HICON icon = nullptr;
    int w = 0;
    int h = 0;
    std::wstring why; // when there is none: why
};

HeldIcon held_icon(HWND control)
{
    DWORD_PTR icon = 0;
    SetLastError(0xdeadbeef);
    if (!SendMessageTimeoutW(control, STM_GETICON, 0, 0, SMTO_ABORTIFHUNG, bounds::control_answer, &icon)) {
        const DWORD error = GetLastError();
        return {nullptr, 0, 0, L"STM_GETICON was not answered (error " + std::to_wstring(error) + L")"};
    }
    if (icon == 0) {
        return {nullptr, 0, 0, L"STM_GETICON gave no icon"};
    }
    ICONINFO info{};
    SetLastError(0xdeadbeef);
    if (!GetIconInfo(reinterpret_cast<HICON>(icon), &info)) {
        const DWORD error = GetLastError();
        return {nullptr, 0, 0, L"GetIconInfo refused its handle (error " + std::to_wstring(error) + L")"};
    }
    // The bitmaps GetIconInfo made are the caller's to delete.
    const OwnedBitmap colour(info.hbmColor);
    const OwnedBitmap mask_bitmap(info.hbmMask);
    BITMAP mask{};
    GetObjectW(mask_bitmap.get(), sizeof mask, &mask);
    // A mask without a colour bitmap holds the icon's two halves, one above the other.
    return {reinterpret_cast<HICON>(icon), mask.bmWidth, colour ? mask.bmHeight : mask.bmHeight / 2, {}};
}

struct Judged {
    std::wstring icon;
    std::wstring how;
    ShownIcon shown;
};

// The picture of the icon drawn at w by h on black and on white.
struct Drawn {
    Picture on_black;
    Picture on_white;
};

Drawn drawn(HDC screen, HICON icon, int w, int h)
{
    const RECT size{0, 0, w, h};
    return {picture(screen, size, icon, RGB(0, 0, 0)), picture(screen, size, icon, RGB(255, 255, 255))};
}

// The system's box icon, drawn at w by h from its resource, not stretched.
bool system_icon(HDC screen, const wchar_t* resource, int w, int h, Drawn& icon)
{
    const OwnedIcon image(
        static_cast<HICON>(CopyImage(LoadIconW(nullptr, resource), IMAGE_ICON, w, h, LR_COPYFROMRESOURCE)));
    if (!image) {
        return false;
    }
    icon = drawn(screen, image.get(), w, h);
    return true;
}

// Which of the four box icons the picture shows, or "unknown" when it shows
// none of them (yet).
std::wstring named_icon(HDC screen, const Picture& shown)
{
    const struct {
        const wchar_t* resource;
        const wchar_t* name;
    } icons[] = {{IDI_ERROR, L"error"},
                 {IDI_WARNING, L"warning"},
                 {IDI_INFORMATION, L"information"},
                 {IDI_QUESTION, L"question"}};
    std::wstring named = L"unknown";
    // Closer than this is the icon itself, drawn at the size that the screen
    // shows; each of the other three is far further from it.
    int best = 12;
    for (const auto& icon : icons) {
        Drawn system{};
        if (!system_icon(screen, icon.resource, shown.w, shown.h, system)) {
            continue;
        }
        const int d = distance(shown, system.on_black, system.on_white);
        if (d < best) {
            best = d;
            named = icon.name;
        }
    }
    return named;
}

// The pixels that the screen shows where the control is. The window's
// rectangle, which a static control without a border fills, is told to a
// process aware of the display scale in the screen's pixels.
Picture on_screen(HDC screen, HWND control)
{
    RECT area;
    GetWindowRect(control, &area);
    return picture(screen, area, nullptr, 0);
}

// Which of the four box icons the icon control shows, or "unknown" when it
// shows none of them (yet). On Windows by the icon it holds, drawn here; under
// Wine, where it cannot be drawn here, by its pixels on the screen, which is at
// 100% display scale there. On Windows an icon that cannot be drawn is told as
// such, so that the run says why.
Judged icon_shown(HWND control)
{
    const HeldIcon held = held_icon(control);
    const bool by_handle = held.icon != nullptr && held.w > 0 && held.h > 0;
    if (!by_handle && !this_host().wine) {
        return {L"not judged", L"the icon it holds could not be drawn here: " + held.why, {}};
    }
    const HDC screen = GetDC(nullptr);
    // The held icon is compared at its own size, the screen at the size it shows.
    const Picture shown =
        by_handle ? picture(screen, RECT{0, 0, held.w, held.h}, held.icon, RGB(0, 0, 0)) : on_screen(screen, control);
    Judged judged{
        named_icon(screen, shown), by_handle ? judged_by_handle : judged_by_screen, {shown.w, shown.h, shown.pixels}};
    ReleaseDC(nullptr, screen);
    return judged;
}

// The buttons that a click presses: not a check box, a radio button or a group box.
bool pressable(HWND button)
{
    switch (GetWindowLongW(button, GWL_STYLE) & BS_TYPEMASK) {
    case BS_CHECKBOX:
    case BS_AUTOCHECKBOX:
    case BS_3STATE:
    case BS_AUTO3STATE:
    case BS_RADIOBUTTON:
    case BS_AUTORADIOBUTTON:
    case BS_GROUPBOX:
        return false;
    default:
        return true;
    }
}

// The IDs of the buttons that decline, cancel or only close, in the order tried.
constexpr struct {
    int id;
    const wchar_t* name;
} task_dialog_ways_out[] = {{IDCANCEL, L"IDCANCEL"}, {IDCLOSE, L"IDCLOSE"}, {IDNO, L"IDNO"}};

// The dialog's own way out: its lone button, which offers no choice, whatever
// its ID and label; of several, the one that cancels, closes or says no, never
// one that runs, allows or confirms something. Nothing when it has neither.
HWND way_out(const std::vector<HWND>& buttons)
{
    std::vector<HWND> pressed;
    for (const HWND button : buttons) {
        if (pressable(button)) {
            pressed.push_back(button);
        }
    }
    if (pressed.size() == 1) {
        return pressed.front();
    }
    for (const auto& way : task_dialog_ways_out) {
        for (const HWND button : pressed) {
            if (GetDlgCtrlID(button) == way.id) {
                return button;
            }
        }
    }
    return nullptr;
}

bool gone(HWND box)
{
    return !IsWindow(box) || !IsWindowVisible(box);
}

// Whether the window goes once its thread has taken what was just posted to
// it. Its thread takes a sent message only in its message loop, and after it
// has dispatched what was posted before, it comes back there: so the second of
// two messages sent now returns once the answer was dispatched, however long
// the machine made the thread wait for its turn. Then the window has a while
// to be destroyed or hidden.
bool gone_soon(HWND box)
{
    for (int round_trip = 0; round_trip < 2 && !gone(box); ++round_trip) {
        DWORD_PTR ignored = 0;
        SendMessageTimeoutW(box, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, bounds::control_answer, &ignored);
    }
    for (const ULONGLONG deadline = GetTickCount64() + bounds::one_way_out; !gone(box);) {
        if (GetTickCount64() > deadline) {
            return false;
        }
        Sleep(20);
    }
    return true;
}

// Esc as the keyboard sends it: to the control that has the focus, whose
// dialog turns it into its cancel command.
void press_escape(HWND box)
{
    GUITHREADINFO focus{};
    focus.cbSize = sizeof focus;
    const bool known = GetGUIThreadInfo(GetWindowThreadProcessId(box, nullptr), &focus) && focus.hwndFocus != nullptr;
    const HWND target = known ? focus.hwndFocus : box;
    constexpr LPARAM escape_scan_code = 0x00010000;
    PostMessageW(target, WM_KEYDOWN, VK_ESCAPE, escape_scan_code | 1);
    PostMessageW(target, WM_KEYUP, VK_ESCAPE, escape_scan_code | 1 | 0xC0000000);
}

} // namespace

std::wstring control_text(HWND control)
{
    // Another process's control answers WM_GETTEXT; GetWindowTextW would not ask it.
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(control, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, bounds::control_answer, &length)) {
        return {};
    }
    std::wstring text(length + 1, L'\0');
    DWORD_PTR copied = 0;
    if (!SendMessageTimeoutW(control, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                             bounds::control_answer, &copied)) {
        return {};
    }
    text.resize(copied);
    return text;
}

bool is_dialog(HWND window)
{
    return IsWindowVisible(window) && class_of(window) == dialog_class;
}

bool is_folder_window(HWND window)
{
    const std::wstring kind = class_of(window);
    return IsWindowVisible(window) && std::any_of(std::begin(folder_window_classes), std::end(folder_window_classes),
                                                  [&](const wchar_t* folder) { return kind == folder; });
}

std::wstring caption_of(HWND window)
{
    wchar_t caption[512];
    const int length = GetWindowTextW(window, caption, 512);
    return std::wstring(caption, length > 0 ? length : 0);
}

ScreenBox read_box(HWND box, bool wait_for_message)
{
    const ULONGLONG found = GetTickCount64();
    // In front of every other window and at the screen's corner, so that the
    // screen shows its icon also when a long text makes it wider than the screen.
    // Posted, so that a dialog whose thread does not answer cannot hold this one.
    SetWindowPos(box, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE | SWP_ASYNCWINDOWPOS);
    // A posted move may come after the first look, so it is waited for, a while.
    RECT place{};
    for (const ULONGLONG moving = found + bounds::window_moving;
         GetWindowRect(box, &place) && (place.left != 0 || place.top != 0) && GetTickCount64() < moving;) {
        Sleep(20);
    }
    ScreenBox seen;
    // The box can be found before it has its text, and before its icon is
    // drawn. One that lacks either after as long as boxes_shown_within()
    // allows is read as it is: what is not shown by then was not asked for.
    for (;;) {
        const Parts parts = parts_of(box);
        seen.caption = caption_of(box);
        seen.texts.clear();
        for (const HWND text : parts.texts) {
            seen.texts.push_back(control_text(text));
        }
        seen.has_owner = GetWindow(box, GW_OWNER) != nullptr;
        seen.buttons.clear();
        for (const HWND button : parts.buttons) {
            const LONG type = GetWindowLongW(button, GWL_STYLE) & BS_TYPEMASK;
            seen.buttons.push_back(
                {GetDlgCtrlID(button), control_text(button), type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON});
        }
        const Judged icon = parts.icon != nullptr ? icon_shown(parts.icon) : Judged{L"none", L"", {}};
        seen.icon = icon.icon;
        seen.icon_judged = icon.how;
        seen.icon_shown = icon.shown;
        // An icon held is there to be judged; on the screen it may not be drawn yet.
        const ULONGLONG waited = GetTickCount64() - found;
        const bool drawn = icon.how == judged_by_handle || seen.icon != L"unknown";
        if (!wait_for_message || (!seen.texts.empty() && drawn) || waited > shown_milliseconds) {
            if (wait_for_message && !drawn) {
                seen.icon_judged +=
                    L", which showed none of the box icons " + std::to_wstring(waited) + L" ms after the box was found";
            }
            return seen;
        }
        Sleep(50);
    }
}

void boxes_shown_within(ULONGLONG milliseconds)
{
    shown_milliseconds = milliseconds;
}

std::wstring icon_on_screen(HWND box)
{
    const HWND control = parts_of(box).icon;
    if (control == nullptr) {
        return L"none";
    }
    const HDC screen = GetDC(nullptr);
    const std::wstring named = named_icon(screen, on_screen(screen, control));
    ReleaseDC(nullptr, screen);
    return named;
}

std::wstring close_dialog(HWND box)
{
    // Any window, of any class: a dialog's ways out and a plain window's are the same messages.
    // A dialog that ignores one answer gets the next, and all of them twice.
    for (int round = 0; round < 2; ++round) {
        const Parts parts = parts_of(box);
        const HWND button = way_out(parts.buttons);
        if (button != nullptr) {
            const std::wstring label = control_text(button);
            const int id = GetDlgCtrlID(button);
            // A click tells the button's parent, which is the dialog or a pane of it.
            PostMessageW(GetParent(button), WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
            if (gone_soon(box)) {
                return L"closed by its button " + shown(label) + L" (ID " + std::to_wstring(id) + L")";
            }
        }
        if (parts.task_dialog) {
            // The dialog's callback is handed the ID and decides; an ID of a
            // button that the dialog lacks may be refused, so each is tried.
            for (const auto& [id, name] : task_dialog_ways_out) {
                PostMessageW(box, tdm_click_button, id, 0);
                if (gone_soon(box)) {
                    return std::wstring(L"closed as a task dialog, by TDM_CLICK_BUTTON with ") + name;
                }
            }
        }
        press_escape(box);
        if (gone_soon(box)) {
            return L"closed by Esc";
        }
        PostMessageW(box, WM_CLOSE, 0, 0);
        if (gone_soon(box)) {
            return L"closed by WM_CLOSE";
        }
        // What a click on the close box sends; a window may take it apart from WM_CLOSE.
        PostMessageW(box, WM_SYSCOMMAND, SC_CLOSE, 0);
        if (gone_soon(box)) {
            return L"closed by its close box (SC_CLOSE)";
        }
    }
    // An answer that a starved thread took late may still be closing it.
    for (const ULONGLONG deadline = GetTickCount64() + bounds::window_going; !gone(box); Sleep(20)) {
        if (GetTickCount64() > deadline) {
            return {};
        }
    }
    return L"closed, late, by one of its ways out";
}

bool shows_icon(const ShownIcon& shown, HICON reference, std::wstring& how)
{
    if (shown.pixels.empty() || reference == nullptr) {
        how = shown.pixels.empty() ? L"no icon was shown" : L"there is no reference icon";
        return false;
    }
    const Picture seen{shown.w, shown.h, shown.pixels};
    const HDC screen = GetDC(nullptr);
    const Drawn own = drawn(screen, reference, shown.w, shown.h);
    const int to_reference = distance(seen, own.on_black, own.on_white);
    // How far the reference is from the nearest of the others, at this size.
    int apart = 255;
    for (const wchar_t* other : {IDI_WARNING, IDI_INFORMATION, IDI_QUESTION}) {
        Drawn system{};
        if (system_icon(screen, other, shown.w, shown.h, system)) {
            apart = std::min(apart, distance(own.on_black, system.on_black, system.on_white));
        }
    }
    ReleaseDC(nullptr, screen);
    how = L"distance " + std::to_wstring(to_reference) + L" from the reference, which is " + std::to_wstring(apart) +
          L" from the nearest other box icon, at " + std::to_wstring(shown.w) + L" by " + std::to_wstring(shown.h);
    return 2 * to_reference < apart;
}

std::wstring described(const ScreenBox& box)
{
    std::wstring text;
    for (const std::wstring& part : box.texts) {
        text += (text.empty() ? L"" : L" ") + shown(part);
    }
    std::wstring buttons;
    for (const ScreenButton& button : box.buttons) {
        buttons += (buttons.empty() ? L"" : L", ") + shown(button.label);
    }
    return shown(box.caption) + L" " + (text.empty() ? L"with no text that can be read" : L"saying " + text) +
           (buttons.empty() ? L"" : L" [" + buttons + L"]");
}

void see_screen_as_it_is()
{
    using SetContext = BOOL(WINAPI*)(HANDLE);
    const auto set_context = reinterpret_cast<SetContext>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")));
    // Per-monitor awareness (version 2) came with Windows 10 1703; before it, the whole system's scale.
    const auto per_monitor_v2 = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4));
    if (set_context == nullptr || !set_context(per_monitor_v2)) {
        SetProcessDPIAware();
    }
}

std::wstring shown(const std::wstring& text)
{
    std::wstring out = L"\"";
    for (const wchar_t c : text) {
        out += c == L'\n' ? std::wstring(L"\\n") : std::wstring(1, c);
    }
    return out + L"\"";
}
