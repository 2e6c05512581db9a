#include "program_run.h"

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>

#include "bounds.h"
#include "owners.h"
#include "process_job.h"
#include "top_windows.h"
#include "wine_host.h"

namespace {

struct Tracked {
    DWORD id;
    OwnedHandle process;
    bool running_when_launcher_ended;
    bool in_job;   // in this program's job, which ends it if this program is ended midway
    ULONGLONG seen; // when it was first seen, by GetTickCount64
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
    const OwnedFile snapshot{CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
    if (!snapshot) {
        return;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        const DWORD id = entry.th32ProcessID;
        if (entry.th32ParentProcessID != parent ||
            std::any_of(children.begin(), children.end(), [id](const Tracked& c) { return c.id == id; })) {
            continue;
        }
        // IsProcessInJob takes the limited right on Windows; Wine's needs
        // PROCESS_QUERY_INFORMATION, which a process of this user's grants.
        OwnedHandle process{OpenProcess(
            SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, id)};
        ULONGLONG when = 0;
        if (!process || !created(process.get(), when) || when < parent_created) {
            continue;
        }
        const bool in_job = in_own_job(process.get());
        children.push_back({id, std::move(process), false, in_job, GetTickCount64()});
    }
}

std::vector<DWORD> processes_named(const std::wstring& name)
{
    std::vector<DWORD> found;
    const OwnedFile snapshot{CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
    if (!snapshot) {
        return found;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        if (lstrcmpiW(entry.szExeFile, name.c_str()) == 0) {
            found.push_back(entry.th32ProcessID);
        }
    }
    return found;
}

// Known difference: Wine's CreateProcessW starts no program whose path is
// longer than MAX_PATH, in any form, but the wine command does. The process
// it starts is the one of that name that was not there before.
bool start_by_wine_loader(const std::wstring& program, PROCESS_INFORMATION& started, RunResult& result)
{
    const SuspendedStart tried = start_suspended_and_end(L"\\\\?\\" + program);
    if (!tried.refused) {
        if (!tried.ended) {
            result.problems.push_back(L"the program started suspended to try the \\\\?\\ form could not be ended");
        }
        result.problems.push_back(L"known difference no longer holds: this Wine's CreateProcessW starts a program "
                                  L"past MAX_PATH by the \\\\?\\ form of its path, as Windows does");
    } else {
        result.notes.push_back(L"Wine's CreateProcessW starts no program past MAX_PATH (error " +
                               std::to_wstring(tried.error) + L" here): the wine command starts it");
    }
    const std::wstring name = program.substr(program.find_last_of(L'\\') + 1);
    const std::vector<DWORD> before = processes_named(name);
    if (!run_unix(L"wine", {unix_path(program)}, false)) {
        return false;
    }
    for (const ULONGLONG deadline = GetTickCount64() + bounds::run_guard; GetTickCount64() < deadline;) {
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
    SetLastError(0xDEADBEEF);
    if (!PostMessageW(prompt, WM_SYSCOMMAND, SC_CLOSE, 0)) {
        const DWORD error = GetLastError();
        return L"it could not be closed: PostMessageW refused SC_CLOSE with error " + std::to_wstring(error);
    }
    for (const ULONGLONG deadline = GetTickCount64() + bounds::smartscreen_closing;
         IsWindow(prompt) && IsWindowVisible(prompt); Sleep(20)) {
        if (GetTickCount64() > deadline) {
            return L"it stayed " + std::to_wstring(bounds::smartscreen_closing / 1000) +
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

bool standing(const Other& other)
{
    return IsWindow(other.window) && IsWindowVisible(other.window);
}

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
            result.notes.push_back(L"another program's window appeared: " + named_with_children(window));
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
            if (GetTickCount64() - other.since > bounds::held_by_another && standing(other)) {
                return L"the program has not ended " + std::to_wstring(bounds::held_by_another / 1000) +
                       L" s after another program showed " + named(other.window);
            }
        }
    }
    return {};
}

// Why the program counts as waiting for what it started, when it does: it
// has not ended a while after it started a program that still runs, and no
// other program's window stands that it may be waiting for instead (that
// holds the run, or not, by a rule of its own).
std::wstring waits_for(const std::vector<Tracked>& children, const std::vector<Other>& others, bool ended)
{
    if (ended || std::any_of(others.begin(), others.end(), standing)) {
        return {};
    }
    for (const Tracked& child : children) {
        if (GetTickCount64() - child.seen > bounds::launcher_after_start && !has_ended(child.process.get())) {
            return L"the program had not ended " + std::to_wstring(bounds::launcher_after_start / 1000) +
                   L" s after it started process " + std::to_wstring(child.id) +
                   L", which still runs: it waits for what it started, and this program ended it";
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
    for (const ULONGLONG deadline = GetTickCount64() + bounds::folder_window; GetTickCount64() < deadline;) {
        for (const HWND window : windows_of({})) {
            if (among(before, window) || !is_folder_window(window) || !shows_folder(window, folder)) {
                continue;
            }
            PostMessageW(window, WM_CLOSE, 0, 0);
            for (const ULONGLONG closing = GetTickCount64() + bounds::folder_window_closing; IsWindow(window);
                 Sleep(20)) {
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
    // The classes it is found by are a hint: a window of another class that
    // shows the folder is named and closed, and fails the run.
    for (const HWND window : windows_of({})) {
        if (!among(before, window) && shows_folder(window, folder)) {
            std::wstring classes;
            for (const wchar_t* kind : folder_window_classes) {
                classes += (classes.empty() ? L"" : L" or ") + std::wstring(kind);
            }
            result.problems.push_back(
                L"a window that shows the folder is of no class that folder windows are found by (" + classes +
                L"), and was closed: " + named_with_children(window));
            PostMessageW(window, WM_CLOSE, 0, 0);
            return;
        }
    }
    // Not a fault of the run's: the launcher asks without SEE_MASK_NOASYNC and
    // ends at once, and the shell documents that it may then not finish a
    // request that it completes on a thread of its own, as it may a folder's.
    result.notes.push_back(L"no folder window showed " + shown(folder) + L" within " +
                           std::to_wstring(bounds::folder_window / 1000) +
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
    PROCESS_INFORMATION launcher{};
    std::wstring line = how.command_line;
    if (how.by_wine_loader) {
        if (!start_by_wine_loader(how.program, launcher, result)) {
            result.start_error = ERROR_FILE_NOT_FOUND;
            return result;
        }
    } else {
        SetLastError(0xDEADBEEF);
        if (!CreateProcessW(how.program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, how.folder.c_str(),
                            &startup, &launcher)) {
            result.start_error = GetLastError();
            return result;
        }
    }
    const OwnedHandle process{launcher.hProcess};
    const OwnedHandle thread{launcher.hThread};

    ULONGLONG launcher_created = 0;
    SetLastError(0xDEADBEEF);
    if (!created(process.get(), launcher_created)) {
        const DWORD error = GetLastError();
        result.problems.push_back(L"GetProcessTimes could not tell when the launcher was created: error " +
                                  std::to_wstring(error) + L"; none of its children can be told");
    }
    if (!in_own_job(process.get())) {
        result.problems.push_back(L"the started program is not in this program's job, which would end it");
    }
    std::vector<Tracked> children;
    std::vector<Other> others;
    std::vector<DWORD> owners{launcher.dwProcessId};
    const ULONGLONG began = GetTickCount64();
    for (;;) {
        if (!result.ended) {
            track_children(launcher.dwProcessId, launcher_created, children);
        }
        owners = {launcher.dwProcessId};
        for (const Tracked& child : children) {
            owners.push_back(child.id);
        }
        for (const HWND window : windows_of(owners)) {
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            const bool from_launcher = owner == launcher.dwProcessId;
            // A program that the launcher started is answered only once the
            // launcher has ended: its box is modal, so it runs on until then.
            // A window answered is gone: hidden or destroyed. The folder window
            // asked for is waited for, and closed, once the launcher has ended.
            if (among(before, window) || (!from_launcher && !result.ended) ||
                (!how.opens_folder.empty() && is_folder_window(window))) {
                continue;
            }
            const ULONGLONG seen_at = GetTickCount64();
            // Whatever its class: the shell may draw a refusal or a warning as any window.
            const bool own = is_dialog(window) && std::find(how.own_captions.begin(), how.own_captions.end(),
                                                            caption_of(window)) != how.own_captions.end();
            if (!own) {
                result.notes.push_back(L"a window of " + std::wstring(from_launcher ? L"the program" : L"what it started") +
                                       L" appeared " + std::to_wstring(seen_at - began) +
                                       L" ms into the run: " + named_with_children(window));
            }
            const ScreenBox seen = read_box(window, own);
            // The window as it was read, for a wrong one to show itself.
            result.evidence = screen_record();
            const ULONGLONG answered_at = GetTickCount64();
            const std::wstring answer = close_dialog(window);
            const ULONGLONG gone_at = GetTickCount64();
            result.boxes.push_back({seen, own, from_launcher, answer, answered_at - seen_at, gone_at - seen_at});
            result.notes.push_back((own ? L"its box " : L"that window ") + shown(seen.caption) + L" was first answered " +
                                   std::to_wstring(answered_at - seen_at) + L" ms after it was first seen, and " +
                                   (answer.empty() ? L"found staying " : L"gone ") +
                                   std::to_wstring(gone_at - seen_at) + L" ms after" +
                                   (answer.empty() ? L", as it stood then: " + named_with_children(window) : L""));
            if (answer.empty()) {
                result.stuck = true;
                result.evidence = screen_record();
            }
        }
        if (!result.ended && has_ended(process.get())) {
            // A last look for what it started, each still held.
            track_children(launcher.dwProcessId, launcher_created, children);
            for (Tracked& child : children) {
                child.running_when_launcher_ended = !has_ended(child.process.get());
            }
            result.ended = true;
            if (how.hold != nullptr) {
                SetEvent(how.hold);
            }
        }
        const bool children_ended =
            std::all_of(children.begin(), children.end(), [](const Tracked& c) { return has_ended(c.process.get()); });
        if (result.stuck || (result.ended && (children_ended || !how.wait_for_children))) {
            break;
        }
        result.held = look_at_others(before, owners, result.ended, others, result);
        if (!result.held.empty()) {
            result.evidence = screen_record();
            break;
        }
        const std::wstring waits = waits_for(children, others, result.ended);
        if (!waits.empty()) {
            result.problems.push_back(waits);
            result.evidence = screen_record();
            break;
        }
        if (GetTickCount64() - began > bounds::run_guard) {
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

    if (!result.ended && !end_now(process.get())) {
        result.problems.push_back(L"the started program could not be ended");
    }
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    result.exit_code = code;
    for (const Tracked& child : children) {
        const bool ended = has_ended(child.process.get());
        if (!ended && !end_now(child.process.get())) {
            result.problems.push_back(L"process " + std::to_wstring(child.id) +
                                      L", which the started program started, could not be ended");
        }
        GetExitCodeProcess(child.process.get(), &code);
        result.children.push_back({child.running_when_launcher_ended, ended, code});
        if (!child.in_job) {
            result.problems.push_back(L"process " + std::to_wstring(child.id) +
                                      L", which the started program started, is not in this program's job: it "
                                      L"broke away, and would outlive this program if it were ended midway");
        }
    }
    return result;
}
