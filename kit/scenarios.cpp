// The end-to-end scenarios: the real Tumblewick.exe, beside this program, in
// real game folders laid out with Windows calls, with the stand-in player
// (stand_in_player.exe, also beside it) in the player's place. The launcher is
// started as a user starts it; every box it shows is read off the screen and
// answered, and the player's record of its start is read. The same program
// runs on Windows and under Wine; where Wine is known to differ from Windows,
// each side's own result is expected and the difference is named.
//
// Runs its own checks and every scenario, or those named as its arguments
// (--list names them). Prints a line for each, then "N passed, N failed"
// (and ", N skipped"), into scenarios.log beside it too; exits 0 only when
// none failed, its folders were removed and its log took every line.

#include <windows.h>

#include <shellapi.h> // after <windows.h>, which it builds on

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "environment.h"
#include "failure_record.h"
#include "game_layout.h"
#include "kit_ready.h"
#include "kit_checks.h"
#include "launcher_box.h"
#include "launcher_check.h"
#include "launcher_identity.h"
#include "named_parts.h"
#include "own_arguments.h"
#include "owners.h"
#include "player_record.h"
#include "process_job.h"
#include "program_run.h"
#include "report.h"
#include "scratch_folder.h"
#include "shell_request.h"
#include "smart_app_control.h"
#include "text_files.h"
#include "wine_host.h"

