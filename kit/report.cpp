#include "report.h"

#include <windows.h>

#include <cwchar>

#include "text_files.h"

namespace {

HANDLE log_file = INVALID_HANDLE_VALUE;
std::wstring log_path;
std::wstring log_broke; // why the log stopped taking lines, once it did

// The run began when this program's parts were set up, before main.
const ULONGLONG began = GetTickCount64();

void to_console(const std::wstring& line)
{
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    DWORD written = 0;
    const std::wstring text = line + L"\n";
    if (GetConsoleMode(output, &mode)) {
        WriteConsoleW(output, text.c_str(), static_cast<DWORD>(text.size()), &written, nullptr);
    } else {
        const std::string bytes = utf8(text);
        WriteFile(output, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }
}

void to_log(const std::wstring& line)
{
    if (log_file == INVALID_HANDLE_VALUE || !log_broke.empty()) {
        return;
    }
    // Line ends as Notepad shows them.
    const std::string bytes = utf8(line + L"\r\n");
    DWORD written = 0;
    SetLastError(0xDEADBEEF);
    if (!WriteFile(log_file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size()) {
        const DWORD error = GetLastError();
        log_broke = L"The log " + log_path + L" stopped taking lines (error " + std::to_wstring(error) +
                    L") at the line " + std::wstring(L"\"") + line + L"\": it is incomplete; this window's text is "
                                                                       L"the whole record of the run.";
    }
}

} // namespace

std::wstring open_log(const std::wstring& path)
{
    log_path = path;
    // Others may read it while the run goes on; it stays open until the end.
    SetLastError(0xDEADBEEF);
    log_file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (log_file != INVALID_HANDLE_VALUE) {
        return {};
    }
    const DWORD error = GetLastError();
    const std::wstring why = L"Could not write the log " + path + L" (error " + std::to_wstring(error) + L")";
    const std::wstring aside = path.substr(0, path.rfind(L'.')) + L" (an earlier run).log";
    SetLastError(0xDEADBEEF);
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        return why + L": this window's text is the whole record of the run.";
    }
    SetLastError(0xDEADBEEF);
    if (MoveFileExW(path.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return why + L"; the log there of an earlier run was moved to " + aside +
               L". This window's text is the whole record of the run.";
    }
    const DWORD move_error = GetLastError();
    return why + L"; the log there is of an earlier run, and could not be moved aside (error " +
           std::to_wstring(move_error) + L"): do not send it as this run's. This window's text is the whole record.";
}

std::wstring log_problem()
{
    return log_broke;
}

void say(const std::wstring& line)
{
    to_console(line);
    wchar_t time[24];
    swprintf(time, 24, L"%9.3f s  ", static_cast<double>(GetTickCount64() - began) / 1000);
    to_log(time + line);
}

void say_summary(const std::wstring& line)
{
    to_console(line);
    to_log(line);
}

void keep_own_console_open()
{
    DWORD processes[2];
    if (GetConsoleProcessList(processes, 2) != 1) {
        return;
    }
    say(L"Press Enter to close this window.");
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    wchar_t typed[16];
    DWORD count = 0;
    ReadConsoleW(input, typed, 16, &count, nullptr);
}
