#include "player_record.h"

#include <windows.h>

#include <algorithm>

#include "bounds.h"
#include "box_on_screen.h"
#include "owners.h"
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
    const std::wstring* module = field(fields, "module_path");
    const std::wstring* folder = field(fields, "current_folder");
    long long flags = 0;
    long long show = 0;
    if (line == nullptr || module == nullptr || folder == nullptr ||
        !whole_number(field(fields, "startup_flags"), flags) || !whole_number(field(fields, "show_window"), show)) {
        return false;
    }
    record.command_line = *line;
    record.module_path = *module;
    record.current_folder = *folder;
    record.startup_flags = static_cast<std::uint32_t>(flags);
    record.show_window = static_cast<int>(show);
    record.arguments.clear();
    record.environment.clear();
    for (const auto& [name, value] : fields) {
        if (name == "argument") {
            record.arguments.push_back(value);
        } else if (name == "environment") {
            record.environment.push_back(value);
        }
    }
    return true;
}

std::vector<std::wstring> record_differences(const PlayerRecord& of, const PlayerRecord& by,
                                             const std::wstring& by_name, const std::vector<std::wstring>& left_out)
{
    std::vector<std::wstring> differences;
    const auto compare = [&](const wchar_t* what, const std::wstring& got, const std::wstring& reference) {
        if (got != reference) {
            differences.push_back(std::wstring(what) + L": " + shown(got) + L", where " + by_name + L" gives " +
                                  shown(reference));
        }
    };
    compare(L"the command line", of.command_line, by.command_line);
    const auto listed = [](const std::vector<std::wstring>& all) {
        std::wstring list;
        for (const std::wstring& one : all) {
            list += (list.empty() ? L"" : L" ") + shown(one);
        }
        return list;
    };
    if (of.arguments != by.arguments) {
        differences.push_back(L"the arguments: " + listed(of.arguments) + L", where " + by_name + L" gives " +
                              listed(by.arguments));
    }
    compare(L"its own path", of.module_path, by.module_path);
    compare(L"the working folder", of.current_folder, by.current_folder);
    compare(L"the show mode",
            std::to_wstring(of.show_window) + L" with start-up flags " + std::to_wstring(of.startup_flags),
            std::to_wstring(by.show_window) + L" with start-up flags " + std::to_wstring(by.startup_flags));
    // The variables by name; a name may stand twice in a block, so each
    // entry is compared whole.
    // "=C:=C:\..." and the like start with "=": the name runs to the next "=".
    const auto name_of = [](const std::wstring& entry) { return entry.substr(0, entry.find(L'=', 1)); };
    const auto same_name = [](const std::wstring& one, const std::wstring& other) {
        return lstrcmpiW(one.c_str(), other.c_str()) == 0;
    };
    const auto kept = [&](const std::vector<std::wstring>& environment) {
        std::vector<std::wstring> compared;
        for (const std::wstring& entry : environment) {
            const std::wstring name = name_of(entry);
            const bool left = std::any_of(left_out.begin(), left_out.end(),
                                          [&](const std::wstring& out) { return same_name(out, name); });
            if (!left) {
                compared.push_back(entry);
            }
        }
        return compared;
    };
    const std::vector<std::wstring> got = kept(of.environment);
    const std::vector<std::wstring> reference = kept(by.environment);
    const auto has = [](const std::vector<std::wstring>& all, const std::wstring& entry) {
        return std::find(all.begin(), all.end(), entry) != all.end();
    };
    // The entries of a name, in the block's order, that the other block lacks.
    const auto unmatched = [&](const std::vector<std::wstring>& all, const std::vector<std::wstring>& other,
                               const std::wstring& name) {
        std::vector<std::wstring> found;
        for (const std::wstring& entry : all) {
            if (same_name(name_of(entry), name) && !has(other, entry)) {
                found.push_back(entry);
            }
        }
        return found;
    };
    // Each variable whose entries differ, once, by name, with both sides' entries.
    std::vector<std::wstring> told;
    for (const std::vector<std::wstring>* side : {&got, &reference}) {
        for (const std::wstring& entry : *side) {
            const std::wstring name = name_of(entry);
            const bool already =
                std::any_of(told.begin(), told.end(), [&](const std::wstring& one) { return same_name(one, name); });
            if (already || has(side == &got ? reference : got, entry)) {
                continue;
            }
            told.push_back(name);
            const std::vector<std::wstring> ours = unmatched(got, reference, name);
            const std::vector<std::wstring> theirs = unmatched(reference, got, name);
            differences.push_back(L"the environment's " + shown(name) + L": " +
                                  (ours.empty() ? L"no such entry" : listed(ours)) + L", where " + by_name +
                                  L" gives " + (theirs.empty() ? L"no such entry" : listed(theirs)));
        }
    }
    if (differences.empty() && got != reference) {
        differences.push_back(L"the environment: the same entries as " + by_name + L" holds, in another order");
    }
    return differences;
}