namespace {

constexpr wchar_t missing_caption[] = L"Tumblewick Launcher Error";
constexpr wchar_t launcher_caption[] = L"Launcher Error";
// As a shortcut set to start minimised asks for it.
constexpr int minimised = SW_SHOWMINNOACTIVE;

// The Wine releases whose differences from Windows have been checked.
constexpr int checked_wine[] = {8, 10};

// A game as laid out, each path as the launcher will name it.
struct Game {
    std::wstring folder;
    std::wstring launcher;
    std::wstring player;
    std::wstring movie;
    bool by_wine_loader = false; // see start_by_wine_loader()
    // The code that the launcher's check of the path the scenario tries gets
    // here, as this program's own check measures it; 0 when it gets none.
    std::uint32_t check_code = 0;
    // Why the launcher's step that the scenario is there to try cannot run
    // here, as Windows' answers to the same calls show; empty when it can.
    std::wstring untried;
};

using Text = std::wstring (*)(const Game&);

std::wstring missing_text(const Game& game)
{
    return L"Missing files!\n\nI looked here:\n" + game.folder +
           L"\n\nI need 'flash.exe' and 'game.swf' in this folder.";
}

std::wstring self_start(const std::wstring& own_path)
{
    return L"This launcher is itself named flash.exe, so it cannot start the player:\n" + own_path +
           L"\n\nRename the launcher, and put the player beside it as flash.exe.";
}

std::wstring named_flash_text(const Game& game)
{
    return self_start(game.launcher);
}

// The own path as the system hands it over: in the form it was started by
// (Windows documents this); the box shows its first 259 characters.
std::wstring own_path_cut_text(const Game& game)
{
    return L"Failed to find the launcher's own folder: its path is longer than 259 characters.\n\n" +
           game.launcher.substr(0, 259) + L"\u2026\n\nMove the game to a folder with a shorter path. Error Code: 122";
}

std::wstring player_path_too_long_text(const Game& game)
{
    return L"Failed to check whether this exists: its path is longer than 259 characters.\n" + game.player +
           L"\n\nMove the game to a folder with a shorter path.";
}

std::wstring check_failed_text(const Game& game)
{
    return L"Failed to check whether this exists:\n" + game.player + L"\n\nError Code: " +
           std::to_wstring(game.check_code);
}

std::wstring start_failed(std::uint32_t code)
{
    return L"Failed to start flash.exe. Error Code: " + std::to_wstring(code);
}

std::wstring bad_program_text(const Game&)
{
    return start_failed(193); // ERROR_BAD_EXE_FORMAT
}

std::wstring cancelled_text(const Game&)
{
    return start_failed(1223); // ERROR_CANCELLED
}

std::wstring code_0_text(const Game&)
{
    return start_failed(0);
}

enum class Player {
    stand_in,
    none,
    folder,
    not_a_program,
    downloaded, // the stand-in, marked as downloaded from the internet
    link,
    dangling_link,
    link_to_itself,
    launcher_copy,
    unreadable, // the stand-in, with an ACL that denies reading its attributes
};
enum class Movie { file, none, folder, folder_link, junction, held_open };

// How a run ends.
enum class Ends {
    started,      // exit code 0, no box; the stand-in player runs once, on the movie
    opened,       // exit code 0, no box; the shell opened what is no program (a folder)
    box,          // exit code 1 after the one box; nothing started
    refused,      // exit code 1 after the one box; the shell's own boxes, if any, come first
    // exit code 0, no box; the copy of the launcher it started shows the box,
    // naming its own path as the shell handed it to the stand-in in its place
    copy_refuses,
    // As the launcher's check of the player gets on with the code that the same
    // check gets here: none starts the player, a code that counts as absence
    // shows the missing-files box, any other code the box of a failed check.
    checked,
};

// The launcher's step that a scenario is there to try. Where Windows' answers
// here show that it cannot run, the scenario reads as a note, not a pass.
enum class Step {
    none,
    link,             // a check that follows a link to what it leads to
    listing_fallback, // the folder's listing read after a sharing violation
    failed_check,     // a check that fails for another reason than absence
};

struct Expect {
    Ends ends;
    Text text = nullptr;
    const wchar_t* caption = launcher_caption;
};

struct Difference {
    std::vector<int> wine_releases; // the checked releases it holds for
    Expect expect;
    const wchar_t* what;
};

struct Scenario {
    const wchar_t* name;
    Expect expect; // what Windows does
    std::vector<Difference> wine = {};
    const wchar_t* folder = L"Game";
    const wchar_t* launcher_name = L"Tumblewick.exe";
    Player player = Player::stand_in;
    const wchar_t* player_file = L"flash.exe";
    Movie movie = Movie::file;
    bool drive_root = false;
    bool minimised_with_arguments = false;
    std::size_t own_path_length = 0;         // when set, the folder gives the launcher's path this length
    const wchar_t* games_variable = nullptr; // TW_GAMES in the launcher's environment
    bool decoy = false; // a stand-in named flash.exe in the folder the launcher is started from
    Step tries = Step::none;
    // The shell, not the launcher, decides whether the player starts: the
    // same request made here first tells what to expect.
    bool shell_decides = false;
    const wchar_t* note = nullptr;
};

std::vector<Scenario> scenarios()
{
    const Expect started{Ends::started};
    const Expect missing{Ends::box, missing_text, missing_caption};
    const wchar_t* const odd = L"Spiele Gr\u00f6\u00dfe \u30b2\u30fc\u30e0";
    // clang-format off
    return {
        {.name = L"both files present", .expect = started},
        {.name = L"player absent", .expect = missing, .player = Player::none},
        {.name = L"movie absent", .expect = missing, .movie = Movie::none},
        {.name = L"both absent: one box", .expect = missing, .player = Player::none, .movie = Movie::none},
        {.name = L"folder with spaces and letters outside ASCII", .expect = started, .folder = odd},
        {.name = L"files missing in a folder outside ASCII", .expect = missing, .folder = odd, .player = Player::none},
        {.name = L"launcher at the root of a drive", .expect = started, .drive_root = true},
        {.name = L"files missing at the root of a drive", .expect = missing, .movie = Movie::none, .drive_root = true},
        {.name = L"movie is a folder", .expect = started, .movie = Movie::folder},
        {.name = L"folders named flash.exe and game.swf", .expect = {Ends::opened}, .player = Player::folder,
         .movie = Movie::folder, .note = L"the shell opens the folder flash.exe in a folder window"},
        {.name = L"player the shell refuses to start", .expect = {Ends::refused, bad_program_text},
         .wine = {{{8, 10}, {Ends::refused, code_0_text},
                   L"Wine's shell shows a box of its own first, and that box leaves 0 as the last error code, "
                   L"where Windows reports 193 ERROR_BAD_EXE_FORMAT"}},
         .player = Player::not_a_program, .shell_decides = true},
        {.name = L"player downloaded from the internet, Cancel at the shell's security prompt",
         .expect = {Ends::refused, cancelled_text},
         .wine = {{{8, 10}, started, L"Wine has no security prompt for files from the internet: the player starts"}},
         .player = Player::downloaded, .shell_decides = true},
        {.name = L"started minimised from another folder with arguments", .expect = started,
         .minimised_with_arguments = true},
        {.name = L"launcher renamed", .expect = started, .launcher_name = L"Play Tumblewick.exe"},
        {.name = L"player named in other letter case", .expect = started, .player_file = L"FLASH.EXE",
         .note = L"names are matched by the file system, which ignores letter case"},
        {.name = L"own path of 259 characters, the most that fits, is taken whole", .expect = started,
         .own_path_length = 259},
        {.name = L"own path of 260 characters comes back cut", .expect = {Ends::box, own_path_cut_text},
         .own_path_length = 260},
        {.name = L"own path of 300 characters comes back cut", .expect = {Ends::box, own_path_cut_text},
         .own_path_length = 300},
        {.name = L"a.exe with an own path of 255 characters: flash.exe's path of 259 is checked",
         .expect = started, .launcher_name = L"a.exe", .own_path_length = 255},
        {.name = L"a.exe with an own path of 256 characters: flash.exe's path of 260 is too long to check",
         .expect = {Ends::box, player_path_too_long_text}, .launcher_name = L"a.exe", .own_path_length = 256},
        {.name = L"a.exe with an own path of 257 characters: flash.exe's path of 261 is too long to check",
         .expect = {Ends::box, player_path_too_long_text}, .launcher_name = L"a.exe", .own_path_length = 257},
        {.name = L"a.exe with an own path of 259 characters: flash.exe's path of 263 is too long to check",
         .expect = {Ends::box, player_path_too_long_text}, .launcher_name = L"a.exe", .own_path_length = 259},
        {.name = L"launcher named flash.exe beside the movie starts nothing", .expect = {Ends::box, named_flash_text},
         .launcher_name = L"flash.exe", .player = Player::none},
        {.name = L"launcher named FLASH.EXE: the name matches in any letter case",
         .expect = {Ends::box, named_flash_text}, .launcher_name = L"FLASH.EXE", .player = Player::none},
        {.name = L"a copy of the launcher in the player's place ends the chain",
         .expect = {Ends::copy_refuses}, .player = Player::launcher_copy},
        {.name = L"player is a symbolic link to the real program", .expect = started, .player = Player::link,
         .tries = Step::link},
        {.name = L"player is a symbolic link whose target is gone", .expect = {Ends::checked},
         .player = Player::dangling_link, .tries = Step::link},
        {.name = L"player is a symbolic link to itself", .expect = {Ends::checked},
         .player = Player::link_to_itself, .tries = Step::link},
        {.name = L"movie is a symbolic link to a folder", .expect = started, .movie = Movie::folder_link,
         .tries = Step::link},
        {.name = L"movie is a junction", .expect = started, .movie = Movie::junction, .tries = Step::link},
        {.name = L"movie held open without sharing", .expect = started, .movie = Movie::held_open,
         .tries = Step::listing_fallback,
         .note = L"when its attributes cannot be read, its folder's listing still shows it, so it counts as present"},
        {.name = L"player whose attributes an ACL denies fails the check and starts nothing",
         .expect = {Ends::checked}, .player = Player::unreadable, .tries = Step::failed_check},
        {.name = L"a decoy flash.exe in the folder the launcher is started from is not started", .expect = started,
         .decoy = true},
        {.name = L"percent signs in the folder, no such variable", .expect = started, .folder = L"%TW_GAMES%"},
        {.name = L"percent signs in the folder naming a variable", .expect = started,
         .wine = {{{8, 10}, {Ends::refused, code_0_text},
                   L"Wine expands %NAME% in the shell's file name, Windows does not: Wine looks for the player "
                   L"in Elsewhere, shows a box of its own that it is not there, and leaves 0 as the last error code"}},
         .folder = L"%TW_GAMES%", .games_variable = L"Elsewhere", .shell_decides = true},
    };
    // clang-format on
}

// This program's own path, and the folder of its files: the launcher and the
// stand-in player beside it.
std::wstring own_path()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        SetLastError(0xdeadbeef);
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        // A path that does not fit comes back cut, with the buffer's size as its length.
        if (length == 0 || length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::wstring own_folder()
{
    const std::wstring own = own_path();
    return own.substr(0, own.find_last_of(L'\\'));
}

// A folder below root whose name, in parts of at most 100 characters, makes
// the path of name in it exactly length characters long.
std::wstring folder_for_length(const std::wstring& root, const std::wstring& name, std::size_t length)
{
    if (root.size() + 2 + name.size() >= length) {
        throw LayoutFailed{L"the folder for the scenarios, " + root + L", is too long for this own path"};
    }
    std::size_t left = length - root.size() - 2 - name.size();
    std::wstring folder = root;
    while (left > 0) {
        std::size_t part = left < 100 ? left : 100;
        if (left - part == 1) { // a part of its own needs a separator and a character
            --part;
        }
        folder += L"\\" + std::wstring(part, L'd');
        left -= part + (left > part ? 1 : 0);
    }
    return folder;
}

// Another program's window held the run, which was ended at once: a skip on a
// tester's machine, a failure on the forge.
struct HeldByAnother {
    std::wstring why;
};

// Windows here starts no program by the \\?\ form of a path this long: a
// fact of this machine, not a fault of the launcher's, and nothing more can
// be checked.
struct LongPathRefused {
    DWORD code;
};

// Starts a copy of the launcher (its manifest and all, which Windows reads
// as it creates the process) by the \\?\ form of path, which is as long as
// the launcher's, suspended, and ends it before it runs. Returns
// CreateProcessW's code when Windows refuses, else 0.
DWORD start_refused(const std::wstring& launcher, const std::wstring& path)
{
    copy_file(launcher, path);
    const SuspendedStart started = start_suspended_and_end(L"\\\\?\\" + path);
    if (started.refused) {
        return started.error;
    }
    if (!started.ended) {
        throw LayoutFailed{L"the copy of the launcher started suspended by the \\\\?\\ form of its path could not "
                           L"be ended"};
    }
    return 0;
}

// What is left to undo after a scenario, whatever became of it.
struct Undo {
    std::wstring root;
    MappedDrive drive{};
    OwnedFile held{};
    DeniedAttributes unreadable{}; // a file whose attributes an ACL denies, and its folder
};

// Undoes it all; returns what could not be undone.
std::vector<std::wstring> clean_up(Undo& undo)
{
    std::vector<std::wstring> problems;
    undo.held.reset();
    try {
        if (!undo.drive.root.empty()) {
            unmap_drive(undo.drive);
        }
        allow_reading_attributes(undo.unreadable);
        remove_tree(undo.root);
    } catch (const LayoutFailed& failed) {
        problems.push_back(L"could not clean up: " + failed.why);
    }
    return problems;
}

// Why the launcher's step cannot run here, by what the same calls answered
// here; empty when it can. Under Wine each reason is a named difference.
std::wstring untried_step(Step step, const CheckAnswer& check)
{
    const std::wstring code = L"error " + std::to_wstring(check.attributes_code);
    // Known differences: Wine's links are Unix links, and Wine keeps an ACL
    // that it is given but enforces none.
    const bool wine = this_host().wine;
    switch (step) {
    case Step::link:
        if (check.attributes_code != 0) {
            return L"GetFileAttributesExW does not read the link itself here (" + code +
                   L"), so the launcher's step for links does not run" +
                   (wine ? L" (known difference: Wine does not read a Unix link whose target is gone or that leads "
                           L"to itself)"
                         : L"");
        }
        return check.reparse_point ? std::wstring()
                                   : L"GetFileAttributesExW shows the link as no link here, so the launcher's step "
                                     L"for links does not run" +
                                         std::wstring(wine ? L" (known difference: Wine shows a Unix link to a file "
                                                             L"as a plain file)"
                                                           : L"");
    case Step::listing_fallback:
        return check.attributes_code == ERROR_SHARING_VIOLATION
                   ? std::wstring()
                   : L"GetFileAttributesExW reads the attributes of a file held open without sharing here (" +
                         (check.attributes_code == 0 ? std::wstring(L"it succeeds") : code) +
                         L"), so the launcher's fallback to its folder's listing does not run";
    case Step::failed_check:
        return check.code != 0 && !counts_as_absent(check.code)
                   ? std::wstring()
                   : L"GetFileAttributesExW is not refused by the ACL that denies it here (" +
                         (check.attributes_code == 0 ? std::wstring(L"it succeeds") : code) +
                         L"), so the launcher's step for a failed check does not run" +
                         (wine ? L" (known difference: Wine enforces no ACL on files)" : L"");
    case Step::none:
        break;
    }
    return {};
}

Game lay_out(const Scenario& s, const std::wstring& root, const std::wstring& kit, Undo& undo,
             std::vector<std::wstring>& notes)
{
    const std::wstring folder =
        s.own_path_length != 0 ? folder_for_length(root, s.launcher_name, s.own_path_length) : root + L"\\" + s.folder;
    make_folders(folder);
    make_folders(root + L"\\elsewhere");
    copy_file(kit + L"\\Tumblewick.exe", folder + L"\\" + s.launcher_name);
    const std::wstring player = folder + L"\\" + s.player_file;
    switch (s.player) {
    case Player::stand_in:
        copy_file(kit + L"\\stand_in_player.exe", player);
        break;
    case Player::unreadable:
        copy_file(kit + L"\\stand_in_player.exe", player);
        // Known difference: Wine enforces no ACL as Windows does. Run as root
        // it keeps the ACL and lets everything through; run as another user it
        // maps the ACL onto the files' Unix modes, which lock out the kit
        // itself, so that it can neither lay out the game nor give the ACL
        // back. So under Wine the file is left as it is, and the check that
        // follows tells that the deciding step cannot run.
        if (this_host().wine) {
            notes.push_back(L"under Wine no ACL is set: Wine enforces none as Windows does");
        } else {
            undo.unreadable = deny_reading_attributes(player);
            notes.push_back(undo.unreadable.note);
        }
        break;
    case Player::downloaded:
        copy_file(kit + L"\\stand_in_player.exe", player);
        notes.push_back(mark_as_downloaded(player));
        break;
    case Player::none:
        break;
    case Player::folder:
        make_folders(player);
        break;
    case Player::not_a_program:
        write_text(player, "this is no program\n");
        break;
    case Player::link:
    case Player::dangling_link:
        make_folders(root + L"\\bin");
        copy_file(kit + L"\\stand_in_player.exe", root + L"\\bin\\player.exe");
        notes.push_back(make_link(player, root + L"\\bin\\player.exe", LinkKind::file));
        if (s.player == Player::dangling_link) {
            remove_entry(root + L"\\bin\\player.exe");
        }
        break;
    case Player::link_to_itself:
        notes.push_back(make_link(player, s.player_file, LinkKind::file));
        break;
    case Player::launcher_copy:
        // The stand-in first, for the reference start, which tells the path
        // the shell hands what it starts; the copy takes its place after it.
        copy_file(kit + L"\\stand_in_player.exe", player);
        break;
    }
    const std::wstring movie = folder + L"\\game.swf";
    switch (s.movie) {
    case Movie::file:
    case Movie::held_open:
        write_text(movie, "FWS\x0a");
        break;
    case Movie::none:
        break;
    case Movie::folder:
        make_folders(movie);
        break;
    case Movie::folder_link:
    case Movie::junction:
        make_folders(root + L"\\movie");
        notes.push_back(
            make_link(movie, root + L"\\movie", s.movie == Movie::junction ? LinkKind::junction : LinkKind::folder));
        break;
    }
    if (s.movie == Movie::held_open) {
        undo.held = hold_without_sharing(movie);
    }
    if (s.decoy) {
        copy_file(kit + L"\\stand_in_player.exe", root + L"\\elsewhere\\flash.exe");
    }
    Game game{};
    game.folder = folder;
    if (s.drive_root) {
        undo.drive = map_drive(folder);
        notes.push_back(undo.drive.note);
        // Which letter, or which path, a program started from the drive is
        // handed as its own is Windows' to decide: a stand-in started there tells.
        std::wstring why;
        const std::wstring probe = undo.drive.root + s.player_file;
        const std::wstring handed = own_path_started_by(probe, root + L"\\drive-probe.txt", why);
        if (handed.empty()) {
            throw LayoutFailed{L"the stand-in player started as " + probe + L" could not tell its own path: " + why};
        }
        // Its folder as the launcher names its own: the separator kept after a bare drive.
        game.folder = handed.substr(0, handed.find_last_of(L'\\'));
        if (game.folder.size() == 2 && game.folder[1] == L':') {
            game.folder += L'\\';
        }
        if (lstrcmpiW(game.folder.c_str(), undo.drive.root.c_str()) != 0) {
            notes.push_back(L"a program started as " + probe + L" is handed its own path as " + handed + L" here");
        }
    }
    // The launcher names its files as it joins them, whatever their case on disk.
    const std::wstring joined = game.folder.back() == L'\\' ? game.folder : game.folder + L"\\";
    game.launcher = joined + s.launcher_name;
    game.player = joined + L"flash.exe";
    game.movie = joined + L"game.swf";
    // Past MAX_PATH Windows starts a program only by the \\?\ form of its path,
    // if at all: whether it does is not documented, so it is tried first with
    // a program of this kit's own, by a path of the same form and length.
    if (game.launcher.size() >= MAX_PATH) {
        if (this_host().wine) {
            game.by_wine_loader = true;
        } else {
            const DWORD refused =
                start_refused(kit + L"\\Tumblewick.exe",
                              joined + std::wstring(std::wstring(s.launcher_name).size() - 4, L'p') + L".exe");
            if (refused != 0) {
                throw LongPathRefused{refused};
            }
            game.launcher = L"\\\\?\\" + game.launcher;
        }
    }
    if (s.tries != Step::none) {
        const bool of_player = s.player != Player::stand_in;
        const CheckAnswer check = check_here(of_player ? game.player : game.movie);
        game.check_code = check.code;
        game.untried = untried_step(s.tries, check);
    }
    return game;
}

// The expectation for this host: Windows', or the named difference of the
// Wine release whose results stand for this one.

const Expect& expected(const Scenario& s, const Host& host, std::wstring& difference)
{
    if (host.wine) {
        int release = checked_wine[0];
        for (const int checked : checked_wine) {
            if (checked <= host.wine_major) {
                release = checked;
            }
        }
        for (const Difference& d : s.wine) {
            if (std::find(d.wine_releases.begin(), d.wine_releases.end(), release) != d.wine_releases.end()) {
                difference = d.what;
                return d.expect;
            }
        }
        if (!s.wine.empty()) {
            difference = L"Wine " + std::to_wstring(release) + L" does as Windows does here";
        }
    }
    return s.expect;
}

// How a run is to end, with the texts of its box, once the game is laid out.
struct Outcome {
    Ends ends;
    std::wstring text;
    std::wstring caption;
};

Outcome outcome_of(const Expect& expect, const Game& game)
{
    if (expect.ends != Ends::checked) {
        return {expect.ends, expect.text != nullptr ? expect.text(game) : std::wstring(), expect.caption};
    }
    if (game.check_code == 0) {
        return {Ends::started, {}, {}};
    }
    if (counts_as_absent(game.check_code)) {
        return {Ends::box, missing_text(game), missing_caption};
    }
    return {Ends::box, check_failed_text(game), launcher_caption};
}

std::wstring summary(const Outcome& outcome)
{
    return outcome.ends == Ends::started ? L"the player starts" : L"the box " + shown(outcome.text);
}

// Where each start's record goes, and the event that holds its player: this
// program sets them differently for the reference start and the launcher's,
// so they are left out of the comparison, by name.
const std::vector<std::wstring> set_apart{L"PLAYER_RECORD", L"PLAYER_HOLD"};

// The start that the launcher's must be: the one that the same request,
// made by this program's helper, gave here.
struct Reference {
    bool started = false;
    PlayerRecord record{}; // the stand-in player's record of it
    // How it differs from what SHELLEXECUTEINFOW documents, each a sentence.
    std::vector<std::wstring> undocumented;
};

// How the record differs from what SHELLEXECUTEINFOW documents of the start:
// the parameters handed to the program, the working folder, and the show mode.
std::vector<std::wstring> documented_differences(const PlayerRecord& record, const Game& game)
{
    std::vector<std::wstring> differences;
    const std::vector<std::wstring> after_name(record.arguments.empty() ? record.arguments.end()
                                                                        : record.arguments.begin() + 1,
                                               record.arguments.end());
    if (after_name != std::vector<std::wstring>{game.movie}) {
        std::wstring got;
        for (const std::wstring& argument : after_name) {
            got += L" " + shown(argument);
        }
        differences.push_back(L"the arguments after the program's name: documented " + shown(game.movie) + L", got" +
                              (got.empty() ? L" none" : got));
    }
    if (record.current_folder != game.folder) {
        differences.push_back(L"the working folder: documented " + shown(game.folder) + L", got " +
                              shown(record.current_folder));
    }
    if ((record.startup_flags & STARTF_USESHOWWINDOW) == 0 || record.show_window != SW_SHOWNORMAL) {
        differences.push_back(L"the show mode: documented 1 (normal), got " + std::to_wstring(record.show_window) +
                              L" with start-up flags " + std::to_wstring(record.startup_flags));
    }
    return differences;
}

// Judges the launcher's start by the reference start, field by field, and by
// what is documented, where the reference does not differ from it already.
void check_player(const Game& game, const std::wstring& record_path, const Reference& reference,
                  std::vector<std::wstring>& problems)
{
    PlayerRecord record{};
    if (!read_player_record(record_path, record)) {
        problems.push_back(L"the player wrote no record of its start");
        return;
    }
    if (reference.started) {
        for (const std::wstring& difference :
             record_differences(record, reference.record, L"the start by the same request made here", set_apart)) {
            problems.push_back(L"the player's start differs in " + difference);
        }
    }
    for (const std::wstring& difference : documented_differences(record, game)) {
        if (std::find(reference.undocumented.begin(), reference.undocumented.end(), difference) ==
            reference.undocumented.end()) {
            problems.push_back(L"the player's start differs from what is documented in " + difference);
        }
    }
}

// How the launcher is started, and so the helper that makes its request.
int show_mode(const Scenario& s)
{
    return s.minimised_with_arguments ? minimised : SW_SHOWNORMAL;
}

// The environment that the launcher, and so the player, starts with.
void set_environment(const Scenario& s, const std::wstring& record, const std::wstring& hold_name)
{
    SetEnvironmentVariableW(L"PLAYER_RECORD", record.c_str());
    SetEnvironmentVariableW(L"PLAYER_HOLD", hold_name.c_str());
    SetEnvironmentVariableW(L"TW_GAMES", s.games_variable);
}

std::wstring hold_name(int number, const wchar_t* what)
{
    return L"Local\\tumblewick-scenarios-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(number) +
           L"-" + what;
}

// What Windows documents for a start that the shell decides: the code of
// its refusal, which the box names after "Error Code: ", or the start itself.
std::wstring documented(const Outcome& outcome)
{
    const std::wstring named = L"Error Code: ";
    const std::size_t at = outcome.text.rfind(named);
    return outcome.ends == Ends::started || at == std::wstring::npos ? L"start of the player"
                                                                     : outcome.text.substr(at + named.size());
}

// Makes the launcher's request for this game from this program's helper,
// started as the launcher is: what it starts is the reference for the
// launcher's start. Where the shell decides whether the player starts, its
// answer is the expectation in place of the table's, which is checked against
// it; elsewhere a refusal is a problem. On Windows, differs tells how the
// answer differs from the documented one, when it does.
Outcome reference_start(const Scenario& s, const Game& game, const Outcome& table, const std::wstring& difference,
                        const Host& host, const std::wstring& root, const std::wstring& kit, int number,
                        std::vector<std::wstring>& notes, std::vector<std::wstring>& problems, std::wstring& differs,
                        ScreenRecord& evidence, Reference& reference)
{
    const std::wstring name = hold_name(number, L"shell");
    const std::wstring record_path = root + L"\\reference-player-record.txt";
    const OwnedHandle hold(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
    set_environment(s, record_path, name);
    const ShellAnswer answer = measure_shell({game.player, L"\"" + game.movie + L"\"", game.folder},
                                             {kit + L"\\stand_in_player.exe", root + L"\\elsewhere", show_mode(s)}, root,
                                             hold.get());
    evidence = answer.evidence;
    notes.insert(notes.end(), answer.notes.begin(), answer.notes.end());
    if (!answer.held.empty()) {
        throw HeldByAnother{answer.held};
    }
    problems.insert(problems.end(), answer.problems.begin(), answer.problems.end());
    if (!answer.measured) {
        return table;
    }
    if (answer.started) {
        reference.started = read_player_record(record_path, reference.record);
        if (!reference.started) {
            problems.push_back(L"the player that the same request made here started wrote no record of its start");
            return table;
        }
        reference.undocumented = documented_differences(reference.record, game);
        for (const std::wstring& undocumented : reference.undocumented) {
            differs += (differs.empty() ? L"" : L"; ") + std::wstring(L"differs from what is documented in ") +
                       undocumented;
        }
    }
    if (answer.started && s.player == Player::launcher_copy) {
        // The copy's box names its own path as the shell handed it over,
        // letter case and all, as it did to the stand-in in its place.
        remove_entry(game.player);
        copy_file(kit + L"\\Tumblewick.exe", game.player);
        return {table.ends, self_start(reference.record.module_path), table.caption};
    }
    if (!s.shell_decides) {
        if (!answer.started) {
            problems.push_back(L"the same request made here was refused with code " + std::to_wstring(answer.code) +
                               L", so the launcher's start has nothing to be judged by");
        }
        return table;
    }
    const Outcome shell = answer.started ? Outcome{Ends::started, {}, {}}
                                         : Outcome{Ends::refused, start_failed(answer.code), launcher_caption};
    notes.push_back(answer.started ? L"the shell starts the player here"
                                   : L"the shell reports " + std::to_wstring(answer.code) + L" here");
    if (shell.ends != table.ends || shell.text != table.text) {
        if (host.wine && !difference.empty()) {
            problems.push_back(L"the known difference no longer holds for " + host.name + L": it expects " +
                               summary(table) + L", and here " + summary(shell));
        } else if (!host.wine) {
            differs += (differs.empty() ? L"" : L"; ") + std::wstring(L"differs from the documented ") +
                       documented(table) + L": here " +
                       (shell.ends == Ends::started ? L"the player starts" : L"the shell reports " + documented(shell));
        } else {
            notes.push_back(L"Windows documents " + summary(table) + L"; here " + summary(shell));
        }
    }
    return shell;
}

// Runs one scenario; returns what went wrong, nothing when it passed.
std::vector<std::wstring> run(const Scenario& s, const Game& game, const Outcome& expect, const Reference& reference,
                              const std::wstring& root, int number, const OwnBox& own_box,
                              std::vector<std::wstring>& notes, ScreenRecord& evidence)
{
    const std::wstring record = root + L"\\player-record.txt";
    const std::wstring name = hold_name(number, L"launcher");
    const OwnedHandle hold(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
    set_environment(s, record, name);
    std::wstring line = L"\"" + game.launcher + L"\"";
    if (s.minimised_with_arguments) {
        line += L" --windowed \"C:\\Other\\movie.swf\"";
    }
    const RunResult result = run_program({game.launcher,
                                              line,
                                              root + L"\\elsewhere",
                                              show_mode(s),
                                              hold.get(),
                                              expect.ends != Ends::opened,
                                              game.by_wine_loader,
                                              {missing_caption, launcher_caption},
                                              expect.ends == Ends::opened ? game.player : std::wstring()});
    SetEnvironmentVariableW(L"TW_GAMES", nullptr);
    if (result.evidence.taken) {
        evidence = result.evidence;
    }
    notes.insert(notes.end(), result.notes.begin(), result.notes.end());
    if (!result.held.empty()) {
        throw HeldByAnother{result.held};
    }

    std::vector<std::wstring> problems = result.problems;
    if (result.start_error != 0) {
        problems.push_back(L"CreateProcessW could not start the launcher: error " +
                           std::to_wstring(result.start_error));
        return problems;
    }
    for (const std::wstring& window : result.appeared) {
        problems.push_back(L"the run waited past its time; meanwhile appeared " + window);
    }
    // A launcher that this program ended has no exit code of its own.
    if (!result.ended) {
        problems.push_back(std::wstring(expect.ends == Ends::started ? L"the launcher did not end while the player ran"
                                                                     : L"the launcher did not end") +
                           L", and this program ended it");
    }
    const bool fails = expect.ends == Ends::box || expect.ends == Ends::refused;
    if (result.ended && result.exit_code != (fails ? 1u : 0u)) {
        problems.push_back(L"exit code: expected " + std::wstring(fails ? L"1" : L"0") + L", got " +
                           std::to_wstring(result.exit_code));
    }

    // The launcher's boxes, and its copy's, are told from the shell's by their captions.
    std::vector<SeenBox> ours;
    std::size_t shell_boxes = 0;
    bool shell_box_after = false;
    for (const SeenBox& seen : result.boxes) {
        if (seen.answer.empty()) {
            problems.push_back(L"the dialog " + shown(seen.box.caption) +
                               L" stayed, however it was answered, and the run was ended");
        }
        if (seen.own) {
            ours.push_back(seen);
            continue;
        }
        ++shell_boxes;
        shell_box_after = shell_box_after || !ours.empty();
        notes.push_back(L"a dialog that is not the launcher's: " + described(seen.box) +
                        (seen.answer.empty() ? L"" : L", " + seen.answer));
    }
    if (shell_boxes > 0 && expect.ends != Ends::refused) {
        problems.push_back(std::to_wstring(shell_boxes) + L" dialog(s) that are not the launcher's");
    }
    if (shell_box_after) {
        problems.push_back(L"the shell's own dialog came after the launcher's box");
    }
    const bool shows_box = expect.ends != Ends::started && expect.ends != Ends::opened;
    if (ours.size() != (shows_box ? 1u : 0u)) {
        problems.push_back(L"boxes shown: expected " + std::wstring(shows_box ? L"1" : L"none") + L", shown " +
                           std::to_wstring(ours.size()));
    }
    if (shows_box && !ours.empty()) {
        const std::vector<std::wstring> box =
            launcher_box_problems(ours.front().box, expect.text, expect.caption, own_box);
        problems.insert(problems.end(), box.begin(), box.end());
        if (ours.front().from_launcher != (expect.ends != Ends::copy_refuses)) {
            problems.push_back(expect.ends == Ends::copy_refuses ? L"the launcher showed the box, not its copy"
                                                                 : L"a program the launcher started showed the box");
        }
    }

    const bool starts = expect.ends == Ends::started || expect.ends == Ends::copy_refuses;
    if (starts) {
        if (result.children.size() != 1) {
            problems.push_back(L"programs started: expected one, started " + std::to_wstring(result.children.size()));
        } else {
            const Child& child = result.children.front();
            if (!child.running_when_launcher_ended) {
                problems.push_back(L"the launcher ended only after the program it started");
            }
            const std::uint32_t code = expect.ends == Ends::started ? 0 : 1;
            if (!child.ended || child.exit_code != code) {
                problems.push_back(
                    L"the started program's exit code: expected " + std::to_wstring(code) + L", got " +
                    (child.ended ? std::to_wstring(child.exit_code) : L"none: it ran on, and this program ended it"));
            }
        }
    } else if (expect.ends != Ends::opened && !result.children.empty()) {
        problems.push_back(L"the launcher started " + std::to_wstring(result.children.size()) + L" program(s)");
    }
    if (expect.ends == Ends::started) {
        check_player(game, record, reference, problems);
    }
    return problems;
}

// The forge's runners set GITHUB_ACTIONS for every step.
bool on_the_forge()
{
    return GetEnvironmentVariableW(L"GITHUB_ACTIONS", nullptr, 0) > 0;
}

// What the run has told so far, for its last lines.
struct Tally {
    int passed = 0;
    int failed = 0;
    int skipped = 0;
    int untried = 0;
    int saved = 0;                         // records of the screen kept in the failures folder
    std::vector<std::wstring> differences; // from what Windows documents, measured here
};

// What every scenario of the run shares.
struct RunPlace {
    Host host;
    std::wstring kit;      // the folder of the kit's files
    std::wstring scratch;  // where the games are laid out
    std::wstring failures; // where the records of failures go
    bool forge;
    OwnBox own_box; // how a box of this program's own shows here
};

// Keeps the record of a failure as name, and says where in notes.
void keep_evidence(const ScreenRecord& evidence, const std::wstring& name, const RunPlace& place, Tally& tally,
                   std::vector<std::wstring>& notes)
{
    const std::vector<std::wstring> unsaved = save_record(evidence, name);
    notes.insert(notes.end(), unsaved.begin(), unsaved.end());
    if (!evidence.picture.empty() || !evidence.windows.empty()) {
        notes.push_back(L"the screen and its windows at the failure: \"" + name + L" screen.bmp\" and \"" + name +
                        L" windows.txt\" in " + place.failures);
        ++tally.saved;
    }
}

// Tells a check of the program's own tools, which the scenarios rely on.
void tell_check(const wchar_t* name, const std::vector<std::wstring>& problems, std::vector<std::wstring> notes,
                const RunPlace& place, Tally& tally)
{
    if (!problems.empty()) {
        keep_evidence(screen_record(), L"check " + std::to_wstring(tally.passed + tally.failed + 1), place, tally,
                      notes);
    }
    forget_unsaved();
    say((problems.empty() ? L"PASS  " : L"FAIL  ") + std::wstring(name));
    for (const std::wstring& problem : problems) {
        say(L"      " + problem);
    }
    for (const std::wstring& note : notes) {
        say(L"      note: " + note);
    }
    ++(problems.empty() ? tally.passed : tally.failed);
}

// The first lines: what runs, on what, from where, and what Windows here is
// set to, for a failed run's log to explain itself.
void describe_run(const RunPlace& place, const std::wstring& log_note, const std::wstring& job_note)
{
    say(L"Tumblewick.exe scenarios on " + place.host.name + L", from " + place.kit);
    if (!log_note.empty()) {
        say(log_note);
    }
    if (!job_note.empty()) {
        say(job_note);
    }
    for (const std::wstring& line : environment_lines()) {
        say(line);
    }
    for (const std::wstring& line : launcher_identity(place.kit + L"\\Tumblewick.exe")) {
        say(line);
    }
    std::wstring marked;
    for (const wchar_t* file : {L"Tumblewick.exe", L"scenarios.exe", L"stand_in_player.exe"}) {
        if (carries_mark_of_the_web(place.kit + L"\\" + file)) {
            marked += std::wstring(marked.empty() ? L"" : L", ") + file;
        }
    }
    if (!marked.empty()) {
        say(L"These files carry the mark of the web, as files unpacked from a downloaded archive do: " + marked +
            L". Windows asks before it starts such a file. The scenarios lay out copies without the mark, but to run "
            L"the kit as it is meant to run: open the downloaded zip's Properties, tick Unblock (or press Unblock), "
            L"press OK, and unpack it again.");
    }
    if (place.host.wine) {
        bool checked = false;
        for (const int release : checked_wine) {
            checked = checked || release == place.host.wine_major;
        }
        say(checked ? L"Where Wine is known to differ from Windows, Wine's own result is expected."
                    : L"This Wine release has not been checked: where Wine is known to differ from Windows, the "
                      L"result of the nearest checked release is expected.");
    }
    if (place.forge) {
        say(L"On the forge's runner, whose image runs programs elevated without a prompt and has Developer Mode on, "
            L"every scenario can run, so a skipped scenario fails. The workflow's own settings, SmartScreen's "
            L"policy among them, are on the SmartScreen line above as found.");
    }
    for (const std::wstring& line : smart_app_control_lines()) {
        say(line);
    }
}

// Why no scenario can run, when none can: the kit's files, its folders, the
// label of OK and the error icon of a box of this program's own, and what
// earlier runs left. The scratch folder is made then.
std::wstring cannot_run(const RunPlace& place)
{
    if (const std::wstring why = kit_cannot_run(place.kit, place.scratch); !why.empty()) {
        return why;
    }
    try {
        for (const std::wstring& line : remove_earlier_runs()) {
            say(line);
        }
        // What the folder holds is of this run's failures only.
        remove_tree(place.failures);
    } catch (const LayoutFailed& failure) {
        return L"Could not remove what an earlier run left: " + failure.why;
    }
    keep_records_in(place.failures);
    if (place.own_box.ok_label.empty()) {
        return L"Could not tell how Windows labels OK and shows the error icon here: " + place.own_box.why;
    }
    say(L"Windows labels OK here " + shown(place.own_box.ok_label) + L" and gives it the ID " +
        std::to_wstring(place.own_box.ok_id) +
        L", as a box of this program's own with the error icon shows it: the launcher's boxes must show the same "
        L"label, ID and icon.");
    return {};
}

// The program's own checks, which run alone when named too.
constexpr wchar_t held_check[] = L"clean-up waits while a file is held open, then names it, its error and who holds it";
constexpr wchar_t record_check[] = L"the stand-in player's record gives back a command line with line ends exactly";

// The checks of the program's own tools that the command line chose, before
// the scenarios rely on them.
void check_own_tools(const RunPlace& place, Tally& tally, const std::vector<std::wstring>& given)
{
    if (chosen(given, held_check)) {
        std::vector<std::wstring> notes;
        std::vector<std::wstring> problems;
        try {
            problems = held_file_problems(place.scratch + L"\\held", own_path(), place.host, notes);
        } catch (const LayoutFailed& failure) {
            problems.push_back(failure.why);
        }
        tell_check(held_check, problems, notes, place, tally);
    }
    if (chosen(given, record_check)) {
        tell_check(record_check, record_round_trip_problems(place.kit + L"\\stand_in_player.exe", place.scratch), {},
                   place, tally);
    }
}

// Runs one scenario, from its layout to its clean-up, and tells its line.
void try_scenario(const Scenario& s, int number, const RunPlace& place, Tally& tally)
{
    const std::wstring root = place.scratch + L"\\" + std::to_wstring(number);
    std::wstring difference;
    const Expect& expect = expected(s, place.host, difference);
    std::vector<std::wstring> notes;
    std::vector<std::wstring> problems;
    std::wstring skip;
    std::wstring differs;
    std::wstring untried_step_why;
    DWORD refused = 0;
    // The screen where the run showed what went wrong, else as it is when
    // the scenario is found failing, before its clean-up.
    ScreenRecord evidence;
    Undo undo{root};
    try {
        const Game game = lay_out(s, root, place.kit, undo, notes);
        untried_step_why = game.untried;
        Outcome outcome = outcome_of(expect, game);
        Reference reference;
        if (s.shell_decides || outcome.ends == Ends::started || outcome.ends == Ends::copy_refuses) {
            outcome = reference_start(s, game, outcome, difference, place.host, root, place.kit, number, notes,
                                      problems, differs, evidence, reference);
        }
        if (problems.empty()) {
            problems = run(s, game, outcome, reference, root, number, place.own_box, notes, evidence);
        }
    } catch (const LayoutSkipped& skipping) {
        skip = skipping.why;
    } catch (const HeldByAnother& held) {
        skip = held.why;
    } catch (const LongPathRefused& long_path) {
        refused = long_path.code;
    } catch (const LayoutFailed& failure) {
        problems.push_back(L"could not lay out the game: " + failure.why);
    }
    if (!evidence.taken && (!problems.empty() || !skip.empty())) {
        evidence = screen_record();
    }
    const std::vector<std::wstring> left = clean_up(undo);
    problems.insert(problems.end(), left.begin(), left.end());
    if (!problems.empty() || (!skip.empty() && place.forge)) {
        keep_evidence(evidence.taken ? evidence : screen_record(), std::to_wstring(number), place, tally, notes);
    }
    forget_unsaved();
    if (refused != 0 && problems.empty()) {
        say(L"NOTE  " + std::wstring(s.name) + L": Windows here cannot start a program by a path this long (code " +
            std::to_wstring(refused) + L")");
        ++tally.untried;
        return;
    }
    if (!skip.empty()) {
        if (!place.forge && problems.empty()) {
            say(L"SKIP  " + std::wstring(s.name) + L": " + skip);
            for (const std::wstring& note : notes) {
                say(L"      note: " + note);
            }
            ++tally.skipped;
            return;
        }
        problems.insert(problems.begin(),
                        (place.forge ? L"skipped on the forge's runner, where nothing may be: " : L"skipped: ") + skip);
    }
    // A scenario whose deciding step could not run here passes nothing: a note.
    const bool note_only = problems.empty() && !untried_step_why.empty();
    say((note_only ? L"NOTE  " : problems.empty() ? L"PASS  " : L"FAIL  ") + std::wstring(s.name) +
        (note_only ? L": " + untried_step_why : L"") +
        (differs.empty() ? L"" : L" (the shell's answer " + differs + L")"));
    if (!differs.empty()) {
        tally.differences.push_back(std::wstring(s.name) + L": " + differs);
    }
    for (const std::wstring& problem : problems) {
        say(L"      " + problem);
    }
    if (s.note != nullptr) {
        notes.push_back(s.note);
    }
    if (!difference.empty()) {
        notes.push_back(L"known difference: " + difference);
    }
    for (const std::wstring& note : notes) {
        if (!note.empty()) {
            say(L"      note: " + note);
        }
    }
    ++(note_only ? tally.untried : problems.empty() ? tally.passed : tally.failed);
}

// The last lines, the summary last of them; returns the exit code.
int finish(const RunPlace& place, const Tally& tally, bool left_behind, const std::wstring& log_note,
           const std::wstring& log)
{
    for (const std::wstring& measured_here : tally.differences) {
        say(L"Where the shell's answer here differs from what Windows documents: " + measured_here);
    }
    const std::wstring log_broke = log_problem();
    if (!log_note.empty() || !log_broke.empty()) {
        say(log_note.empty() ? log_broke : log_note);
    } else {
        say(L"The log of this run: " + log);
    }
    if (tally.saved > 0) {
        say(L"A picture of the screen and a list of its windows at each failure: " + place.failures);
    }
    say_summary(std::to_wstring(tally.passed) + L" passed, " + std::to_wstring(tally.failed) + L" failed" +
                (tally.skipped > 0 ? L", " + std::to_wstring(tally.skipped) + L" skipped" : L"") +
                (tally.untried > 0 ? L", " + std::to_wstring(tally.untried) + L" could not be tried here" : L""));
    if (!place.forge) {
        keep_own_console_open();
    }
    const bool logged = log_note.empty() && log_broke.empty();
    return tally.failed == 0 && !left_behind && logged ? 0 : 1;
}

} // namespace

int main()
{
    // Started to hold a file, or to be started only.
    const std::vector<std::wstring> given = own_arguments();
    if (given.size() == 3 && given[0] == hold_argument) {
        return hold_file(given[1], given[2]);
    }
    // The program's own checks and the scenarios, each of which runs alone
    // when named on the command line; --list names them, one a line.
    const std::vector<Scenario> all = scenarios();
    std::vector<std::wstring> names{held_check, record_check};
    for (const Scenario& s : all) {
        names.push_back(s.name);
    }
    if (const std::optional<int> ended = listed_or_refused(given, names, L"scenario")) {
        return *ended;
    }
    // Before anything of this run touches the log or a drive letter.
    if (!only_run_here()) {
        say(L"Another run of scenarios.exe goes on in this session: let it finish (or close its window), then start "
            L"this one again.");
        return 1;
    }
    const std::wstring job_note = enter_job();
    see_screen_as_it_is();
    RunPlace place{this_host(), own_folder(), {}, {}, on_the_forge(), {}};
    // Beside the program, where a tester finds them and the forge's workflow
    // takes them from.
    const std::wstring log = place.kit + L"\\scenarios.log";
    place.failures = place.kit + L"\\scenarios-failures";
    const std::wstring log_note = open_log(log);
    describe_run(place, log_note, job_note);

    std::wstring stopped;
    try {
        place.scratch = scratch_folder();
        place.own_box = own_box_here();
        stopped = cannot_run(place);
    } catch (const LayoutFailed& failure) {
        stopped = L"Could not tell the folder for temporary files: " + failure.why;
    }
    Tally tally;
    if (!stopped.empty()) {
        say(stopped);
        ++tally.failed;
    } else {
        check_own_tools(place, tally, given);
        for (int number = 1; number <= static_cast<int>(all.size()); ++number) {
            const Scenario& s = all[number - 1];
            if (chosen(given, s.name)) {
                try_scenario(s, number, place, tally);
            }
        }
    }
    bool left_behind = false;
    try {
        if (!place.scratch.empty()) {
            remove_tree(place.scratch);
        }
    } catch (const LayoutFailed& failure) {
        say(L"could not clean up: " + failure.why);
        left_behind = true;
    }
    return finish(place, tally, left_behind, log_note, log);
}
