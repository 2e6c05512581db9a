#include "kit_checks.h"

#include <windows.h>

#include "bounds.h"
#include "game_layout.h"
#include "owners.h"
#include "process_job.h"

namespace {

constexpr DWORD held_milliseconds = bounds::check_hold;
constexpr DWORD ready_milliseconds = bounds::check_hold_ready;
constexpr DWORD held_on_milliseconds = bounds::check_hold_at_most;

// Set just before the hold ends, so that a removal that succeeds while it is
// still clear succeeded on a file still held.
volatile LONG letting_go = 0;

// Opens the file as a scanner may: reading, and letting others read and
// write, but not delete.
OwnedFile hold(const std::wstring& path)
{
    SetLastError(0xdeadbeef);
    return OwnedFile(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
}

DWORD WINAPI let_go_later(void* held)
{
    Sleep(held_milliseconds);
    InterlockedExchange(&letting_go, 1);
    static_cast<OwnedFile*>(held)->reset();
    return 0;
}

} // namespace

std::vector<std::wstring> held_file_problems(const std::wstring& folder, const std::wstring& program, const Host& host,
                                             std::vector<std::wstring>& notes)
{
    std::vector<std::wstring> problems;
    make_folders(folder);

    // Held for a moment, then let go: removed once it is.
    const std::wstring brief = folder + L"\\held for a moment.txt";
    write_text(brief, "held\n");
    // Let go by the thread below, which this function waits for.
    OwnedFile held = hold(brief);
    if (!held) {
        const DWORD error = GetLastError();
        return {L"could not open " + brief + L": error " + std::to_wstring(error)};
    }
    InterlockedExchange(&letting_go, 0);
    SetLastError(0xdeadbeef);
    const OwnedHandle thread(CreateThread(nullptr, 0, let_go_later, &held, 0, nullptr));
    if (!thread) {
        const DWORD error = GetLastError();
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
    // It ends once it has let go, after held_milliseconds.
    WaitForSingleObject(thread.get(), INFINITE);

    // Held on by another process: the failure names the file, its error and
    // that process. Restart Manager's page does not say that it lists the
    // process that asks, so the holder is a process of its own.
    const std::wstring kept = folder + L"\\held on.txt";
    write_text(kept, "held\n");
    const std::wstring event_name = L"Local\\tumblewick-scenarios-" + std::to_wstring(GetCurrentProcessId()) + L"-held";
    SetLastError(0xdeadbeef);
    const OwnedHandle ready(CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
    if (!ready) {
        const DWORD error = GetLastError();
        return {L"CreateEventW failed: error " + std::to_wstring(error)};
    }
    std::wstring line = L"\"" + program + L"\" " + hold_argument + L" \"" + kept + L"\" \"" + event_name + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION holder{};
    SetLastError(0xdeadbeef);
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &holder)) {
        const DWORD error = GetLastError();
        return {L"CreateProcessW could not start the copy of this program that holds a file: error " +
                std::to_wstring(error)};
    }
    const OwnedHandle holder_thread(holder.hThread);
    const OwnedHandle holder_process(holder.hProcess);
    const HANDLE waits[] = {ready.get(), holder_process.get()};
    if (WaitForMultipleObjects(2, waits, FALSE, ready_milliseconds) != WAIT_OBJECT_0) {
        problems.push_back(L"the copy of this program that holds a file ended, or took more than " +
                           std::to_wstring(ready_milliseconds / 1000) + L" s to hold it");
    } else {
        try {
            remove_entry(kept);
            problems.push_back(L"a file held open without delete sharing was removed");
        } catch (const LayoutFailed& failed) {
            notes.push_back(L"a file held on: " + failed.why);
            const std::wstring named = L"(process " + std::to_wstring(holder.dwProcessId) + L")";
            // Known difference: Wine's Restart Manager finds no process.
            const std::wstring holder_named = host.wine ? L"Restart Manager names no program that holds it" : named;
            for (const std::wstring& part : {kept, std::wstring(L"error 32"), holder_named}) {
                if (failed.why.find(part) == std::wstring::npos) {
                    problems.push_back(L"the failure to remove a held file does not name " + part);
                }
            }
            if (host.wine && failed.why.find(named) != std::wstring::npos) {
                problems.push_back(L"known difference no longer holds: this Wine's Restart Manager names the "
                                   L"program that holds a file, as Windows does");
            }
        }
    }
    if (!end_now(holder_process.get())) {
        problems.push_back(L"the copy of this program that holds a file could not be ended");
    }
    if (host.wine) {
        notes.push_back(L"known difference: Wine's Restart Manager names no program that holds a file");
    }
    remove_tree(folder);
    return problems;
}

int hold_file(const std::wstring& path, const std::wstring& event_name)
{
    const OwnedFile held = hold(path);
    const OwnedHandle ready(OpenEventW(EVENT_MODIFY_STATE, FALSE, event_name.c_str()));
    if (!held || !ready || !SetEvent(ready.get())) {
        return 1;
    }
    // Bounded, should nothing end it.
    Sleep(held_on_milliseconds);
    return 0;
}
