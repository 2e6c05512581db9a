// Stands in for flash.exe in the end-to-end tests: writes what it was started
// with, as a record (text_files.h), to the file that PLAYER_RECORD names: its
// command line and arguments, its own path, its working folder, its show mode
// and its whole environment. When PLAYER_HOLD names an event, it then waits
// until that event is set before it ends, so that whoever set it knows the
// player was still running until then.
// Exits 0 when all went well, 2 without PLAYER_RECORD, 3 when the record could
// not be written, 4 when the event could not be opened, 5 when it was not set
// in time.
//
// Started with --shell-request and a file's path, it is the helper that makes
// the launcher's start request instead (shell_request.h), a GUI program as the
// launcher is: it makes the request that the file holds, and writes the answer
// to that path with ".answer" added. Exits 0 then, 2 when the request cannot be
// read, 3 when the answer cannot be written.

#include <windows.h>

#include <shellapi.h> // after <windows.h>, which it builds on

#include <string>
#include <vector>

#include "bounds.h"
#include "own_arguments.h"
#include "owners.h"
#include "text_files.h"

namespace {

// What a call that fills a buffer gives, for the calls that, handed too small
// a buffer, return the size needed, its null included; empty when it fails.
template <typename Fill>
std::wstring filled(const Fill& fill)
{
    std::wstring text(MAX_PATH, L'\0');
    for (DWORD length; (length = fill(text.data(), static_cast<DWORD>(text.size()))) > 0;) {
        if (length < text.size()) {
            text.resize(length);
            return text;
        }
        text.resize(length);
    }
    return {};
}

// The variable's value; empty when it is not set.
std::wstring variable(const wchar_t* name)
{
    return filled([name](wchar_t* buffer, DWORD size) { return GetEnvironmentVariableW(name, buffer, size); });
}

// This program's own path, as Windows hands it over: a path that does not fit
// comes back cut, with the buffer's size as its length, so only a length below
// the size is the whole path.
std::wstring module_path()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return {};
        }
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::wstring current_folder()
{
    return filled([](wchar_t* buffer, DWORD size) { return GetCurrentDirectoryW(size, buffer); });
}

std::string record()
{
    const wchar_t* line = GetCommandLineW();
    Fields fields{{"command_line", line}};
    int count = 0;
    const OwnedLocal arguments(CommandLineToArgvW(line, &count));
    const auto* argument = static_cast<wchar_t* const*>(arguments.get());
    for (int i = 0; argument != nullptr && i < count; ++i) {
        fields.emplace_back("argument", argument[i]);
    }
    fields.emplace_back("module_path", module_path());
    fields.emplace_back("current_folder", current_folder());
    STARTUPINFOW startup;
    GetStartupInfoW(&startup);
    fields.emplace_back("startup_flags", std::to_wstring(startup.dwFlags));
    fields.emplace_back("show_window", std::to_wstring(startup.wShowWindow));
    // Each variable as the block holds it, "NAME=value", in its order; the
    // block ends with an empty string.
    wchar_t* const block = GetEnvironmentStringsW();
    for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0'; entry += lstrlenW(entry) + 1) {
        fields.emplace_back("environment", entry);
    }
    if (block != nullptr) {
        FreeEnvironmentStringsW(block);
    }
    return record_text(fields);
}

int make_shell_request(const std::wstring& request_path)
{
    std::string bytes;
    Fields fields;
    if (!read_file(request_path, bytes) || !read_record(bytes, fields)) {
        return 2;
    }
    const std::wstring* file = field(fields, "file");
    const std::wstring* parameters = field(fields, "parameters");
    const std::wstring* folder = field(fields, "folder");
    if (file == nullptr || parameters == nullptr || folder == nullptr) {
        return 2;
    }
    // As the launcher makes it: COM not initialised first, though Microsoft
    // advises it for shell extensions, and no SEE_MASK_NOASYNC, though this
    // program too ends at once; the shell's answer is then the launcher's.
    SHELLEXECUTEINFOW request{};
    request.cbSize = sizeof request;
    request.fMask = SEE_MASK_NOCLOSEPROCESS;
    request.lpVerb = L"open";
    request.lpFile = file->c_str();
    request.lpParameters = parameters->c_str();
    request.lpDirectory = folder->c_str();
    request.nShow = SW_SHOWNORMAL;
    // Poisoned, so that a refusal that sets no code is told from one that sets 0.
    SetLastError(0xdeadbeef);
    const BOOL started = ShellExecuteExW(&request);
    const DWORD error = started ? 0 : GetLastError();
    const OwnedHandle process(request.hProcess);
    const Fields answer = started ? Fields{{"outcome", L"started"}}
                                  : Fields{{"outcome", L"refused"}, {"code", std::to_wstring(error)}};
    return write_file(request_path + L".answer", record_text(answer)) ? 0 : 3;
}

} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    const std::vector<std::wstring> given = own_arguments();
    if (given.size() == 2 && given[0] == L"--shell-request") {
        return make_shell_request(given[1]);
    }
    const std::wstring target = variable(L"PLAYER_RECORD");
    if (target.empty()) {
        return 2;
    }
    // Written aside and moved into place, so the test never reads half a record.
    const std::wstring partial = target + L".part";
    if (!write_file(partial, record()) || !MoveFileExW(partial.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return 3;
    }
    const std::wstring hold = variable(L"PLAYER_HOLD");
    if (hold.empty()) {
        return 0;
    }
    const OwnedHandle release(OpenEventW(SYNCHRONIZE, FALSE, hold.c_str()));
    if (!release) {
        return 4;
    }
    return WaitForSingleObject(release.get(), bounds::player_held) == WAIT_OBJECT_0 ? 0 : 5;
}
