#include "box_on_screen.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {

using Pixels = std::vector<std::uint32_t>;

// A task dialog's content is one control of this class; it holds no static
// text or button that another process can read.
constexpr wchar_t task_dialog_content[] = L"DirectUIHWND";

// Clicks a task dialog's button by its identifier.
constexpr UINT tdm_click_button = WM_USER + 102;

// How long each way of answering a dialog has before the next is tried: far
// longer than a dialog takes to close once answered.
constexpr ULONGLONG answer_milliseconds = 2000;

std::wstring class_of(HWND window)
{
    wchar_t name[64];
    const int length = GetClassNameW(window, name, 64);
    return std::wstring(name, length > 0 ? length : 0);
}

// Another process's control answers WM_GETTEXT; GetWindowTextW would not ask it.
std::wstring control_text(HWND control)
{
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(control, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length)) {
        return {};
    }
    std::wstring text(length + 1, L'\0');
    DWORD_PTR copied = 0;
    if (!SendMessageTimeoutW(control, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                             5000, &copied)) {
        return {};
    }
    text.resize(copied);
    return text;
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
    const HDC memory = CreateCompatibleDC(source);
    const HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    const HGDIOBJ before = SelectObject(memory, bitmap);
    if (icon == nullptr) {
        BitBlt(memory, 0, 0, w, h, source, area.left, area.top, SRCCOPY);
    } else {
        const HBRUSH brush = CreateSolidBrush(background);
        const RECT all{0, 0, w, h};
        FillRect(memory, &all, brush);
        DeleteObject(brush);
        DrawIconEx(memory, 0, 0, icon, w, h, 0, nullptr, DI_NORMAL);
    }
    GdiFlush();
    const auto* first = static_cast<const std::uint32_t*>(bits);
    Picture taken{w, h, Pixels(first, first + static_cast<std::size_t>(w) * h)};
    SelectObject(memory, before);
    DeleteObject(bitmap);
    DeleteDC(memory);
    for (std::uint32_t& pixel : taken.pixels) {
        pixel &= 0xFFFFFF;
    }
    return taken;
}

// The picture stretched to w by h, each pixel mixed from the four nearest, as
// the system stretches the window of a program that knows no display scale.
Picture stretched(const Picture& from, int w, int h)
{
    Picture to{w, h, Pixels(static_cast<std::size_t>(w) * h)};
    const auto at = [&from](int x, int y, int shift) {
        x = x < 0 ? 0 : (x >= from.w ? from.w - 1 : x);
        y = y < 0 ? 0 : (y >= from.h ? from.h - 1 : y);
        return static_cast<double>((from.pixels[static_cast<std::size_t>(y) * from.w + x] >> shift) & 0xFF);
    };
    for (int y = 0; y < h; ++y) {
        const double sy = (y + 0.5) * from.h / h - 0.5;
        const int y0 = static_cast<int>(std::floor(sy));
        const double fy = sy - y0;
        for (int x = 0; x < w; ++x) {
            const double sx = (x + 0.5) * from.w / w - 0.5;
            const int x0 = static_cast<int>(std::floor(sx));
            const double fx = sx - x0;
            std::uint32_t pixel = 0;
            for (int shift = 0; shift < 24; shift += 8) {
                const double top = at(x0, y0, shift) * (1 - fx) + at(x0 + 1, y0, shift) * fx;
                const double bottom = at(x0, y0 + 1, shift) * (1 - fx) + at(x0 + 1, y0 + 1, shift) * fx;
                pixel |= static_cast<std::uint32_t>(std::lround(top * (1 - fy) + bottom * fy)) << shift;
            }
            to.pixels[static_cast<std::size_t>(y) * w + x] = pixel;
        }
    }
    return to;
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
};

HeldIcon held_icon(HWND control)
{
    DWORD_PTR icon = 0;
    if (!SendMessageTimeoutW(control, STM_GETICON, 0, 0, SMTO_ABORTIFHUNG, 5000, &icon) || icon == 0) {
        return {};
    }
    ICONINFO info{};
    if (!GetIconInfo(reinterpret_cast<HICON>(icon), &info)) {
        return {};
    }
    BITMAP mask{};
    GetObjectW(info.hbmMask, sizeof mask, &mask);
    if (info.hbmColor != nullptr) {
        DeleteObject(info.hbmColor);
    }
    DeleteObject(info.hbmMask);
    // A mask without a colour bitmap holds the icon's two halves, one above the other.
    return {reinterpret_cast<HICON>(icon), mask.bmWidth, info.hbmColor != nullptr ? mask.bmHeight : mask.bmHeight / 2};
}

// The display scales at which a program that knows no scale is stretched.
constexpr int scales_percent[] = {100, 125, 150, 200};

struct Judged {
    std::wstring icon;
    std::wstring how;
};

