#include "kit_checks.h"

#include <windows.h>

#include "game_layout.h"

namespace {

// Long enough for clean-up to meet the hold more than once.
constexpr DWORD held_milliseconds = 1000;

// Set just before the hold ends, so that a removal that succeeds while it is
// still clear succeeded on a file still held.
volatile LONG letting_go = 0;

// Opens the file as a scanner may: reading, and letting others read and
// write, but not delete.
HANDLE hold(const std::wstring& path)
{
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

DWORD WINAPI let_go_later(void* held)
{
    Sleep(held_milliseconds);
    InterlockedExchange(&letting_go, 1);
    CloseHandle(held);
    return 0;
}

} // namespace

std::vector<std::wstring> held_file_problems(const std::wstring& folder, const Host& host,
                                             std::vector<std::wstring>& notes)
{
    std::vector<std::wstring> problems;
    make_folders(folder);

    // Held for a moment, then let go: removed once it is.
    const std::wstring brief = folder + L"\\held for a moment.txt";
    write_text(brief, "held\n");
    const HANDLE held = hold(brief);
    if (held == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return {L"could not open " + brief + L": error " + std::to_wstring(error)};
    }
    InterlockedExchange(&letting_go, 0);
    const HANDLE thread = CreateThread(nullptr, 0, let_go_later, held, 0, nullptr);
    if (thread == nullptr) {
        const DWORD error = GetLastError();
        CloseHandle(held);
        return {L"CreateThread failed: error " + std::to_wstring(error)};
    }
    try {
        remove_entry(brief);
        if (InterlockedCompareExchange(&letting_go, 0, 0) == 0) {
            problems.push_back(L"a file held open without delete sharing was removed before it was let go");
        }
    } catch (const LayoutFailed& failed) {
        problems.push_back(L"a file held for " + std::to_wstring(held_milliseconds / 1000) +
                           L" s was not removed once let go: " + failed.why);
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);

    // Held on: the failure names it, its error and who holds it.
    const std::wstring kept = folder + L"\\held on.txt";
    write_text(kept, "held\n");
    const HANDLE kept_open = hold(kept);
    if (kept_open == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return {L"could not open " + kept + L": error " + std::to_wstring(error)};
    }
    try {
        remove_entry(kept);
        problems.push_back(L"a file held open without delete sharing was removed");
    } catch (const LayoutFailed& failed) {
        notes.push_back(L"a file held on: " + failed.why);
        const std::wstring self = L"(process " + std::to_wstring(GetCurrentProcessId()) + L")";
        // Known difference: Wine's Restart Manager finds no process.
        const std::wstring holder = host.wine ? L"Restart Manager names no program that holds it" : self;
        for (const std::wstring& part : {kept, std::wstring(L"error 32"), holder}) {
            if (failed.why.find(part) == std::wstring::npos) {
                problems.push_back(L"the failure to remove a held file does not name " + part);
            }
        }
        if (host.wine && failed.why.find(self) != std::wstring::npos) {
            problems.push_back(L"known difference no longer holds: this Wine's Restart Manager names the program "
                               L"that holds a file, as Windows does");
        }
    }
    CloseHandle(kept_open);
    if (host.wine) {
        notes.push_back(L"known difference: Wine's Restart Manager names no program that holds a file");
    }
    remove_tree(folder);
    return problems;
}
