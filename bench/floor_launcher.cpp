// The least a launcher can do: the one ShellExecuteExW call, with the paths
// built in at compile time. Built like Tumblewick.exe, so the two differ only
// in what Tumblewick.exe does on top of the call.

#include <windows.h>

#include <shellapi.h> // after <windows.h>, which it builds on

extern "C" void* memset(void* destination, int value, unsigned long long count)
{
    auto* out = static_cast<unsigned char*>(destination);
    while (count-- != 0) {
        *out++ = static_cast<unsigned char>(value);
    }
    return destination;
}

extern "C" [[noreturn]] void floor_start()
{
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = L"open";
    info.lpFile = FLOOR_PLAYER;
    info.lpParameters = FLOOR_ARGUMENT;
    info.lpDirectory = FLOOR_FOLDER;
    info.nShow = SW_SHOWNORMAL;
    const BOOL started = ShellExecuteExW(&info);
    if (started && info.hProcess != nullptr) {
        CloseHandle(info.hProcess);
    }
    ExitProcess(started ? 0 : 1);
}
