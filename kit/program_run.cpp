#include "program_run.h"

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>

#include "process_job.h"
#include "top_windows.h"
#include "wine_host.h"

namespace {

// How long a run may take before it counts as hanging: far longer than any
// launcher that does not wait for its player takes, however busy the machine.
constexpr ULONGLONG allowed_milliseconds = 300000;

// How long the shell may take to show a folder window once asked to.
constexpr ULONGLONG folder_window_milliseconds = 30000;

// How long another program's window may stand while the launcher has not
// ended, before the run counts as held by it: far longer than the launcher
// takes to end once nothing holds it.
constexpr ULONGLONG held_milliseconds = 10000;

// How long SmartScreen's prompt may take to close once it is closed as its
// close box closes it.
constexpr ULONGLONG decline_milliseconds = 5000;

struct Tracked {
    DWORD id;
    HANDLE process;
    bool running_when_launcher_ended;
    bool in_job; // in this program's job, which ends it if this program is ended midway
};

bool has_ended(HANDLE process)
{
    return WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
}

// When the process was created, or nothing when that cannot be read.
bool created(HANDLE process, ULONGLONG& when)
{
    FILETIME creation{};
    FILETIME exit{};
    FILETIME kernel{};
    FILETIME user{};
    if (!GetProcessTimes(process, &creation, &exit, &kernel, &user)) {
        return false;
    }
    when = (static_cast<ULONGLONG>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
    return true;
}

// Adds the processes that parent started and that are not tracked yet. While
// the caller holds parent's handle its identifier is not given to another
// process; but a process that an earlier holder of that identifier started
// names it too, so only those created after parent are its children.
void track_children(DWORD parent, ULONGLONG parent_created, std::vector<Tracked>& children)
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
        // IsProcessInJob takes the limited right on Windows; Wine's needs
        // PROCESS_QUERY_INFORMATION, which a process of this user's grants.
        const HANDLE process = OpenProcess(
            SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, id);
        if (process == nullptr) {
            continue;
        }
        ULONGLONG when = 0;
        if (!created(process, when) || when < parent_created) {
            CloseHandle(process);
            continue;
        }
        children.push_back({id, process, false, in_own_job(process)});
    }
    CloseHandle(snapshot);
}

std::vector<DWORD> processes_named(const std::wstring& name)
{
    std::vector<DWORD> found;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return found;
    }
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
// longer than MAX_PATH, in any form, but the wine command does. The process
// it starts is the one of that name that was not there before.
bool start_by_wine_loader(const std::wstring& program, PROCESS_INFORMATION& started, RunResult& result)
{
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    const std::wstring long_form = L"\\\\?\\" + program;
    std::wstring line = L"\"" + long_form + L"\"";
    PROCESS_INFORMATION tried;
    if (CreateProcessW(long_form.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                       &startup, &tried)) {
        if (!end_now(tried.hProcess)) {
            result.problems.push_back(L"the program started suspended to try the \\\\?\\ form could not be ended");
        }
        CloseHandle(tried.hThread);
        CloseHandle(tried.hProcess);
        result.problems.push_back(L"known difference no longer holds: this Wine's CreateProcessW starts a program "
                                  L"past MAX_PATH by the \\\\?\\ form of its path, as Windows does");
    } else {
        const DWORD error = GetLastError();
        result.notes.push_back(L"Wine's CreateProcessW starts no program past MAX_PATH (error " +
                               std::to_wstring(error) + L" here): the wine command starts it");
    }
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
            started.hProcess = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION |
                                               PROCESS_SET_QUOTA | PROCESS_TERMINATE,
                                           FALSE, id);
            started.dwProcessId = id;
            started.hThread = nullptr;
            // Not started by this program, so not in its job until put there
            // (run_program checks that it is); what it starts before that is
            // not. The long paths that need this show a box and start nothing.
            if (started.hProcess != nullptr) {
                add_to_own_job(started.hProcess);
            }
            return started.hProcess != nullptr;
        }
        Sleep(20);
    }
    return false;
}

// The shown top-level windows of the processes named, or of all processes.
std::vector<HWND> windows_of(const std::vector<DWORD>& owners)
{
    std::vector<HWND> found;
    for (const HWND window : windows_on_screen()) {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owners.empty() || std::find(owners.begin(), owners.end(), owner) != owners.end()) {
            found.push_back(window);
        }
    }
    return found;
}

bool among(const std::vector<HWND>& windows, HWND window)
{
    return std::find(windows.begin(), windows.end(), window) != windows.end();
}

// Each visible top-level window that was not there before, with its caption,
// class and program.
std::vector<std::wstring> appeared_since(const std::vector<HWND>& before)
{
    std::vector<std::wstring> appeared;
    for (const HWND window : windows_of({})) {
        if (!among(before, window)) {
            appeared.push_back(named(window));
        }
    }
    return appeared;
}

