#include "player_record.h"

#include <windows.h>

#include "bounds.h"
#include "box_on_screen.h"
#include "process_job.h"
#include "text_files.h"

namespace {

constexpr DWORD record_milliseconds = bounds::player_record;

bool whole_number(const std::wstring* text, long long& value)
{
    if (text == nullptr || text->empty() || text->find_first_not_of(L"0123456789") != std::wstring::npos) {
        return false;
    }
    value = std::stoll(*text);
    return true;
}

} // namespace

bool read_player_record(const std::wstring& path, PlayerRecord& record)
{
    std::string text;
    Fields fields;
    if (!read_file(path, text) || !read_record(text, fields)) {
        return false;
    }
    const std::wstring* line = field(fields, "command_line");
    const std::wstring* folder = field(fields, "current_folder");
    long long flags = 0;
    long long show = 0;
    if (line == nullptr || folder == nullptr || !whole_number(field(fields, "startup_flags"), flags) ||
        !whole_number(field(fields, "show_window"), show)) {
        return false;
    }
    record.command_line = *line;
    record.current_folder = *folder;
    record.startup_flags = static_cast<std::uint32_t>(flags);
    record.show_window = static_cast<int>(show);
    record.arguments.clear();
    for (const auto& [name, value] : fields) {
        if (name == "argument") {
            record.arguments.push_back(value);
        }
    }
    return true;
}

std::vector<std::wstring> record_round_trip_problems(const std::wstring& player, const std::wstring& folder)
{
    const std::wstring path = folder + L"\\round-trip.txt";
    SetEnvironmentVariableW(L"PLAYER_RECORD", path.c_str());
    SetEnvironmentVariableW(L"PLAYER_HOLD", nullptr);
    // Each argument as CommandLineToArgvW gives it back: spaces and tabs part
    // arguments outside quotes, \" is a quote, and a line end is part of an
    // argument as any letter is.
    const std::wstring line = L"\"" + player +
                              L"\" \"two\nlines\" cr\rlf\r\n \"a \\\"quote\\\"\" back\\slash "
                              L"Gr\u00f6\u00dfe\u30b2\u30fc\u30e0 =equals=";
    const std::vector<std::wstring> arguments{player,         L"two\nlines",  L"cr\rlf\r\n",
                                              L"a \"quote\"", L"back\\slash", L"Gr\u00f6\u00dfe\u30b2\u30fc\u30e0",
                                              L"=equals="};
    std::wstring writable = line;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started;
    if (!CreateProcessW(player.c_str(), writable.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                        &started)) {
        const DWORD error = GetLastError();
        return {L"CreateProcessW could not start the stand-in player: error " + std::to_wstring(error)};
    }
    CloseHandle(started.hThread);
    const DWORD waited = WaitForSingleObject(started.hProcess, record_milliseconds);
    const bool ended = waited == WAIT_OBJECT_0 || end_now(started.hProcess);
    DWORD code = 0;
    GetExitCodeProcess(started.hProcess, &code);
    CloseHandle(started.hProcess);
    SetEnvironmentVariableW(L"PLAYER_RECORD", nullptr);
    if (waited != WAIT_OBJECT_0) {
        return {L"the stand-in player did not end within " + std::to_wstring(record_milliseconds / 1000) +
                (ended ? L" s, and was ended" : L" s, and could not be ended")};
    }
    PlayerRecord record{};
    if (code != 0 || !read_player_record(path, record)) {
        return {L"the stand-in player wrote no record that reads back (exit code " + std::to_wstring(code) + L")"};
    }
    std::vector<std::wstring> problems;
    if (record.command_line != line) {
        problems.push_back(L"the command line: expected " + shown(line) + L", read back " + shown(record.command_line));
    }
    if (record.arguments != arguments) {
        std::wstring got;
        for (const std::wstring& argument : record.arguments) {
            got += L" " + shown(argument);
        }
        problems.push_back(L"the arguments read back:" + got);
    }
    DeleteFileW(path.c_str());
    return problems;
}
