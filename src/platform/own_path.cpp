#include "windows_calls.h"

#include <windows.h>

namespace windows {

OwnPath own_path()
{
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    // A path that does not fit comes back cut, with the buffer size as the
    // length, so only 0 < length < MAX_PATH is a whole path.
    if (length == 0 || length >= MAX_PATH) {
        return {false, {}, GetLastError()};
    }
    return {true, std::wstring(buffer, length), 0};
}

} // namespace windows
