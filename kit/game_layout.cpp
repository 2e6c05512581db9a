#include "game_layout.h"

#include <windows.h>

#include <restartmanager.h>
#include <sddl.h>
#include <winioctl.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "bounds.h"
#include "owners.h"
#include "wine_host.h"

namespace {

// From Windows 10 1703 on, with Developer Mode, a link needs no privilege.
constexpr DWORD allow_unprivileged_create = 0x2;

// Where Windows keeps the mark of the web: a stream of the file, which the
// attachment manager reads before the shell starts the file.
constexpr wchar_t mark_stream[] = L":Zone.Identifier";

// FileDispositionInfoEx with FILE_DISPOSITION_INFO_EX's flags DELETE,
// POSIX_SEMANTICS and IGNORE_READONLY_ATTRIBUTE (Windows 10 1809 on), which
// not every mingw-w64 release declares for Windows 10.
constexpr auto file_disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD posix_delete = 0x1 | 0x2 | 0x10;

constexpr ULONGLONG let_go_milliseconds = bounds::clean_up_let_go;

std::wstring code(DWORD error)
{
    return L"error " + std::to_wstring(error);
}

std::wstring long_form(const std::wstring& path)
{
    if (path.rfind(L"\\\\?\\", 0) == 0) {
        return path;
    }
    if (path.rfind(L"\\\\", 0) == 0) {
        return L"\\\\?\\UNC\\" + path.substr(2);
    }
    return L"\\\\?\\" + path;
}

std::wstring parent_of(const std::wstring& path)
{
    return path.substr(0, path.find_last_of(L'\\'));
}

std::wstring name_of(const std::wstring& path)
{
    return path.substr(path.find_last_of(L'\\') + 1);
}

// Whether path's folder lists an entry of its name, as FindFirstFileW gives
// it: the link itself, also where it leads nowhere or to itself; its
// attributes then go to attributes.
bool in_listing(const std::wstring& path, DWORD& attributes)
{
    WIN32_FIND_DATAW data;
    const OwnedSearch search(FindFirstFileW(long_form(parent_of(path) + L"\\*").c_str(), &data));
    if (!search) {
        return false;
    }
    bool found = false;
    do {
        found = lstrcmpiW(data.cFileName, name_of(path).c_str()) == 0;
    } while (!found && FindNextFileW(search.get(), &data));
    attributes = data.dwFileAttributes;
    return found;
}

// The reparse data of a junction, as FSCTL_SET_REPARSE_POINT takes it: the
// NT path it leads to, then the path shown for it, each with a null.
std::vector<BYTE> junction_data(const std::wstring& target)
{
    const std::wstring substitute = L"\\??\\" + target;
    const auto bytes = [](const std::wstring& text) { return static_cast<WORD>(text.size() * sizeof(wchar_t)); };
    const WORD names = static_cast<WORD>(bytes(substitute) + bytes(target) + 2 * sizeof(wchar_t));
    const WORD header = 8; // SubstituteNameOffset, SubstituteNameLength, PrintNameOffset, PrintNameLength
    std::vector<BYTE> data(8 + header + names, 0);
    const auto put = [&data](std::size_t at, WORD value) { std::memcpy(&data[at], &value, sizeof value); };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(data.data(), &tag, sizeof tag);
    put(4, static_cast<WORD>(header + names)); // ReparseDataLength
    put(8, 0);
    put(10, bytes(substitute));
    put(12, static_cast<WORD>(bytes(substitute) + sizeof(wchar_t)));
    put(14, bytes(target));
    std::memcpy(&data[16], substitute.c_str(), bytes(substitute));
    std::memcpy(&data[16 + bytes(substitute) + sizeof(wchar_t)], target.c_str(), bytes(target));
    return data;
}

void make_junction(const std::wstring& link, const std::wstring& target)
{
    SetLastError(0xdeadbeef);
    if (!CreateDirectoryW(long_form(link).c_str(), nullptr)) {
        const DWORD error = GetLastError();
        throw LayoutFailed{L"CreateDirectoryW for the junction " + link + L": " + code(error)};
    }
    SetLastError(0xdeadbeef);
    OwnedFile folder(CreateFileW(long_form(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!folder) {
        const DWORD error = GetLastError();
        throw LayoutFailed{L"opening the junction " + link + L": " + code(error)};
    }
    std::vector<BYTE> data = junction_data(target);
    DWORD returned = 0;
    SetLastError(0xdeadbeef);
    const BOOL set = DeviceIoControl(folder.get(), FSCTL_SET_REPARSE_POINT, data.data(),
                                     static_cast<DWORD>(data.size()), nullptr, 0, &returned, nullptr);
    const DWORD error = set ? 0 : GetLastError();
    folder.reset();
    // Wine refuses to set a reparse point; the caller then makes the link otherwise.
    if (!set && !this_host().wine) {
        throw LayoutFailed{L"FSCTL_SET_REPARSE_POINT on " + link + L": " + code(error)};
    }
    if (!set) {
        RemoveDirectoryW(long_form(link).c_str());
    }
}

void make_symbolic_link(const std::wstring& link, const std::wstring& target, bool folder)
{
    const DWORD flags = folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
    SetLastError(0xdeadbeef);
    BOOL made = CreateSymbolicLinkW(long_form(link).c_str(), target.c_str(), flags | allow_unprivileged_create);
    DWORD error = made ? 0 : GetLastError();
    // Windows before 10 1703 knows no such flag.
    if (error == ERROR_INVALID_PARAMETER) {
        SetLastError(0xdeadbeef);
        made = CreateSymbolicLinkW(long_form(link).c_str(), target.c_str(), flags);
        error = made ? 0 : GetLastError();
    }
    if (!made) {
        if (error == ERROR_PRIVILEGE_NOT_HELD) {
            throw LayoutSkipped{L"creating a symbolic link needs Developer Mode or administrator rights (" +
                                code(error) + L")"};
        }
        throw LayoutFailed{L"CreateSymbolicLinkW " + link + L": " + code(error)};
    }
}

bool absent(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Removes a file, a link or an empty folder at once. A plain delete only
// marks an entry that another process (a virus scanner, the indexer) still
// has open, and its folder cannot be removed until that process lets go;
// POSIX semantics take the name away at once. File systems and systems
// without them (before Windows 10 1809, or FAT) refuse the flags, and get the
// plain delete. Returns 0 or the error.
DWORD remove_now(const std::wstring& path, DWORD attributes)
{
    SetLastError(0xdeadbeef);
    OwnedFile entry(CreateFileW(long_form(path).c_str(), DELETE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!entry) {
        return GetLastError();
    }
    DWORD disposition = posix_delete;
    SetLastError(0xdeadbeef);
    const BOOL removed =
        SetFileInformationByHandle(entry.get(), file_disposition_info_ex, &disposition, sizeof disposition);
    const DWORD error = removed ? 0 : GetLastError();
    // Closed before the plain delete, which this handle would hold up.
    entry.reset();
    if (removed ||
        (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION)) {
        return error;
    }
    SetLastError(0xdeadbeef);
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        !SetFileAttributesW(long_form(path).c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
        return GetLastError();
    }
    SetLastError(0xdeadbeef);
    const BOOL plain = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryW(long_form(path).c_str())
                                                                    : DeleteFileW(long_form(path).c_str());
    return plain ? 0 : GetLastError();
}

// The programs that Restart Manager says hold the file open, for a failure
// to name; Windows tells this for files, not for folders.
std::wstring holders_of(const std::wstring& path, DWORD attributes)
{
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return {};
    }
    DWORD session = 0;
    wchar_t key[CCH_RM_SESSION_KEY + 1] = {};
    DWORD error = RmStartSession(&session, 0, key);
    if (error != ERROR_SUCCESS) {
        return L"; Restart Manager could not be asked which program holds it (RmStartSession: " + code(error) + L")";
    }
    const wchar_t* files[] = {path.c_str()};
    error = RmRegisterResources(session, 1, files, 0, nullptr, 0, nullptr);
    std::vector<RM_PROCESS_INFO> found;
    UINT count = 0;
    if (error == ERROR_SUCCESS) {
        UINT needed = 0;
        DWORD reasons = 0;
        error = RmGetList(session, &needed, &count, nullptr, &reasons);
        // The list may grow between the calls.
        while (error == ERROR_MORE_DATA) {
            found.resize(needed);
            count = needed;
            error = RmGetList(session, &needed, &count, found.data(), &reasons);
        }
    }
    RmEndSession(session);
    if (error != ERROR_SUCCESS) {
        return L"; Restart Manager could not tell which program holds it (" + code(error) + L")";
    }
    if (count == 0) {
        return L"; Restart Manager names no program that holds it";
    }
    std::wstring named = L"; held by";
    for (UINT i = 0; i < count; ++i) {
        named += std::wstring(i == 0 ? L" " : L", ") + found[i].strAppName + L" (process " +
                 std::to_wstring(found[i].Process.dwProcessId) + L")";
    }
    return named;
}

// Removes the entry as remove_now does, trying again while another process
// holds it (a sharing violation or access denied, or a folder that is not
// empty yet) for let_go_milliseconds.
// Throws a failure that names the entry, the error and who holds it.
void remove_in_time(const std::wstring& path, DWORD attributes)
{
    const ULONGLONG deadline = GetTickCount64() + let_go_milliseconds;
    // A folder whose entries were removed by a plain delete stays "not empty"
    // until whoever holds one of them lets go.
    const auto held_error = [attributes](DWORD error) {
        return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
               ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && error == ERROR_DIR_NOT_EMPTY);
    };
    DWORD error = remove_now(path, attributes);
    while (held_error(error) && GetTickCount64() < deadline) {
        Sleep(50);
        error = remove_now(path, attributes);
    }
    if (error == 0 || ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && absent(error))) {
        return;
    }
    const bool held = held_error(error);
    throw LayoutFailed{
        L"removing " + path + L": " + code(error) +
        (held ? L" for " + std::to_wstring(let_go_milliseconds / 1000) + L" s" + holders_of(path, attributes) : L"")};
}

// Removes what folder holds, then folder; links are removed, never followed.
void remove_folder(const std::wstring& folder)
{
    // Listed whole first, so that the search is closed before anything is
    // removed, or a failure thrown.
    std::vector<WIN32_FIND_DATAW> entries;
    WIN32_FIND_DATAW data;
    {
        SetLastError(0xdeadbeef);
        const OwnedSearch search(FindFirstFileW(long_form(folder + L"\\*").c_str(), &data));
        if (!search) {
            const DWORD error = GetLastError();
            if (absent(error)) {
                return;
            }
            throw LayoutFailed{L"FindFirstFileW in " + folder + L": " + code(error)};
        }
        do {
            entries.push_back(data);
        } while (FindNextFileW(search.get(), &data));
    }
    for (const WIN32_FIND_DATAW& found : entries) {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        const std::wstring entry = folder + L"\\" + name;
        const DWORD attributes = found.dwFileAttributes;
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
            remove_folder(entry);
        } else {
            remove_in_time(entry, attributes);
        }
    }
    remove_in_time(folder, FILE_ATTRIBUTE_DIRECTORY);
}

// The current mapping of a drive letter, as QueryDosDeviceW shows it (the
// first of its strings); empty when it has none.
std::wstring mapping_of(const std::wstring& device)
{
    std::vector<wchar_t> targets(32768);
    const DWORD length = QueryDosDeviceW(device.c_str(), targets.data(), static_cast<DWORD>(targets.size()));
    return length == 0 ? std::wstring() : std::wstring(targets.data());
}

// Removes exactly that mapping of the device: the string taken as it stands
// (DDD_RAW_TARGET_PATH), matched whole, not by its start, so that no mapping
// of another program's is removed.
void remove_mapping(const std::wstring& device, const std::wstring& target)
{
    const DWORD flags =
        DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE | DDD_NO_BROADCAST_SYSTEM;
    SetLastError(0xdeadbeef);
    if (!DefineDosDeviceW(flags, device.c_str(), target.c_str())) {
        const DWORD error = GetLastError();
        throw LayoutFailed{L"DefineDosDeviceW removing " + device + L" (" + target + L"): " + code(error)};
    }
}

// The ACL of path in the string form that SDDL gives it, "D:" and its flags
// and entries; empty when it cannot be read, and error says why.
std::wstring acl_of(const std::wstring& path, DWORD& error)
{
    DWORD needed = 0;
    std::vector<BYTE> descriptor;
    SetLastError(0xdeadbeef);
    // The first call tells the size; the ACL may change between the calls.
    while (!GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(),
                             static_cast<DWORD>(descriptor.size()), &needed)) {
        error = GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER) {
            return {};
        }
        descriptor.resize(needed);
        SetLastError(0xdeadbeef);
    }
    OwnedLocal text;
    SetLastError(0xdeadbeef);
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.data(), SDDL_REVISION_1,
                                                              DACL_SECURITY_INFORMATION,
                                                              reinterpret_cast<LPWSTR*>(text.out()), nullptr)) {
        error = GetLastError();
        return {};
    }
    error = 0;
    return static_cast<const wchar_t*>(text.get());
}

