#include "player_start.h"

#include "../platform/windows_calls.h"
#include "../platform/windows_values.h"
#include "messages.h"

StartOutcome start_player(const std::wstring& player, const std::wstring& movie, const std::wstring& folder)
{
    const std::wstring argument = quoted_argument(movie);
    // The launcher's own show mode is not passed on: the player always opens normally.
    // Only SEE_MASK_NOCLOSEPROCESS. SEE_MASK_NOASYNC, which Microsoft advises for
    // callers that exit at once, serves requests that the shell may finish on another
    // thread, such as a DDE conversation; a program named by its full path needs none,
    // and SEE_MASK_ASYNCOK is not set. The shell's own error boxes stay (no
    // SEE_MASK_FLAG_NO_UI).
    const windows::StartRequest request{
        .mask = windows::see_mask_nocloseprocess,
        .verb = L"open",
        .file = player.c_str(),
        .parameters = argument.c_str(),
        .directory = folder.c_str(),
        .show = windows::sw_shownormal,
    };
    const windows::Started started = windows::shell_execute(request);
    if (!started.ok) {
        return {false, started.error};
    }
    // The mask has the shell hand the player's process handle back rather than
    // close it itself. It is part of the start request as the shell must receive
    // it, which the end-to-end trace checks field by field, so it stays. Nothing
    // waits on the player or asks how it ends: the handle is closed at once.
    if (started.process != nullptr) {
        windows::close_handle(started.process);
    }
    return {true, 0};
}
