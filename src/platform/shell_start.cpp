#include "windows_calls.h"

#include <windows.h>

#include <shellapi.h> // after <windows.h>, which it builds on

static_assert(sizeof(SHELLEXECUTEINFOW) == 112, "the 64-bit layout of the start request");

namespace windows {

Started shell_execute(const StartRequest& request)
{
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = request.mask;
    info.lpVerb = request.verb;
    info.lpFile = request.file;
    info.lpParameters = request.parameters;
    info.lpDirectory = request.directory;
    info.nShow = request.show;
    if (!ShellExecuteExW(&info)) {
        return {false, nullptr, GetLastError()};
    }
    return {true, info.hProcess, 0};
}

} // namespace windows
