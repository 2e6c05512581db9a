#pragma once

#include <cstdint>
#include <string>

// How the shell answered the start: started, or refused with the system's code.
struct StartOutcome {
    bool started;
    std::uint32_t error;
};

// Asks the shell to start the player on the quoted movie path in the game
// folder, and releases the process handle it hands back.
StartOutcome start_player(const std::wstring& player, const std::wstring& movie, const std::wstring& folder);