// Gives path the ACL in SDDL's string form, as it stands: SetFileSecurityW
// hands nothing on to what a folder holds. Returns 0 or the error.
DWORD set_acl(const std::wstring& path, const std::wstring& sddl)
{
    OwnedLocal descriptor;
    SetLastError(0xdeadbeef);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            sddl.c_str(), SDDL_REVISION_1, reinterpret_cast<PSECURITY_DESCRIPTOR*>(descriptor.out()), nullptr)) {
        return GetLastError();
    }
    SetLastError(0xdeadbeef);
    return SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor.get()) ? 0 : GetLastError();
}

// The ACL with the entry put first, before the entries it holds: "D:", its
// flags, then the entries, each in parentheses.
std::wstring with_first_entry(const std::wstring& sddl, const std::wstring& entry)
{
    const std::size_t entries = sddl.find(L'(');
    return entries == std::wstring::npos ? sddl + entry : sddl.substr(0, entries) + entry + sddl.substr(entries);
}

// Under Wine only: the prefix's folder of drive links, where c: is.
std::wstring dosdevices()
{
    const std::wstring c_drive = unix_path(L"C:\\");
    return c_drive.substr(0, c_drive.rfind(L"/c:"));
}

// Under Wine only: a pattern of find's -lname that matches path alone, each
// character quoted by a backslash.
std::wstring exact_pattern(const std::wstring& path)
{
    std::wstring pattern;
    for (const wchar_t c : path) {
        pattern += std::wstring(L"\\") + c;
    }
    return pattern;
}

