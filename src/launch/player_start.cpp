#include "player_start.h"

#include "../platform/windows_calls.h"
#include "error_box.h"
#include "messages.h"

namespace {

constexpr std::uint32_t see_mask_nocloseprocess = 0x40;
constexpr int sw_shownormal = 1;

} // namespace

int start_player(const std::wstring& player, const std::wstring& movie, const std::wstring& folder)
{
    const std::wstring argument = quoted_argument(movie);
    // The launcher's own show mode is not passed on: the player always opens normally.
    const windows::StartRequest request{see_mask_nocloseprocess, L"open",        player.c_str(),
                                        argument.c_str(),        folder.c_str(), sw_shownormal};
    const windows::Started started = windows::shell_execute(request);
    if (!started.ok) {
        show_error(start_failure_text(started.error), launcher_error_caption);
        return 1;
    }
    // The handle is asked for only to be released; nothing waits on the player.
    if (started.process != nullptr) {
        windows::close_handle(started.process);
    }
    return 0;
}
