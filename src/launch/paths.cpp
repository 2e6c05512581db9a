#include "paths.h"

#include <cstddef>

namespace {

bool is_separator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

bool is_ascii_letter(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

bool is_bare_drive(std::wstring_view path)
{
    return path.size() == 2 && is_ascii_letter(path[0]) && path[1] == L':';
}

// Returns the length of path's root name, 0 when it has none.
std::size_t root_name_length(std::wstring_view path)
{
    const std::size_t n = path.size();
    if (n < 2) {
        return 0;
    }
    if (is_ascii_letter(path[0]) && path[1] == L':') {
        return 2;
    }
    if (!is_separator(path[0])) {
        return 0;
    }
    if (n >= 4 && is_separator(path[3]) && (n == 4 || !is_separator(path[4]))) {
        const bool device_marker =
            (is_separator(path[1]) && (path[2] == L'?' || path[2] == L'.')) || (path[1] == L'?' && path[2] == L'?');
        if (device_marker) {
            return 3;
        }
    }
    if (n >= 3 && is_separator(path[1]) && !is_separator(path[2])) {
        std::size_t end = 3;
        while (end < n && !is_separator(path[end])) {
            ++end;
        }
        return end;
    }
    return 0;
}

} // namespace

std::wstring_view parent_folder(std::wstring_view path)
{
    std::size_t start = root_name_length(path);
    while (start < path.size() && is_separator(path[start])) {
        ++start;
    }
    if (start == path.size()) {
        return path;
    }
    std::size_t end = path.size();
    while (end > start && !is_separator(path[end - 1])) {
        --end;
    }
    while (end > start && is_separator(path[end - 1])) {
        --end;
    }
    path.remove_suffix(path.size() - end);
    return path;
}

std::wstring_view file_name(std::wstring_view path)
{
    path.remove_prefix(parent_folder(path).size());
    while (!path.empty() && is_separator(path.front())) {
        path.remove_prefix(1);
    }
    return path;
}

std::wstring join_path(std::wstring_view folder, std::wstring_view name)
{
    std::wstring joined(folder);
    if (!folder.empty() && !is_bare_drive(folder) && !is_separator(folder.back())) {
        joined += L'\\';
    }
    joined += name;
    return joined;
}