// Under Wine only: removes the link of the drive in dosdevices while it still
// leads to target, as DDD_EXACT_MATCH_ON_REMOVE does on Windows; a link that
// another run or program has made there since is left alone, and said so.
void remove_link(const std::wstring& device, const std::wstring& target)
{
    const std::wstring name = std::wstring(1, static_cast<wchar_t>(device[0] - L'A' + L'a')) + L":";
    if (!run_unix(L"find",
                  {dosdevices(), L"-maxdepth", L"1", L"-name", name, L"-lname", exact_pattern(target), L"-delete"})) {
        throw LayoutFailed{L"find could not remove the link for " + device + L" in Wine's dosdevices"};
    }
    if (run_unix(L"test", {L"-L", dosdevices() + L"/" + name})) {
        throw LayoutFailed{L"the link for " + device + L" in Wine's dosdevices no longer leads to " + target +
                           L", so it was left alone"};
    }
}

} // namespace

void make_folders(const std::wstring& path)
{
    // Each folder from the first below the drive down to path.
    for (std::size_t end = path.find(L'\\', 3);; end = path.find(L'\\', end + 1)) {
        const std::wstring folder = path.substr(0, end);
        SetLastError(0xdeadbeef);
        const DWORD error = CreateDirectoryW(long_form(folder).c_str(), nullptr) ? 0 : GetLastError();
        if (error != 0 && error != ERROR_ALREADY_EXISTS) {
            throw LayoutFailed{L"CreateDirectoryW " + folder + L": " + code(error)};
        }
        if (end == std::wstring::npos) {
            return;
        }
    }
}

