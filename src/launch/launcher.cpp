// The launcher's whole run: find the game folder, check for the player and the
// movie, then start the player or show one error box. Returns the exit code.

#include "../platform/entry.h"
#include "../platform/windows_calls.h"
#include "error_box.h"
#include "messages.h"
#include "paths.h"
#include "player_start.h"
#include "presence.h"

namespace {

int report_check_failure(const Presence& check)
{
    show_error(check_failure_text(check.operation, check.path, check.error), launcher_error_caption);
    return 1;
}

} // namespace

// None of the arguments is read: the game folder comes from the executable's
// own path, and the player's show mode is fixed.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    const windows::OwnPath own = windows::own_path();
    if (!own.found) {
        show_error(own_folder_failure_text(own.error), launcher_error_caption);
        return 1;
    }
    const std::wstring folder(parent_folder(own.path));
    const std::wstring player = join_path(folder, L"flash.exe");
    const std::wstring movie = join_path(folder, L"game.swf");

    const Presence player_check = check_presence(player);
    if (player_check.answer == Answer::failed) {
        return report_check_failure(player_check);
    }
    if (player_check.answer == Answer::present) {
        const Presence movie_check = check_presence(movie);
        if (movie_check.answer == Answer::failed) {
            return report_check_failure(movie_check);
        }
        if (movie_check.answer == Answer::present) {
            return start_player(player, movie, folder);
        }
    }
    // The same box whichever file is missing; the movie is not examined
    // when the player is already missing.
    show_error(missing_files_text(folder), missing_files_caption);
    return 1;
}
