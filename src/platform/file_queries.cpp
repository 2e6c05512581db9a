#include "windows_calls.h"

#include <windows.h>

static_assert(sizeof(WIN32_FILE_ATTRIBUTE_DATA) == 36, "the layout GetFileAttributesExW fills");
static_assert(sizeof(WIN32_FIND_DATAW) == 592, "the layout FindFirstFileW fills");
static_assert(sizeof(FILE_BASIC_INFO) == 40, "the 64-bit layout GetFileInformationByHandleEx fills");

namespace windows {

Attributes file_attributes(const std::wstring& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        return {false, 0, GetLastError()};
    }
    return {true, data.dwFileAttributes, 0};
}

Attributes listed_attributes(const std::wstring& path)
{
    WIN32_FIND_DATAW data;
    const HANDLE search = FindFirstFileW(path.c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) {
        return {false, 0, GetLastError()};
    }
    FindClose(search);
    return {true, data.dwFileAttributes, 0};
}

Result link_target_exists(const std::wstring& path)
{
    // Backup semantics lets a folder be opened; without FILE_FLAG_OPEN_REPARSE_POINT
    // the open follows the link to its target.
    const HANDLE file =
        CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return {false, GetLastError()};
    }
    FILE_BASIC_INFO info;
    Result result{true, 0};
    if (!GetFileInformationByHandleEx(file, FileBasicInfo, &info, sizeof info)) {
        result = {false, GetLastError()};
    }
    CloseHandle(file);
    return result;
}

} // namespace windows
