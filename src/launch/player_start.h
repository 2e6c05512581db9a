#pragma once

#include <string>

// Asks the shell to start the player on the quoted movie path in the game
// folder. Returns the exit code: 0 once started, 1 after the start-failure box.
int start_player(const std::wstring& player, const std::wstring& movie, const std::wstring& folder);
