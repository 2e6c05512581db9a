#pragma once

// Reads what the stand-in player recorded of its start.

#include <cstdint>
#include <string>
#include <vector>

struct PlayerRecord {
    std::wstring command_line;
    std::vector<std::wstring> arguments;
    std::wstring current_folder;
    std::uint32_t startup_flags;
    int show_window;
};

// Reads the record the stand-in player wrote at path; returns whether there was
// one and it could be read whole.
bool read_player_record(const std::wstring& path, PlayerRecord& record);

// Starts the stand-in player (at player) directly, in folder, by a command line
// that holds line ends, quotes and letters outside ASCII, and checks that its
// record gives that line and its arguments back exactly. Returns what differed.
std::vector<std::wstring> record_round_trip_problems(const std::wstring& player, const std::wstring& folder);
