// Stands in for flash.exe in the end-to-end tests: writes what it was started
// with, as a record (text_files.h), to the file that PLAYER_RECORD names. When
// PLAYER_HOLD names an event, it then waits until that event is set before it
// ends, so that whoever set it knows the player was still running until then.
// Exits 0 when all went well, 2 without PLAYER_RECORD, 3 when the record could
// not be written, 4 when the event could not be opened, 5 when it was not set
// in time.

#include <windows.h>

#include <shellapi.h> // after <windows.h>, which it builds on

#include <string>

#include "bounds.h"
#include "text_files.h"

namespace {

std::wstring variable(const wchar_t* name)
{
    wchar_t value[1024];
    const DWORD length = GetEnvironmentVariableW(name, value, 1024);
    return length > 0 && length < 1024 ? std::wstring(value, length) : std::wstring();
}

std::string record()
{
    const wchar_t* line = GetCommandLineW();
    Fields fields{{"command_line", line}};
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(line, &count);
    for (int i = 0; i < count; ++i) {
        fields.emplace_back("argument", arguments[i]);
    }
    LocalFree(arguments);
    wchar_t folder[MAX_PATH * 4];
    const DWORD folder_length = GetCurrentDirectoryW(MAX_PATH * 4, folder);
    fields.emplace_back("current_folder", std::wstring(folder, folder_length));
    STARTUPINFOW startup;
    GetStartupInfoW(&startup);
    fields.emplace_back("startup_flags", std::to_wstring(startup.dwFlags));
    fields.emplace_back("show_window", std::to_wstring(startup.wShowWindow));
    return record_text(fields);
}

} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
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
    const HANDLE release = OpenEventW(SYNCHRONIZE, FALSE, hold.c_str());
    if (release == nullptr) {
        return 4;
    }
    const DWORD waited = WaitForSingleObject(release, bounds::player_held);
    CloseHandle(release);
    return waited == WAIT_OBJECT_0 ? 0 : 5;
}
