#include "top_windows.h"

#include <dwmapi.h>

#include "box_on_screen.h"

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
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, owner);
    if (process == nullptr) {
        return L"process " + std::to_wstring(owner);
    }
    wchar_t path[1024];
    DWORD length = 1024;
    const bool named = QueryFullProcessImageNameW(process, 0, path, &length);
    CloseHandle(process);
    return named ? std::wstring(path, length) : L"process " + std::to_wstring(owner);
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
        tree.push_back(std::wstring(2 * depth, L' ') + L"class " + class_of(child) + L", ID " +
                       std::to_wstring(GetDlgCtrlID(child)) + L", style " + style + L", text " +
                       shown(control_text(child)));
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
