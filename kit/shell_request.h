#pragma once

// What the shell itself answers to the launcher's start request, measured on
// the spot: the stand-in player, started as the helper (stand_in_player.cpp)
// as the launcher is started, a Windows GUI program as the launcher is, makes
// the same request, and the dialogs that the shell shows it are answered as
// the launcher's are. What that request starts is the reference for what the
// launcher's starts.

#include <cstdint>
#include <string>
#include <vector>

#include "failure_record.h"

// The request's fields that differ from game to game; the rest are the
// launcher's: SEE_MASK_NOCLOSEPROCESS alone, the verb "open", SW_SHOWNORMAL.
struct ShellRequest {
    std::wstring file;       // the player's full path
    std::wstring parameters; // the quoted movie path
    std::wstring folder;     // the game folder
};


struct ShellAnswer {
    bool measured;                      // false: the problems say why
    bool started;                       // else refused with code
    std::uint32_t code;                 // the last error code after the refusal
    std::vector<std::wstring> notes;    // the dialogs that the shell showed, and how each was answered
    std::vector<std::wstring> problems; // why it could not be measured
    std::wstring held; // another program's window held the request, which was ended at once: which, and why
    ScreenRecord evidence; // the screen at the request's dialogs, or when it was held or ended
};

// How the helper is started: as the launcher is, from the same working folder
// and with the same show mode.
struct HelperStart {
    std::wstring program; // the stand-in player
    std::wstring working_folder;
    int show;
};

// Starts the helper; its request and answer are files in folder. What the
// request starts is held by hold until the helper ends.
ShellAnswer measure_shell(const ShellRequest& request, const HelperStart& helper, const std::wstring& folder,
                          void* hold);
