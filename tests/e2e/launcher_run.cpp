#include "launcher_run.h"

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>

#include "wine_host.h"

namespace {

// How long a run may take before it counts as hanging: far longer than any
// launcher that does not wait for its player takes, however busy the machine.
constexpr ULONGLONG allowed_milliseconds = 300000;

struct Tracked {
    DWORD id;
    HANDLE process;
    bool running_when_launcher_ended;
};

bool has_ended(HANDLE process)
{
    return WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
}

// Adds the processes that parent started and that are not tracked yet. While
// the caller holds parent's handle its identifier is not given to another
// process, so a process that names it as its parent is its child.
void track_children(DWORD parent, std::vector<Tracked>& children)
{
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        const DWORD id = entry.th32ProcessID;
        if (entry.th32ParentProcessID != parent ||
            std::any_of(children.begin(), children.end(), [id](const Tracked& c) { return c.id == id; })) {
            continue;
        }
        const HANDLE process =
            OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, id);
        if (process != nullptr) {
            children.push_back({id, process, false});
        }
    }
    CloseHandle(snapshot);
}

std::vector<DWORD> processes_named(const std::wstring& name)
{
    std::vector<DWORD> found;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (lstrcmpiW(entry.szExeFile, name.c_str()) == 0) {
            found.push_back(entry.th32ProcessID);
        }
    }
    CloseHandle(snapshot);
    return found;
}

// Known difference: Wine's CreateProcessW starts no program whose path is
// longer than MAX_PATH, in any form (error 123 or 3 on Wine 8, 2 on Wine 10), but the
// wine command does. The process it starts is the one of that name that was
// not there before.
bool start_by_wine_loader(const std::wstring& program, PROCESS_INFORMATION& started)
{
    const std::wstring name = program.substr(program.find_last_of(L'\\') + 1);
    const std::vector<DWORD> before = processes_named(name);
    if (!run_unix(L"wine", {unix_path(program)}, false)) {
        return false;
    }
    for (const ULONGLONG deadline = GetTickCount64() + allowed_milliseconds; GetTickCount64() < deadline;) {
        for (const DWORD id : processes_named(name)) {
            if (std::find(before.begin(), before.end(), id) != before.end()) {
                continue;
            }
            started.hProcess =
                OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, id);
            started.dwProcessId = id;
            started.hThread = nullptr;
            return started.hProcess != nullptr;
        }
        Sleep(20);
    }
    return false;
}

struct Search {
    std::vector<DWORD> owners;
    std::vector<HWND> found;
};

BOOL CALLBACK take_dialog(HWND window, LPARAM search_address)
{
    Search& search = *reinterpret_cast<Search*>(search_address);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (std::find(search.owners.begin(), search.owners.end(), owner) != search.owners.end() && is_dialog(window)) {
        search.found.push_back(window);
    }
    return TRUE;
}

} // namespace

LaunchResult run_launcher(const LaunchHow& how)
{
    LaunchResult result{};
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = static_cast<WORD>(how.show);
    PROCESS_INFORMATION launcher;
    std::wstring line = how.command_line;
    if (how.by_wine_loader) {
        if (!start_by_wine_loader(how.program, launcher)) {
            result.start_error = ERROR_FILE_NOT_FOUND;
            return result;
        }
    } else if (CreateProcessW(how.program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, how.folder.c_str(),
                              &startup, &launcher)) {
        CloseHandle(launcher.hThread);
    } else {
        result.start_error = GetLastError();
        return result;
    }

    std::vector<Tracked> children;
    std::vector<HWND> answered;
    const ULONGLONG deadline = GetTickCount64() + allowed_milliseconds;
    for (;;) {
        if (!result.ended) {
            track_children(launcher.dwProcessId, children);
        }
        Search search{{launcher.dwProcessId}, {}};
        for (const Tracked& child : children) {
            search.owners.push_back(child.id);
        }
        EnumWindows(take_dialog, reinterpret_cast<LPARAM>(&search));
        for (const HWND box : search.found) {
            if (std::find(answered.begin(), answered.end(), box) != answered.end()) {
                continue;
            }
            DWORD owner = 0;
            GetWindowThreadProcessId(box, &owner);
            result.boxes.push_back({read_box(box), owner == launcher.dwProcessId});
            answer(box);
            answered.push_back(box);
        }
        if (!result.ended && has_ended(launcher.hProcess)) {
            // A last look for what it started, each still held.
            track_children(launcher.dwProcessId, children);
            for (Tracked& child : children) {
                child.running_when_launcher_ended = !has_ended(child.process);
            }
            result.ended = true;
            if (how.hold != nullptr) {
                SetEvent(how.hold);
            }
        }
        const bool children_ended =
            std::all_of(children.begin(), children.end(), [](const Tracked& c) { return has_ended(c.process); });
        if ((result.ended && (children_ended || !how.wait_for_children)) || GetTickCount64() > deadline) {
            break;
        }
        Sleep(20);
    }

    if (!result.ended) {
        TerminateProcess(launcher.hProcess, 255);
        WaitForSingleObject(launcher.hProcess, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(launcher.hProcess, &code);
    result.exit_code = code;
    CloseHandle(launcher.hProcess);
    for (const Tracked& child : children) {
        const bool ended = has_ended(child.process);
        if (!ended) {
            TerminateProcess(child.process, 255);
            WaitForSingleObject(child.process, INFINITE);
        }
        GetExitCodeProcess(child.process, &code);
        result.children.push_back({child.running_when_launcher_ended, ended, code});
        CloseHandle(child.process);
    }
    return result;
}
