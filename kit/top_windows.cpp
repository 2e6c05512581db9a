#include "top_windows.h"

#include <dwmapi.h>

#include "box_on_screen.h"
#include "owners.h"

namespace {

// A window whose cloaked state cannot be read counts as shown: without the
// window manager's composition (and under Wine) nothing is cloaked.
bool cloaked(HWND window)
{
    DWORD why = 0;
    return SUCCEEDED(DwmGetWindowAttribute(window, DWMWA_CLOAKED, &why, sizeof why)) && why != 0;
}

BOOL CALLBACK take_child(HWND child, LPARAM found_address)
{
    reinterpret_cast<std::vector<HWND>*>(found_address)->push_back(child);
    return TRUE;
}

BOOL CALLBACK take_window(HWND window, LPARAM found_address)
{
    if (IsWindowVisible(window) && !cloaked(window)) {
        reinterpret_cast<std::vector<HWND>*>(found_address)->push_back(window);
    }
    return TRUE;
}

} // namespace

std::vector<HWND> windows_on_screen()
{
    std::vector<HWND> found;
    EnumWindows(take_window, reinterpret_cast<LPARAM>(&found));
    return found;
}

std::wstring program_of(HWND window)
{
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    const OwnedHandle process{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, owner)};
    if (!process) {
        return L"process " + std::to_wstring(owner);
    }
    // A path of any length: the buffer grows while the call says it is too small.
    for (std::wstring path(MAX_PATH, L'\0');; path.resize(path.size() * 2)) {
        DWORD length = static_cast<DWORD>(path.size());
        SetLastError(0xDEADBEEF);
        if (QueryFullProcessImageNameW(process.get(), 0, path.data(), &length)) {
            path.resize(length);
            return path;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || path.size() > 32768) {
            return L"process " + std::to_wstring(owner);
        }
    }
}

std::wstring class_of(HWND window)
{
    wchar_t kind[256];
    const int length = GetClassNameW(window, kind, 256);
    return std::wstring(kind, length > 0 ? length : 0);
}

std::wstring named(HWND window)
{
    return shown(caption_of(window)) + L" (class " + class_of(window) + L") of " + program_of(window);
}

std::vector<std::wstring> child_tree(HWND window)
{
    // EnumChildWindows walks the children of children too, each after its parent.
    std::vector<HWND> children;
    EnumChildWindows(window, take_child, reinterpret_cast<LPARAM>(&children));
    std::vector<std::wstring> tree;
    for (const HWND child : children) {
        int depth = 0;
        for (HWND parent = GetParent(child); parent != nullptr && parent != window; parent = GetParent(parent)) {
            ++depth;
        }
        wchar_t style[16];
        wsprintfW(style, L"0x%08X", static_cast<unsigned>(GetWindowLongW(child, GWL_STYLE)));
        // A carriage return in a text would end the log's line where Notepad shows it.
        std::wstring text = control_text(child);
        for (std::size_t at = text.find(L'\r'); at != std::wstring::npos; at = text.find(L'\r', at)) {
            text.replace(at, 1, L"\\r");
        }
        tree.push_back(std::wstring(2 * depth, L' ') + L"class " + class_of(child) + L", ID " +
                       std::to_wstring(GetDlgCtrlID(child)) + L", style " + style + L", text " + shown(text));
    }
    return tree;
}

std::wstring named_with_children(HWND window)
{
    const std::vector<std::wstring> tree = child_tree(window);
    std::wstring line = named(window) + (tree.empty() ? L", with no child windows" : L", holding:");
    for (const std::wstring& child : tree) {
        line += L" [" + child + L"]";
    }
    return line;
}