// Whether the window is SmartScreen's: shown by smartscreen.exe in the system folder.
bool of_smartscreen(HWND window)
{
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring expected =
        std::wstring(system, length > 0 && length < MAX_PATH ? length : 0) + L"\\smartscreen.exe";
    return length > 0 && lstrcmpiW(program_of(window).c_str(), expected.c_str()) == 0;
}

// Declines SmartScreen's prompt by closing it, as its close box does; returns
// nothing once it is gone, else why it stays.
std::wstring decline(HWND prompt)
{
    if (!PostMessageW(prompt, WM_SYSCOMMAND, SC_CLOSE, 0)) {
        const DWORD error = GetLastError();
        return L"it could not be closed: PostMessageW refused SC_CLOSE with error " + std::to_wstring(error);
    }
    for (const ULONGLONG deadline = GetTickCount64() + decline_milliseconds;
         IsWindow(prompt) && IsWindowVisible(prompt); Sleep(20)) {
        if (GetTickCount64() > deadline) {
            return L"it stayed " + std::to_wstring(decline_milliseconds / 1000) +
                   L" s after it was closed as its close box closes it";
        }
    }
    return {};
}

// Another program's window that appeared during the run.
struct Other {
    HWND window;
    ULONGLONG since;
};

// Names each window of another program that was not there before the run and
// is not yet named, and declines SmartScreen's prompt. Returns why the run is
// held, when it is: a prompt that could not be declined, or, while the
// launcher has not ended, a window that has stood for a while. Closing the
// folder window and declining SmartScreen are all that is done to another
// program's windows.
std::wstring look_at_others(const std::vector<HWND>& before, const std::vector<DWORD>& ours, bool launcher_ended,
                            std::vector<Other>& others, RunResult& result)
{
    std::vector<DWORD> own = ours;
    own.push_back(GetCurrentProcessId());
    for (const HWND window : windows_of({})) {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (among(before, window) || std::find(own.begin(), own.end(), owner) != own.end() ||
            std::any_of(others.begin(), others.end(), [window](const Other& o) { return o.window == window; })) {
            continue;
        }
        others.push_back({window, GetTickCount64()});
        const std::wstring name = named(window);
        if (!of_smartscreen(window)) {
            result.notes.push_back(L"another program's window appeared: " + name);
            continue;
        }
        const std::wstring stays = decline(window);
        if (!stays.empty()) {
            return L"SmartScreen's prompt " + name + L" could not be declined: " + stays;
        }
        result.notes.push_back(L"SmartScreen's prompt " + name + L" appeared, and was declined by closing it");
    }
    if (!launcher_ended) {
        for (const Other& other : others) {
            if (GetTickCount64() - other.since > held_milliseconds && IsWindow(other.window) &&
                IsWindowVisible(other.window)) {
                return L"the program has not ended " + std::to_wstring(held_milliseconds / 1000) +
                       L" s after another program showed " + named(other.window);
            }
        }
    }
    return {};
}

// Whether the window's caption names the folder: by its name or by its
// whole path, alone or before " - " and the name of the program.
bool shows_folder(HWND window, const std::wstring& folder)
{
    const std::wstring caption = caption_of(window);
    for (const std::wstring& name : {folder, folder.substr(folder.find_last_of(L'\\') + 1)}) {
        const std::wstring start = caption.substr(0, name.size());
        const std::wstring rest = caption.substr(start.size());
        if (lstrcmpiW(start.c_str(), name.c_str()) == 0 && (rest.empty() || rest.rfind(L" - ", 0) == 0)) {
            return true;
        }
    }
    return false;
}

// Waits for the folder window that the shell opens for folder, which it may
// show after the launcher has ended, and closes it, so that nothing holds the
// folder and no window is left on the tester's screen.
void close_folder_window(const std::wstring& folder, const std::vector<HWND>& before, RunResult& result)
{
    for (const ULONGLONG deadline = GetTickCount64() + folder_window_milliseconds; GetTickCount64() < deadline;) {
        for (const HWND window : windows_of({})) {
            if (among(before, window) || !is_folder_window(window) || !shows_folder(window, folder)) {
                continue;
            }
            PostMessageW(window, WM_CLOSE, 0, 0);
            for (const ULONGLONG closing = GetTickCount64() + 10000; IsWindow(window); Sleep(20)) {
                if (GetTickCount64() > closing) {
                    result.problems.push_back(L"the folder window " + shown(caption_of(window)) +
                                              L" that the shell opened stayed after WM_CLOSE");
                    return;
                }
            }
            result.notes.push_back(L"the shell opened a folder window for it, which was closed");
            return;
        }
        Sleep(50);
    }
    // Not a fault of the run's: the launcher asks without SEE_MASK_NOASYNC and
    // ends at once, and the shell documents that it may then not finish a
    // request that it completes on a thread of its own, as it may a folder's.
    result.notes.push_back(L"no folder window showed " + shown(folder) + L" within " +
                           std::to_wstring(folder_window_milliseconds / 1000) +
                           L" s: the launcher ends at once after its request, without SEE_MASK_NOASYNC, and the shell "
                           L"may then not finish opening a folder");
}

} // namespace

