#include "box_on_screen.h"

#include <cstdint>
#include <cstdlib>

namespace {

using Pixels = std::vector<std::uint32_t>;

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
    HWND text = nullptr;
    HWND icon = nullptr;
    std::vector<HWND> buttons;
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
        } else if (parts.text == nullptr && !control_text(child).empty()) {
            parts.text = child;
        }
    }
    return TRUE;
}

Parts parts_of(HWND box)
{
    Parts parts;
    EnumChildWindows(box, take_part, reinterpret_cast<LPARAM>(&parts));
    return parts;
}

// The pixels of a rectangle of w by h, as 0x00RRGGBB, from the device context
// given, or with icon drawn on a background of one colour when it is given.
Pixels pixels(HDC source, const RECT& area, HICON icon, COLORREF background)
{
    const int w = area.right - area.left;
    const int h = area.bottom - area.top;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h; // top row first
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
    Pixels taken(first, first + static_cast<std::size_t>(w) * h);
    SelectObject(memory, before);
    DeleteObject(bitmap);
    DeleteDC(memory);
    for (std::uint32_t& pixel : taken) {
        pixel &= 0xFFFFFF;
    }
    return taken;
}

// How far the screen is from an icon, as the mean difference per colour
// channel over the pixels that the icon covers whatever lies beneath it.
int distance(const Pixels& screen, const Pixels& on_black, const Pixels& on_white)
{
    long long total = 0;
    long long counted = 0;
    for (std::size_t i = 0; i < screen.size(); ++i) {
        if (on_black[i] != on_white[i]) {
            continue;
        }
        for (int shift = 0; shift < 24; shift += 8) {
            total += std::abs(static_cast<int>((screen[i] >> shift) & 0xFF) -
                              static_cast<int>((on_black[i] >> shift) & 0xFF));
        }
        counted += 3;
    }
    return counted == 0 ? 255 : static_cast<int>(total / counted);
}

// Which of the four box icons the icon control shows on the screen, or
// "unknown" when it shows none of them (yet). The pixels are compared, since
// another process's icon handle tells nothing under Wine.
std::wstring icon_shown(HWND control)
{
    RECT area;
    GetClientRect(control, &area);
    MapWindowPoints(control, nullptr, reinterpret_cast<POINT*>(&area), 2);
    const HDC screen = GetDC(nullptr);
    const Pixels shown = pixels(screen, area, nullptr, 0);
    const struct {
        const wchar_t* resource;
        const wchar_t* name;
    } icons[] = {{IDI_ERROR, L"error"},
                 {IDI_WARNING, L"warning"},
                 {IDI_INFORMATION, L"information"},
                 {IDI_QUESTION, L"question"}};
    std::wstring closest = L"unknown";
    // Closer than this is the icon itself, blended into another background at its edges.
    int best = 24;
    for (const auto& icon : icons) {
        // At the size the box shows it, taken from the icon's own images.
        const auto picture =
            static_cast<HICON>(CopyImage(LoadIconW(nullptr, icon.resource), IMAGE_ICON, area.right - area.left,
                                         area.bottom - area.top, LR_COPYFROMRESOURCE));
        if (picture == nullptr) {
            continue;
        }
        const int d = distance(shown, pixels(screen, area, picture, RGB(0, 0, 0)),
                               pixels(screen, area, picture, RGB(255, 255, 255)));
        DestroyIcon(picture);
        if (d < best) {
            best = d;
            closest = icon.name;
        }
    }
    ReleaseDC(nullptr, screen);
    return closest;
}

} // namespace

bool is_dialog(HWND window)
{
    return IsWindowVisible(window) && class_of(window) == L"#32770";
}

ScreenBox read_box(HWND box)
{
    // In front of every other window and at the screen's corner, so that the
    // screen shows its icon also when a long text makes it wider than the screen.
    SetWindowPos(box, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
    ScreenBox seen;
    // The box can be found before it has its text, and before its icon is
    // drawn. A box that shows neither after half a minute is read as it is.
    for (const ULONGLONG deadline = GetTickCount64() + 30000;;) {
        const Parts parts = parts_of(box);
        wchar_t caption[512];
        const int length = GetWindowTextW(box, caption, 512);
        seen.caption.assign(caption, length > 0 ? length : 0);
        seen.text = parts.text != nullptr ? control_text(parts.text) : std::wstring();
        seen.has_owner = GetWindow(box, GW_OWNER) != nullptr;
        seen.buttons.clear();
        for (const HWND button : parts.buttons) {
            seen.buttons.push_back(GetDlgCtrlID(button));
        }
        seen.icon = parts.icon != nullptr ? icon_shown(parts.icon) : L"none";
        if ((!seen.text.empty() && seen.icon != L"unknown") || GetTickCount64() > deadline) {
            return seen;
        }
        Sleep(50);
    }
}

void answer(HWND box)
{
    const Parts parts = parts_of(box);
    if (parts.buttons.empty()) {
        PostMessageW(box, WM_CLOSE, 0, 0);
        return;
    }
    const HWND button = parts.buttons.front();
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED), reinterpret_cast<LPARAM>(button));
}
