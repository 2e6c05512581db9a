#include "kit_ready.h"

#include <windows.h>

#include "owners.h"
#include "process_job.h"

namespace {

// Codes that Windows' system error code list names, which mingw-w64's
// winerror.h lacks.
constexpr DWORD error_virus_infected = 225; // ERROR_VIRUS_INFECTED: Defender holds the file as malware
constexpr DWORD error_virus_deleted = 226;  // ERROR_VIRUS_DELETED: and removed it
constexpr DWORD error_integrity_policy = 4551; // ERROR_SYSTEM_INTEGRITY_POLICY_VIOLATION: Smart App Control or App Control

// The deepest path that a scenario lays out below the scratch folder, in
// characters: a scenario's number, a folder named outside ASCII and a renamed
// launcher, under MAX_PATH with room to spare. The scenarios whose own path
// is made 259 or more characters long build their folders to that length, and
// need this much at least below it too.
constexpr std::size_t deepest_below_scratch = 50;

// The longest name of a file the kit writes beside itself, after its folder:
// "\scenarios-failures\taken 999 windows.txt".
constexpr std::size_t longest_beside_kit = 45;

constexpr const wchar_t* programs[] = {L"Tumblewick.exe", L"stand_in_player.exe"};

// The sentence for a code that Windows' protection gives for a file of the kit.
std::wstring blocked(const std::wstring& path, DWORD error, const wchar_t* doing)
{
    const std::wstring what = L"Windows " + std::wstring(doing) + L" " + path + L" (error " + std::to_wstring(error);
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return L"The kit's file " + path + L" is missing (error " + std::to_wstring(error) +
               L"): unzip the whole archive again, and if it goes missing again, look in Windows Security > Virus & "
               L"threat protection > Protection history, whose antivirus may have removed it.";
    case error_virus_infected:
    case error_virus_deleted:
        return what + L"): Microsoft Defender or another antivirus holds it as malware. Look in Windows Security > "
                      L"Virus & threat protection > Protection history, allow it there, and unzip the archive again.";
    case error_integrity_policy:
        return what + L"): Smart App Control or an App Control policy blocks programs without a trusted signature. "
                      L"The kit cannot run on this machine while that is on; run it on another one.";
    case ERROR_ACCESS_DISABLED_BY_POLICY:
        return what + L"): a software restriction policy of this machine blocks it. Ask whoever runs this "
                      L"machine's policies, or run the kit on another one.";
    default:
        return what + L"). Unzip the whole archive again into a folder of your own, such as one on the desktop.";
    }
}

// Whether a part of the path ends in ".zip", as the folder that Explorer
// unpacks a program into when it is started from inside a zip does.
bool inside_a_zip(const std::wstring& folder)
{
    for (std::size_t end = folder.size(); end != std::wstring::npos && end > 0;) {
        const std::size_t start = folder.find_last_of(L'\\', end - 1);
        const std::wstring part = folder.substr(start == std::wstring::npos ? 0 : start + 1,
                                                end - (start == std::wstring::npos ? 0 : start + 1));
        if (part.size() > 4 && lstrcmpiW(part.substr(part.size() - 4).c_str(), L".zip") == 0) {
            return true;
        }
        end = start;
    }
    return false;
}

// Why the program cannot be read or started, when it cannot.
std::wstring cannot_start(const std::wstring& path)
{
    SetLastError(0xDEADBEEF);
    const OwnedFile file{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)};
    if (!file) {
        return blocked(path, GetLastError(), L"cannot open");
    }
    const SuspendedStart started = start_suspended_and_end(path);
    if (started.refused) {
        return blocked(path, started.error, L"refuses to start");
    }
    if (!started.ended) {
        return L"The kit's program " + path + L", started suspended to see that Windows lets it run, could not be "
                                                L"ended: restart Windows and run the kit again.";
    }
    return {};
}

} // namespace

std::wstring kit_cannot_run(const std::wstring& kit, const std::wstring& scratch)
{
    if (inside_a_zip(kit)) {
        return L"scenarios.exe was started from inside the zip, where Windows unpacks it alone into " + kit +
               L": unzip the whole archive (right-click it, Extract All), then start scenarios.exe in the unzipped "
               L"folder.";
    }
    if (kit.size() + longest_beside_kit >= MAX_PATH) {
        return L"The kit's folder " + kit + L" is " + std::to_wstring(kit.size()) +
               L" characters long, too long for the files it writes beside itself: unzip the kit into a folder "
               L"whose path has at most " +
               std::to_wstring(MAX_PATH - 1 - longest_beside_kit) + L" characters, such as one on the desktop.";
    }
    for (const wchar_t* program : programs) {
        const std::wstring why = cannot_start(kit + L"\\" + program);
        if (!why.empty()) {
            return why;
        }
    }
    if (scratch.size() + deepest_below_scratch >= MAX_PATH) {
        return L"The folder for temporary files, where the kit lays out its game folders as " + scratch + L", is " +
               std::to_wstring(scratch.size()) + L" characters long, too long for them: set TEMP to a folder whose "
                                                 L"path has at most " +
               std::to_wstring(MAX_PATH - 1 - deepest_below_scratch - (scratch.size() - scratch.rfind(L'\\'))) +
               L" characters, and run the kit again.";
    }
    SetLastError(0xDEADBEEF);
    if (!CreateDirectoryW(scratch.c_str(), nullptr)) {
        const DWORD error = GetLastError();
        return L"The kit could not make its folder for the game folders, " + scratch + L" (error " +
               std::to_wstring(error) + L"), in the folder for temporary files that TEMP names: set TEMP to a "
                                        L"folder that exists and that you may write to, and run the kit again.";
    }
    return {};
}

bool only_run_here()
{
    // Named for the session: two runs at once would map drive letters and
    // answer windows in each other's way on the same screen. It is never
    // closed, so that it is held until this program ends.
    SetLastError(0xDEADBEEF);
    const HANDLE mark = CreateMutexW(nullptr, TRUE, L"Local\\tumblewick-scenarios-run");
    const DWORD error = GetLastError();
    return mark != nullptr && error != ERROR_ALREADY_EXISTS;
}
