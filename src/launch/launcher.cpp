// The launcher's whole run: find the game folder, check for the player and the
// movie, then start the player or show one error box. Returns the exit code.

#include "../platform/entry.h"
#include "../platform/windows_calls.h"
#include "../platform/windows_values.h"
#include "error_box.h"
#include "game_files.h"
#include "messages.h"
#include "paths.h"
#include "player_start.h"
#include "presence.h"

#include <string_view>

// None of the arguments is read: the game folder comes from the executable's
// own path, and the player's show mode is fixed.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    const std::wstring_view player_name = TUMBLEWICK_PLAYER_NAME;

    const windows::OwnPath own = windows::own_path();
    if (!own.ok) {
        show_error(own.error == windows::error_insufficient_buffer ? own_path_too_long_text(own.path, own.error)
                                                                   : own_folder_failure_text(own.error),
                   launcher_error_caption);
        return 1;
    }
    // A launcher in the player's place would start itself, again and again.
    if (windows::same_name(file_name(own.path), player_name)) {
        show_error(self_start_text(own.path), launcher_error_caption);
        return 1;
    }
    const std::wstring folder(parent_folder(own.path));
    const std::wstring player = join_path(folder, player_name);
    const std::wstring movie = join_path(folder, TUMBLEWICK_MOVIE_NAME);
    // Windows would refuse to check a longer path, and say the file is missing;
    // Wine would not, so the launcher tests the length itself. The movie's path
    // is one character shorter than the player's, so the player's decides.
    if (player.size() > longest_path) {
        show_error(path_too_long_text(player), launcher_error_caption);
        return 1;
    }

    const Presence player_check = check_presence(player);
    if (player_check.answer == Answer::failed) {
        show_error(check_failure_text(player, player_check.error), launcher_error_caption);
        return 1;
    }
    if (player_check.answer == Answer::present) {
        const Presence movie_check = check_presence(movie);
        if (movie_check.answer == Answer::failed) {
            show_error(check_failure_text(movie, movie_check.error), launcher_error_caption);
            return 1;
        }
        if (movie_check.answer == Answer::present) {
            const StartOutcome start = start_player(player, movie, folder);
            if (!start.started) {
                show_error(start_failure_text(start.error), launcher_error_caption);
                return 1;
            }
            return 0;
        }
    }
    // The same box whichever file is missing; the movie is not examined
    // when the player is already missing.
    show_error(missing_files_text(folder), missing_files_caption);
    return 1;
}
