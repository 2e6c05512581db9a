#pragma once

// Reads what the stand-in player recorded of its start.

#include <cstdint>
#include <string>
#include <vector>

struct PlayerRecord {
    std::wstring command_line;
    std::vector<std::wstring> arguments;
    std::wstring module_path; // its own path, as GetModuleFileNameW hands it over
    std::wstring current_folder;
    std::uint32_t startup_flags;
    int show_window;
    std::vector<std::wstring> environment; // "NAME=value", in the block's order
};

// Reads the record the stand-in player wrote at path; returns whether there was
// one and it could be read whole.
bool read_player_record(const std::wstring& path, PlayerRecord& record);

// How the record of one start differs from the record of another, field by
// field, each difference a sentence that names the field and both values. The
// variables named in left_out, which the caller set differently for the two
// starts, are not compared. of names the start being judged, by names the one
// it is judged by.
std::vector<std::wstring> record_differences(const PlayerRecord& of, const PlayerRecord& by, const std::wstring& by_name,
                                             const std::vector<std::wstring>& left_out);

// The own path that the stand-in player at player, started directly by that
// path, is handed by GetModuleFileNameW; empty when it could not be told, and
// why says why. Its record goes to record_path.
std::wstring own_path_started_by(const std::wstring& player, const std::wstring& record_path, std::wstring& why);

// Starts the stand-in player (at player) directly, in folder, by a command line
// that holds line ends, quotes and letters outside ASCII, and checks that its
// record gives that line and its arguments back exactly. Returns what differed.
std::vector<std::wstring> record_round_trip_problems(const std::wstring& player, const std::wstring& folder);
