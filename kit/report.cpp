#include "report.h"

#include <windows.h>

#include "text_files.h"

namespace {

HANDLE log_file = INVALID_HANDLE_VALUE;

} // namespace

bool open_log(const std::wstring& path)
{
    // Others may read it while the run goes on; it stays open until the end.
    log_file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    return log_file != INVALID_HANDLE_VALUE;
}

void say(const std::wstring& line)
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
    if (log_file != INVALID_HANDLE_VALUE) {
        // Line ends as Notepad shows them.
        const std::string bytes = utf8(line + L"\r\n");
        WriteFile(log_file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }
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
