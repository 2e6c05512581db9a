#include "player_start.h"

#include "../platform/windows_calls.h"
#include "../platform/windows_values.h"
#include "messages.h"

StartOutcome start_player(const std::wstring& player, const std::wstring& movie, const std::wstring& folder)
{
    const std::wstring argument = quoted_argument(movie);
    // The launcher's own show mode is not passed on: the player always opens normally.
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
    // The handle is asked for only to be released; nothing waits on the player.
    if (started.process != nullptr) {
        windows::close_handle(started.process);
    }
    return {true, 0};
}