RunResult run_program(const RunHow& how)
{
    RunResult result{};
    const std::vector<HWND> before = windows_of({});
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = static_cast<WORD>(how.show);
    PROCESS_INFORMATION launcher;
    std::wstring line = how.command_line;
    if (how.by_wine_loader) {
        if (!start_by_wine_loader(how.program, launcher, result)) {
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

    ULONGLONG launcher_created = 0;
    if (!created(launcher.hProcess, launcher_created)) {
        const DWORD error = GetLastError();
        result.problems.push_back(L"GetProcessTimes could not tell when the launcher was created: error " +
                                  std::to_wstring(error) + L"; none of its children can be told");
    }
    if (!in_own_job(launcher.hProcess)) {
        result.problems.push_back(L"the started program is not in this program's job, which would end it");
    }
    std::vector<Tracked> children;
    std::vector<Other> others;
    std::vector<DWORD> owners{launcher.dwProcessId};
    const ULONGLONG deadline = GetTickCount64() + allowed_milliseconds;
    for (;;) {
        if (!result.ended) {
            track_children(launcher.dwProcessId, launcher_created, children);
        }
        owners = {launcher.dwProcessId};
        for (const Tracked& child : children) {
            owners.push_back(child.id);
        }
        for (const HWND box : windows_of(owners)) {
            DWORD owner = 0;
            GetWindowThreadProcessId(box, &owner);
            const bool from_launcher = owner == launcher.dwProcessId;
            // A program that the launcher started is answered only once the
            // launcher has ended: its box is modal, so it runs on until then.
            // A dialog answered is gone: hidden or destroyed.
            if (!is_dialog(box) || (!from_launcher && !result.ended)) {
                continue;
            }
            const std::wstring caption = caption_of(box);
            const bool own =
                std::find(how.own_captions.begin(), how.own_captions.end(), caption) != how.own_captions.end();
            const ScreenBox seen = read_box(box, own);
            // The dialog as it was read, for a wrong one to show itself.
            result.evidence = screen_record();
            const std::wstring answer = close_dialog(box);
            result.boxes.push_back({seen, own, from_launcher, answer});
            if (answer.empty()) {
                result.stuck = true;
                result.evidence = screen_record();
            }
        }
        if (!result.ended && has_ended(launcher.hProcess)) {
            // A last look for what it started, each still held.
            track_children(launcher.dwProcessId, launcher_created, children);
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
        if (result.stuck || (result.ended && (children_ended || !how.wait_for_children))) {
            break;
        }
        result.held = look_at_others(before, owners, result.ended, others, result);
        if (!result.held.empty()) {
            result.evidence = screen_record();
            break;
        }
        if (GetTickCount64() > deadline) {
            result.appeared = appeared_since(before);
            result.evidence = screen_record();
            break;
        }
        Sleep(20);
    }
    if (result.ended && !how.opens_folder.empty()) {
        close_folder_window(how.opens_folder, before, result);
    }
    // Another program's window that appeared since the last look is named
    // too, whatever ended the run, once the folder window is closed and
    // before anything is ended.
    if (result.held.empty()) {
        result.held = look_at_others(before, owners, true, others, result);
        if (!result.held.empty()) {
            result.evidence = screen_record();
        }
    }

    if (!result.ended && !end_now(launcher.hProcess)) {
        result.problems.push_back(L"the started program could not be ended");
    }
    DWORD code = 0;
    GetExitCodeProcess(launcher.hProcess, &code);
    result.exit_code = code;
    CloseHandle(launcher.hProcess);
    for (const Tracked& child : children) {
        const bool ended = has_ended(child.process);
        if (!ended && !end_now(child.process)) {
            result.problems.push_back(L"process " + std::to_wstring(child.id) +
                                      L", which the started program started, could not be ended");
        }
        GetExitCodeProcess(child.process, &code);
        result.children.push_back({child.running_when_launcher_ended, ended, code});
        if (!child.in_job) {
            result.problems.push_back(L"process " + std::to_wstring(child.id) +
                                      L", which the started program started, is not in this program's job: it "
                                      L"broke away, and would outlive this program if it were ended midway");
        }
        CloseHandle(child.process);
    }
    return result;
}