// Which of the four box icons the icon control shows, or "unknown" when it
// shows none of them (yet): by the icon it holds where that can be drawn
// here, else by its pixels on the screen, at each display scale.
Judged icon_shown(HWND control)
{
    // The window's rectangle, which a static control without a border fills,
    // is told to a process aware of the display scale in the screen's pixels.
    RECT area;
    GetWindowRect(control, &area);
    const HDC screen = GetDC(nullptr);
    const HeldIcon held = held_icon(control);
    // The held icon is compared at its own size, the screen at the size it shows.
    const bool by_handle = held.icon != nullptr && held.w > 0 && held.h > 0;
    const int w = by_handle ? held.w : area.right - area.left;
    const int h = by_handle ? held.h : area.bottom - area.top;
    const Picture shown =
        by_handle ? picture(screen, RECT{0, 0, w, h}, held.icon, RGB(0, 0, 0)) : picture(screen, area, nullptr, 0);
    const std::vector<int> scales =
        by_handle ? std::vector<int>{100} : std::vector<int>(std::begin(scales_percent), std::end(scales_percent));
    const struct {
        const wchar_t* resource;
        const wchar_t* name;
    } icons[] = {{IDI_ERROR, L"error"},
                 {IDI_WARNING, L"warning"},
                 {IDI_INFORMATION, L"information"},
                 {IDI_QUESTION, L"question"}};
    Judged judged{L"unknown", by_handle ? L"by the icon it holds" : L"by its pixels on the screen"};
    // Closer than this is the icon itself, drawn at the size and scale that
    // the screen shows; each of the other three is far further from it.
    int best = 12;
    for (const auto& icon : icons) {
        for (const int scale : scales) {
            // The icon's own image at the size the box asked for, stretched as the screen shows it.
            const int lw = MulDiv(w, 100, scale);
            const int lh = MulDiv(h, 100, scale);
            const auto image = static_cast<HICON>(
                CopyImage(LoadIconW(nullptr, icon.resource), IMAGE_ICON, lw, lh, LR_COPYFROMRESOURCE));
            if (image == nullptr) {
                continue;
            }
            const RECT logical{0, 0, lw, lh};
            const Picture on_black = stretched(picture(screen, logical, image, RGB(0, 0, 0)), w, h);
            const Picture on_white = stretched(picture(screen, logical, image, RGB(255, 255, 255)), w, h);
            DestroyIcon(image);
            const int d = distance(shown, on_black, on_white);
            if (d < best) {
                best = d;
                judged.icon = icon.name;
                if (!by_handle) {
                    judged.how = L"by its pixels on the screen at " + std::to_wstring(scale) + L"% display scale";
                }
            }
        }
    }
    ReleaseDC(nullptr, screen);
    return judged;
}

bool gone(HWND box)
{
    return !IsWindow(box) || !IsWindowVisible(box);
}

bool gone_soon(HWND box)
{
    for (const ULONGLONG deadline = GetTickCount64() + answer_milliseconds; !gone(box);) {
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

bool is_dialog(HWND window)
{
    return IsWindowVisible(window) && class_of(window) == L"#32770";
}

bool is_folder_window(HWND window)
{
    const std::wstring kind = class_of(window);
    return IsWindowVisible(window) && (kind == L"CabinetWClass" || kind == L"ExplorerWClass");
}

std::wstring caption_of(HWND window)
{
    wchar_t caption[512];
    const int length = GetWindowTextW(window, caption, 512);
    return std::wstring(caption, length > 0 ? length : 0);
}

ScreenBox read_box(HWND box, bool wait_for_message)
{
    // In front of every other window and at the screen's corner, so that the
    // screen shows its icon also when a long text makes it wider than the screen.
    // Posted, so that a dialog whose thread does not answer cannot hold this one.
    SetWindowPos(box, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE | SWP_ASYNCWINDOWPOS);
    // A posted move may come after the first look, so it is waited for, a while.
    RECT place{};
    for (const ULONGLONG moving = GetTickCount64() + 2000;
         GetWindowRect(box, &place) && (place.left != 0 || place.top != 0) && GetTickCount64() < moving;) {
        Sleep(20);
    }
    ScreenBox seen;
    // The box can be found before it has its text, and before its icon is
    // drawn. A box that shows neither after half a minute is read as it is.
    for (const ULONGLONG deadline = GetTickCount64() + 30000;;) {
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
        const Judged icon = parts.icon != nullptr ? icon_shown(parts.icon) : Judged{L"none", L""};
        seen.icon = icon.icon;
        seen.icon_judged = icon.how;
        const bool drawn = !seen.texts.empty() && seen.icon != L"unknown";
        if (!wait_for_message || drawn || GetTickCount64() > deadline) {
            return seen;
        }
        Sleep(50);
    }
}

std::wstring close_dialog(HWND box, bool lone_button)
{
    // A dialog that ignores one answer gets the next, and all of them twice.
    for (int round = 0; round < 2; ++round) {
        const Parts parts = parts_of(box);
        HWND button = lone_button && parts.buttons.size() == 1 ? parts.buttons.front() : nullptr;
        for (const HWND candidate : parts.buttons) {
            if (!lone_button && GetDlgCtrlID(candidate) == IDCANCEL) {
                button = candidate;
            }
        }
        if (button != nullptr) {
            const std::wstring label = control_text(button);
            // A click tells the button's parent, which is the dialog or a pane of it.
            PostMessageW(GetParent(button), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED),
                         reinterpret_cast<LPARAM>(button));
            if (gone_soon(box)) {
                return L"closed by its button " + shown(label);
            }
        } else if (!lone_button && parts.task_dialog) {
            PostMessageW(box, tdm_click_button, IDCANCEL, 0);
            if (gone_soon(box)) {
                return L"closed by its cancel button, as a task dialog's";
            }
        }
        press_escape(box);
        if (gone_soon(box)) {
            return L"closed by Esc";
        }
        PostMessageW(box, WM_CLOSE, 0, 0);
        if (gone_soon(box)) {
            return L"closed by its close box (WM_CLOSE)";
        }
    }
    return {};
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
