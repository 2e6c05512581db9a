#include "scratch_folder.h"

#include <windows.h>

#include <tlhelp32.h>

#include <cwchar>

#include "game_layout.h"
#include "owners.h"

namespace {

constexpr wchar_t prefix[] = L"tw-scenarios-";

std::wstring temporary_folder()
{
    // Its longest answer is MAX_PATH + 1 characters, and the null after them.
    wchar_t temporary[MAX_PATH + 2];
    SetLastError(0xDEADBEEF);
    const DWORD length = GetTempPathW(MAX_PATH + 2, temporary);
    if (length == 0 || length >= MAX_PATH + 2) {
        const DWORD error = GetLastError();
        throw LayoutFailed{L"GetTempPathW could not tell the folder for temporary files (" + std::to_wstring(length) +
                           L" characters, error " + std::to_wstring(error) + L")"};
    }
    // GetLongPathNameW tells the size it needs when the buffer is too small,
    // and 0 when the folder is not there, which the kit then says by name.
    std::wstring folder(temporary, length);
    for (std::wstring full(MAX_PATH, L'\0');; full.resize(full.size() * 2)) {
        const DWORD full_length = GetLongPathNameW(temporary, full.data(), static_cast<DWORD>(full.size()));
        if (full_length > 0 && full_length < full.size()) {
            folder = full.substr(0, full_length);
        }
        if (full_length < full.size()) {
            break;
        }
    }
    if (folder.back() != L'\\') {
        folder += L'\\';
    }
    return folder;
}

// When the process was created, as a FILETIME's 100 ns since 1601; 0 when
// that cannot be read.
ULONGLONG creation_of(HANDLE process)
{
    FILETIME creation{};
    FILETIME exit{};
    FILETIME kernel{};
    FILETIME user{};
    if (!GetProcessTimes(process, &creation, &exit, &kernel, &user)) {
        return 0;
    }
    return (static_cast<ULONGLONG>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
}

std::wstring name_for(DWORD id, ULONGLONG created)
{
    wchar_t time[17];
    swprintf(time, 17, L"%016llX", created);
    return prefix + std::to_wstring(id) + L"-" + time;
}

// Whether a process of this identifier runs; taken as running when the list
// of processes cannot be read.
bool listed(DWORD id)
{
    const OwnedFile snapshot{CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
    if (!snapshot) {
        return true;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    bool found = false;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more && !found;
         more = Process32NextW(snapshot.get(), &entry)) {
        found = entry.th32ProcessID == id;
    }
    return found;
}

// Whether the run that the folder's name names still runs: a process of that
// identifier, created at that time, that has not ended. A process that this
// user may not look at is taken as running.
bool still_runs(const std::wstring& name)
{
    const std::wstring rest = name.substr(std::wcslen(prefix));
    const std::size_t dash = rest.find(L'-');
    if (dash == 0 || dash == std::wstring::npos || rest.size() - dash - 1 != 16 ||
        rest.find_first_not_of(L"0123456789") != dash ||
        rest.find_first_not_of(L"0123456789ABCDEF", dash + 1) != std::wstring::npos) {
        return true; // not a name this program gives: not ours to remove
    }
    const DWORD id = static_cast<DWORD>(std::wcstoul(rest.c_str(), nullptr, 10));
    const ULONGLONG created = std::wcstoull(rest.c_str() + dash + 1, nullptr, 16);
    if (!listed(id)) {
        return false;
    }
    const OwnedHandle process{OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id)};
    if (!process) {
        return true;
    }
    return creation_of(process.get()) == created && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

} // namespace

std::wstring scratch_folder()
{
    return temporary_folder() + name_for(GetCurrentProcessId(), creation_of(GetCurrentProcess()));
}

std::vector<std::wstring> remove_earlier_runs()
{
    const std::wstring temporary = temporary_folder();
    std::vector<std::wstring> ended;
    WIN32_FIND_DATAW data;
    const OwnedSearch search{FindFirstFileW((temporary + prefix + L"*").c_str(), &data)};
    if (!search) {
        return {};
    }
    do {
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !still_runs(data.cFileName)) {
            ended.push_back(temporary + data.cFileName);
        }
    } while (FindNextFileW(search.get(), &data));
    std::vector<std::wstring> removed;
    for (const std::wstring& folder : ended) {
        remove_mappings_into(folder);
        remove_tree(folder);
        removed.push_back(L"removed what an earlier run, whose process has ended, left: " + folder);
    }
    return removed;
}
