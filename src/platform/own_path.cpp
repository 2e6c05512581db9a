#include "windows_calls.h"

#include <windows.h>

namespace windows {

OwnPath own_path()
{
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    if (length == 0) {
        return {false, {}, GetLastError()};
    }
    // A path that does not fit comes back cut, with the buffer size as the
    // length: Windows keeps room for a null, Wine fills all of it. So only
    // 0 < length < MAX_PATH is a whole path.
    if (length >= MAX_PATH) {
        const DWORD error = GetLastError();
        std::size_t held = 0;
        while (held < MAX_PATH && buffer[held] != L'\0') {
            ++held;
        }
        return {false, std::wstring(buffer, held), error};
    }
    return {true, std::wstring(buffer, length), 0};
}

} // namespace windows
