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
    // length, so only 0 < length < MAX_PATH is a whole path. Windows leaves
    // MAX_PATH - 1 characters and a null in the full buffer; Wine fills all of
    // it and leaves no null. The cut path is the first MAX_PATH - 1 either way.
    if (length >= MAX_PATH) {
        const DWORD error = GetLastError();
        return {false, std::wstring(buffer, MAX_PATH - 1), error};
    }
    return {true, std::wstring(buffer, length), 0};
}

} // namespace windows