void copy_file(const std::wstring& from, const std::wstring& to)
{
    SetLastError(0xdeadbeef);
    if (!CopyFileW(long_form(from).c_str(), long_form(to).c_str(), TRUE)) {
        const DWORD error = GetLastError();
        throw LayoutFailed{L"CopyFileW to " + to + L": " + code(error)};
    }
    SetLastError(0xdeadbeef);
    const DWORD error = DeleteFileW(long_form(to + mark_stream).c_str()) ? 0 : GetLastError();
    if (error != 0 && error != ERROR_FILE_NOT_FOUND) {
        throw LayoutFailed{L"removing the mark of the web from " + to + L": " + code(error)};
    }
}

bool carries_mark_of_the_web(const std::wstring& path)
{
    return GetFileAttributesW(long_form(path + mark_stream).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring mark_as_downloaded(const std::wstring& path)
{
    write_text(path + mark_stream, "[ZoneTransfer]\r\nZoneId=3\r\n");
    DWORD attributes = 0;
    if (!in_listing(path + mark_stream, attributes)) {
        if (!carries_mark_of_the_web(path)) {
            throw LayoutFailed{L"the mark of the web written on " + path + L" is not there"};
        }
        return {};
    }
    // A folder's listing never shows a file's streams.
    if (!this_host().wine) {
        throw LayoutFailed{L"the mark of the web on " + path + L" was written as a file of its own"};
    }
    // Known difference: Wine keeps no streams, and takes the name as a file's.
    return L"Wine keeps no alternate data streams: the mark is a file of its own beside the player";
}

void write_text(const std::wstring& path, const std::string& bytes)
{
    SetLastError(0xdeadbeef);
    const OwnedFile file(
        CreateFileW(long_form(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD error = GetLastError();
        throw LayoutFailed{L"CreateFileW " + path + L": " + code(error)};
    }
    DWORD written = 0;
    SetLastError(0xdeadbeef);
    const BOOL ok = WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    const DWORD error = ok ? 0 : GetLastError();
    if (!ok || written != bytes.size()) {
        throw LayoutFailed{L"WriteFile " + path + L": " + code(error)};
    }
}

std::wstring make_link(const std::wstring& link, const std::wstring& target, LinkKind kind)
{
    if (kind == LinkKind::junction) {
        make_junction(link, target);
    } else {
        make_symbolic_link(link, target, kind == LinkKind::folder);
    }
    DWORD attributes = 0;
    if (in_listing(link, attributes) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return {};
    }
    if (!this_host().wine) {
        throw LayoutFailed{L"the link " + link + L" was reported made, but its folder does not list it as a link"};
    }
    // Known difference: Wine's CreateSymbolicLinkW reports success and makes
    // nothing, and Wine sets no reparse point. What Wine does follow is a Unix
    // link, so that is what the scenario gets here.
    const bool relative = target.find(L'\\') == std::wstring::npos;
    const std::wstring unix_link = unix_path(parent_of(link)) + L"/" + name_of(link);
    // Wine's listing leaves out a link that leads to itself, so the Unix side tells.
    if (!run_unix(L"ln", {L"-s", relative ? target : unix_path(target), unix_link}) ||
        !run_unix(L"test", {L"-L", unix_link})) {
        throw LayoutFailed{L"ln -s could not make " + link};
    }
    return L"Wine makes no symbolic link or junction itself, so this one is a Unix link";
}

void remove_entry(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(long_form(path).c_str());
    remove_in_time(path, attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes);
}

void remove_tree(const std::wstring& path)
{
    // Wine cannot remove a Unix link to a folder with RemoveDirectoryW; rm
    // removes links without following them, as remove_folder does.
    if (this_host().wine) {
        if (!run_unix(L"rm", {L"-rf", unix_path(path)})) {
            throw LayoutFailed{L"rm -rf could not remove " + path};
        }
    } else {
        remove_folder(path);
    }
    if (GetFileAttributesW(long_form(path).c_str()) != INVALID_FILE_ATTRIBUTES) {
        throw LayoutFailed{L"could not remove " + path + L": it is still there"};
    }
}

MappedDrive map_drive(const std::wstring& folder)
{
    const DWORD used = GetLogicalDrives();
    wchar_t letter = L'Z';
    while (letter > L'D' && (used & (1u << (letter - L'A'))) != 0) {
        --letter;
    }
    if (letter == L'D') {
        throw LayoutFailed{L"no drive letter is free"};
    }
    const std::wstring device = std::wstring(1, letter) + L":";
    const std::wstring root = device + L"\\";
    // Something of the folder must show under the drive: the first entry listed.
    WIN32_FIND_DATAW data;
    if (!OwnedSearch(FindFirstFileW((folder + L"\\*.exe").c_str(), &data))) {
        throw LayoutFailed{L"the folder to map holds no program yet"};
    }
    const std::wstring seen = root + data.cFileName;
    // A letter that GetLogicalDrives missed, or that another program took
    // since, is left alone: DefineDosDeviceW would lay this mapping over its.
    if (!mapping_of(device).empty()) {
        throw LayoutFailed{L"the drive letter " + device + L" was taken by another mapping meanwhile"};
    }
    // Without the broadcast no window on the desktop is sent WM_SETTINGCHANGE;
    // the scenarios reach the drive by its name alone.
    SetLastError(0xdeadbeef);
    if (!DefineDosDeviceW(DDD_NO_BROADCAST_SYSTEM, device.c_str(), folder.c_str())) {
        const DWORD error = GetLastError();
        throw LayoutFailed{L"DefineDosDeviceW " + device + L": " + code(error)};
    }
    // The mapping as Windows keeps it (the folder turned into an NT path),
    // which its removal must match exactly.
    const std::wstring target = mapping_of(device);
    if (target.empty()) {
        throw LayoutFailed{L"DefineDosDeviceW reported " + device + L" made, but QueryDosDeviceW finds no mapping"};
    }
    if (GetFileAttributesW(seen.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return {root, {}, target, false};
    }
    // A mapping that leads nowhere is not left behind, whatever follows.
    unmap_drive({root, {}, target, false});
    if (!this_host().wine) {
        throw LayoutFailed{L"DefineDosDeviceW reported success, but " + seen + L" is not there"};
    }
    // Known difference: Wine's DefineDosDeviceW reports success and maps
    // nothing that a file name reaches. Wine's drives are the links in the
    // prefix's dosdevices folder, beside c:.
    const std::wstring link = dosdevices() + L"/" + static_cast<wchar_t>(letter - L'A' + L'a') + L":";
    if (!run_unix(L"ln", {L"-s", unix_path(folder), link})) {
        throw LayoutFailed{L"ln -s could not map " + device};
    }
    if (GetFileAttributesW(seen.c_str()) == INVALID_FILE_ATTRIBUTES) {
        remove_link(device, unix_path(folder));
        throw LayoutFailed{L"the link that maps " + device + L" in Wine's dosdevices does not reach " + seen};
    }
    return {root, L"Wine maps no drive with DefineDosDeviceW, so " + device + L" is a link in Wine's dosdevices",
            unix_path(folder), true};
}

void unmap_drive(const MappedDrive& drive)
{
    const std::wstring device = drive.root.substr(0, 2);
    if (drive.unix_link) {
        remove_link(device, drive.target);
    } else {
        remove_mapping(device, drive.target);
    }
}

void remove_mappings_into(const std::wstring& folder)
{
    if (this_host().wine) {
        // Wine's drives are links in dosdevices; find matches a link by
        // where it leads.
        const std::wstring pattern = exact_pattern(unix_path(folder));
        if (!run_unix(L"find", {dosdevices(), L"-maxdepth", L"1", L"(", L"-lname", pattern, L"-o", L"-lname",
                                pattern + L"/*", L")", L"-delete"})) {
            throw LayoutFailed{L"find could not remove the links into " + folder + L" in Wine's dosdevices"};
        }
        return;
    }
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
        const std::wstring device = std::wstring(1, letter) + L":";
        const std::wstring target = mapping_of(device);
        // A mapping that DefineDosDeviceW made of an MS-DOS path is that path
        // behind the NT prefix \??\.
        const std::wstring prefix = L"\\??\\";
        if (target.rfind(prefix, 0) != 0) {
            continue;
        }
        const std::wstring path = target.substr(prefix.size());
        const std::wstring start = path.substr(0, folder.size());
        if (lstrcmpiW(start.c_str(), folder.c_str()) == 0 &&
            (path.size() == folder.size() || path[folder.size()] == L'\\')) {
            remove_mapping(device, target);
        }
    }
}

DeniedAttributes deny_reading_attributes(const std::wstring& file)
{
    DeniedAttributes denied{file, parent_of(file), {}, {}, {}};
    // Everyone (WD) denied FILE_READ_ATTRIBUTES (0x80) on the file, and
    // FILE_LIST_DIRECTORY (0x1) on its folder, the entry not inherited.
    const struct {
        const std::wstring& path;
        std::wstring& kept;
        const wchar_t* entry;
    } steps[] = {{denied.file, denied.file_acl, L"(D;;0x80;;;WD)"}, {denied.folder, denied.folder_acl, L"(D;;0x1;;;WD)"}};
    for (const auto& step : steps) {
        DWORD error = 0;
        const std::wstring acl = acl_of(step.path, error);
        if (error == 0) {
            error = set_acl(step.path, with_first_entry(acl, step.entry));
        }
        if (error == 0) {
            step.kept = acl;
            continue;
        }
        if (!this_host().wine) {
            throw LayoutFailed{L"denying the reading of attributes on " + step.path + L" by its ACL: " + code(error)};
        }
        denied.note = L"Wine could not set the ACL of " + step.path + L" (" + code(error) + L")";
        return denied;
    }
    return denied;
}

void allow_reading_attributes(const DeniedAttributes& denied)
{
    for (const auto& [path, acl] : {std::pair{denied.folder, denied.folder_acl}, std::pair{denied.file, denied.file_acl}}) {
        const DWORD error = acl.empty() ? 0 : set_acl(path, acl);
        if (error != 0) {
            throw LayoutFailed{L"giving " + path + L" its ACL back: " + code(error)};
        }
    }
}

OwnedFile hold_without_sharing(const std::wstring& path)
{
    SetLastError(0xdeadbeef);
    OwnedFile held(CreateFileW(long_form(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!held) {
        const DWORD error = GetLastError();
        throw LayoutFailed{L"opening " + path + L" without sharing: " + code(error)};
    }
    // Another open must now be refused, or the file is not held.
    SetLastError(0xdeadbeef);
    const OwnedFile again(CreateFileW(long_form(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      0, nullptr));
    const DWORD error = again ? 0 : GetLastError();
    if (again || error != ERROR_SHARING_VIOLATION) {
        throw LayoutFailed{L"a second open of " + path + L" was not refused with a sharing violation (" +
                           code(error) + L")"};
    }
    return held;
}