namespace {

// Starts the stand-in player at player by the command line, in folder, with
// PLAYER_RECORD set to record_path, waits for it to end and reads its record.
// Returns what went wrong, nothing when it wrote a record that reads back.
std::wstring started_record(const std::wstring& player, const std::wstring& line, const std::wstring& folder,
                            const std::wstring& record_path, PlayerRecord& record)
{
    SetEnvironmentVariableW(L"PLAYER_RECORD", record_path.c_str());
    SetEnvironmentVariableW(L"PLAYER_HOLD", nullptr);
    std::wstring writable = line;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    SetLastError(0xdeadbeef);
    const BOOL made = CreateProcessW(player.c_str(), writable.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                     folder.c_str(), &startup, &started);
    const DWORD error = GetLastError();
    SetEnvironmentVariableW(L"PLAYER_RECORD", nullptr);
    if (!made) {
        return L"CreateProcessW could not start the stand-in player " + player + L": error " + std::to_wstring(error);
    }
    const OwnedHandle thread(started.hThread);
    const OwnedHandle process(started.hProcess);
    const DWORD waited = WaitForSingleObject(process.get(), record_milliseconds);
    const bool ended = waited == WAIT_OBJECT_0 || end_now(process.get());
    if (waited != WAIT_OBJECT_0) {
        return L"the stand-in player did not end within " + std::to_wstring(record_milliseconds / 1000) +
               (ended ? L" s, and was ended" : L" s, and could not be ended");
    }
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    const bool read = code == 0 && read_player_record(record_path, record);
    DeleteFileW(record_path.c_str());
    return read ? std::wstring()
                : L"the stand-in player wrote no record that reads back (exit code " + std::to_wstring(code) + L")";
}

} // namespace

std::wstring own_path_started_by(const std::wstring& player, const std::wstring& record_path, std::wstring& why)
{
    PlayerRecord record{};
    why = started_record(player, L"\"" + player + L"\"", player.substr(0, player.find_last_of(L'\\') + 1), record_path,
                         record);
    return why.empty() ? record.module_path : std::wstring();
}

std::vector<std::wstring> record_round_trip_problems(const std::wstring& player, const std::wstring& folder)
{
    // A value with a line end, an equals sign and letters outside ASCII, which
    // the record of the environment must give back as it stands.
    const std::wstring variable = L"TW_ROUND_TRIP";
    const std::wstring value = L"two\nlines = Gr\u00f6\u00dfe";
    // Each argument as CommandLineToArgvW gives it back: spaces and tabs part
    // arguments outside quotes, \" is a quote, and a line end is part of an
    // argument as any letter is.
    const std::wstring line = L"\"" + player +
                              L"\" \"two\nlines\" cr\rlf\r\n \"a \\\"quote\\\"\" back\\slash "
                              L"Gr\u00f6\u00dfe\u30b2\u30fc\u30e0 =equals=";
    const std::vector<std::wstring> arguments{player,         L"two\nlines",  L"cr\rlf\r\n",
                                              L"a \"quote\"", L"back\\slash", L"Gr\u00f6\u00dfe\u30b2\u30fc\u30e0",
                                              L"=equals="};
    SetEnvironmentVariableW(variable.c_str(), value.c_str());
    PlayerRecord record{};
    const std::wstring why = started_record(player, line, folder, folder + L"\\round-trip.txt", record);
    SetEnvironmentVariableW(variable.c_str(), nullptr);
    if (!why.empty()) {
        return {why};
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
    if (lstrcmpiW(record.module_path.c_str(), player.c_str()) != 0) {
        problems.push_back(L"its own path: expected " + shown(player) + L", read back " + shown(record.module_path));
    }
    const std::wstring entry = variable + L"=" + value;
    if (std::find(record.environment.begin(), record.environment.end(), entry) == record.environment.end()) {
        problems.push_back(L"the environment read back lacks " + shown(entry));
    }
    return problems;
}
