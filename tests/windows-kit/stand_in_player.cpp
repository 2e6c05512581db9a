// Stands in for flash.exe in the end-to-end tests: writes what it was started
// with, as JSON, to the file that PLAYER_RECORD names. When PLAYER_HOLD names an
// event, it then waits until that event is set before it ends, so that whoever
// set it knows the player was still running until then. Exits 0 when all went
// well, 2 without PLAYER_RECORD, 3 when the record could not be written, 4 when
// the event could not be opened.

#include <windows.h>

#include <shellapi.h> // after <windows.h>, which it builds on

#include <string>

#include "text_files.h"

namespace {

std::wstring variable(const wchar_t* name)
{
    wchar_t value[1024];
    const DWORD length = GetEnvironmentVariableW(name, value, 1024);
    return length > 0 && length < 1024 ? std::wstring(value, length) : std::wstring();
}

std::string json_string(const std::wstring& text)
{
    std::string quoted = "\"";
    for (const char c : utf8(text)) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20) {
            char escape[8];
            wsprintfA(escape, "\\u%04x", byte);
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

std::string record()
{
    const wchar_t* line = GetCommandLineW();
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(line, &count);
    std::string listed = "[";
    for (int i = 0; i < count; ++i) {
        listed += (i == 0 ? "" : ", ") + json_string(arguments[i]);
    }
    listed += "]";
    LocalFree(arguments);

    wchar_t folder[MAX_PATH * 4];
    const DWORD folder_length = GetCurrentDirectoryW(MAX_PATH * 4, folder);
    wchar_t module[MAX_PATH * 4];
    const DWORD module_length = GetModuleFileNameW(nullptr, module, MAX_PATH * 4);
    STARTUPINFOW startup;
    GetStartupInfoW(&startup);

    return "{\"command_line\": " + json_string(line) + ",\n \"arguments\": " + listed +
           ",\n \"current_folder\": " + json_string(std::wstring(folder, folder_length)) +
           ",\n \"module\": " + json_string(std::wstring(module, module_length)) +
           ",\n \"startup_flags\": " + std::to_string(startup.dwFlags) +
           ",\n \"show_window\": " + std::to_string(startup.wShowWindow) + "}\n";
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
    if (!hold.empty()) {
        const HANDLE release = OpenEventW(SYNCHRONIZE, FALSE, hold.c_str());
        if (release == nullptr) {
            return 4;
        }
        WaitForSingleObject(release, INFINITE);
        CloseHandle(release);
    }
    return 0;
}
