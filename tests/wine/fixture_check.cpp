// Tries the scenario program's reading and answering of dialogs on the
// fixture dialogs (fixture_dialogs.exe, beside this program), each drawn as
// Windows draws it where Wine draws it otherwise. Each fixture shows one way
// in which a reader that knows only Wine's dialogs goes wrong on Windows.
//
// Runs every fixture, or those named as its arguments (--list names them).
// Prints a line for each, then "N passed, N failed"; exits 0 only when none
// failed.

#include <windows.h>

#include <shellapi.h> // after <windows.h>, which it builds on

#include <algorithm>
#include <string>
#include <vector>

#include "bounds.h"
#include "launcher_box.h"
#include "named_parts.h"
#include "own_arguments.h"
#include "program_run.h"
#include "report.h"

namespace {

constexpr wchar_t own_caption[] = L"Launcher Error";
constexpr wchar_t fixture_text[] = L"A box drawn as Windows draws it";

struct Fixture {
    const wchar_t* kind;
    bool own;       // read as one of the launcher's boxes, and checked as one
    int ok_id;      // of one read as the launcher's box, the ID its lone OK has
    bool closes;    // false: it stays, and that is told by its caption
    ULONGLONG most; // milliseconds from when it was first seen to when it was gone, or found staying
    const wchar_t* why;
};

// The kit's first answer comes within about a second of a window's being
// seen; this bound leaves that a machine several times slower than a busy one.
constexpr ULONGLONG first_answer_most = 8000;

// From seen to gone: the ways out that a fixture ignores, each waited out
// (bounds::one_way_out, and its thread's two round trips), then the one it
// takes, each much slower on a loaded machine; or, for one that stays, every
// way twice and bounds::window_going after them.
constexpr ULONGLONG closes_most = 20000;
constexpr ULONGLONG stays_most = bounds::window_going + 30000;

// clang-format off
const Fixture fixtures[] = {
    {L"ok-as-cancel", true, IDCANCEL, true, closes_most,
     L"its lone OK has the ID IDCANCEL (2): judged right only when the own box's OK has that ID too"},
    {L"ok-as-ok", true, IDOK, true, closes_most,
     L"its lone OK has the ID IDOK (1): judged right only when the own box's OK has that ID too"},
    {L"no-text", false, 0, true, closes_most, L"a task dialog has no static text to wait for"},
    {L"close-only", false, 0, true, closes_most,
     L"a task dialog as Windows draws it, which only TDM_CLICK_BUTTON with IDCLOSE ends"},
    {L"close-only-task-dialog", false, 0, true, closes_most,
     L"a task dialog whose only button is Close, and whose callback refuses every other ID"},
    {L"yes-no", false, 0, true, closes_most, L"of Yes and No, only No is pressed, though Esc does not end it"},
    {L"ignores-first", false, 0, true, closes_most, L"it closes only on the second answer"},
    {L"esc-only", false, 0, true, closes_most, L"it has no button and ignores its close box: only Esc ends it"},
    {L"close-box-only", false, 0, true, closes_most, L"its button and Esc do nothing: only its close box ends it"},
    {L"stays", false, 0, false, stays_most, L"nothing closes it: the run ends within seconds, naming it"},
    {L"plain", false, 0, true, closes_most, L"a plain window of another class than a dialog's, with no button"},
    {L"plain-close-box-only", false, 0, true, closes_most,
     L"a plain window that ignores WM_CLOSE: only its close box (SC_CLOSE) ends it"},
    {L"plain-stays", false, 0, false, stays_most,
     L"a plain window that nothing closes: the run ends within seconds, naming it with its child windows"},
};
// clang-format on

std::wstring own_folder()
{
    // GetModuleFileNameW tells a cut path by filling the whole buffer: only a
    // length below the buffer's is the whole path.
    for (std::wstring path(MAX_PATH, L'\0');; path.resize(path.size() * 2)) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            path.resize(length);
            return path.substr(0, path.find_last_of(L'\\'));
        }
    }
}

// The class of the fixture's window: the dialog class, or the plain window's.
std::wstring class_of_fixture(const Fixture& fixture)
{
    return std::wstring(fixture.kind).rfind(L"plain", 0) == 0 ? L"FixturePlainWindow" : L"#32770";
}

std::vector<std::wstring> tried(const Fixture& fixture, const std::wstring& program, const OwnBox& own_box,
                                std::vector<std::wstring>& notes)
{
    const RunResult run = run_program({program,
                                           L"\"" + program + L"\" " + fixture.kind,
                                           own_folder(),
                                           SW_SHOWNORMAL,
                                           nullptr,
                                           true,
                                           false,
                                           {own_caption}});
    notes = run.notes;
    std::vector<std::wstring> problems;
    if (run.start_error != 0) {
        return {L"CreateProcessW could not start the fixture: error " + std::to_wstring(run.start_error)};
    }
    if (run.boxes.size() != 1) {
        return {L"windows seen: expected one, seen " + std::to_wstring(run.boxes.size())};
    }
    const SeenBox& seen = run.boxes.front();
    if (seen.own != fixture.own) {
        problems.push_back(seen.own ? L"read as the launcher's box" : L"not read as the launcher's box");
    }
    if (fixture.own) {
        const std::vector<std::wstring> box = launcher_box_problems(seen.box, fixture_text, own_caption, own_box);
        if (fixture.ok_id == own_box.ok_id) {
            problems.insert(problems.end(), box.begin(), box.end());
        } else {
            notes.push_back(L"the own box's OK has the ID " + std::to_wstring(own_box.ok_id) +
                            L" here, so this box must fail on its button");
            // The check can fail: on the button alone, naming both IDs.
            const std::wstring expected = L"with the ID " + std::to_wstring(own_box.ok_id) + L",";
            const std::wstring held = L"ID " + std::to_wstring(fixture.ok_id) + L" ";
            if (box.size() != 1 || box.front().find(expected) == std::wstring::npos ||
                box.front().find(held) == std::wstring::npos) {
                std::wstring judged;
                for (const std::wstring& problem : box) {
                    judged += (judged.empty() ? L"" : L"; ") + problem;
                }
                problems.push_back(L"a box whose OK has the ID " + std::to_wstring(fixture.ok_id) +
                                   L", not the own box's " + std::to_wstring(own_box.ok_id) +
                                   L", must fail on its button alone, naming both IDs; judged: " +
                                   (judged.empty() ? L"right" : judged));
            }
        }
    }
    if (!seen.answer.empty() != fixture.closes || run.stuck == fixture.closes) {
        problems.push_back(fixture.closes ? L"it stayed" : L"it was reported closed: " + seen.answer);
    }
    if (!fixture.closes && seen.box.caption.empty()) {
        problems.push_back(L"the window that stayed is not named by its caption");
    }
    // Every window but the launcher's own boxes is named when first seen, with its class and child windows.
    const std::wstring named = L"(class " + class_of_fixture(fixture) + L")";
    if (!fixture.own && std::none_of(notes.begin(), notes.end(), [&](const std::wstring& note) {
            return note.find(named) != std::wstring::npos && note.find(L"holding: [class ") != std::wstring::npos;
        })) {
        problems.push_back(L"no note names it " + named + L" with its child windows");
    }
    if (fixture.closes && (!run.ended || run.exit_code != 0)) {
        problems.push_back(run.ended ? L"the fixture ended with exit code " + std::to_wstring(run.exit_code) +
                                           L", not 0: the button pressed runs, allows or confirms something"
                                     : L"the fixture did not end by itself, and this program ended it");
    }
    if (seen.answered_after > first_answer_most) {
        problems.push_back(L"its first answer came " + std::to_wstring(seen.answered_after) +
                           L" ms after it was first seen, more than " + std::to_wstring(first_answer_most));
    }
    if (seen.gone_after > fixture.most) {
        problems.push_back(L"from first seen to " + std::wstring(fixture.closes ? L"gone" : L"found staying") + L" took " +
                           std::to_wstring(seen.gone_after) + L" ms, more than " + std::to_wstring(fixture.most));
    }
    return problems;
}

// A program held by another program's window, which is no dialog of its own
// or of its children's: the run ends within seconds, naming that window.
std::vector<std::wstring> held_by_another(const std::wstring& program)
{
    // Past the time that another program's window may stand while the program
    // has not ended, with room for the three processes of the fixture to start
    // on a loaded machine, and far below the run's guard, which it is told from.
    constexpr ULONGLONG most = bounds::held_by_another + 50000;
    const ULONGLONG started = GetTickCount64();
    const RunResult run = run_program(
        {program, L"\"" + program + L"\" held", own_folder(), SW_SHOWNORMAL, nullptr, true, false, {own_caption}});
    const ULONGLONG took = GetTickCount64() - started;
    if (run.start_error != 0) {
        return {L"CreateProcessW could not start the fixture: error " + std::to_wstring(run.start_error)};
    }
    std::vector<std::wstring> problems;
    for (const wchar_t* part :
         {L"\"Another program's window\"", L"(class FixtureOtherWindow)", L"fixture_dialogs.exe"}) {
        if (run.held.find(part) == std::wstring::npos) {
            problems.push_back(std::wstring(L"the run does not name ") + part + L" as what held it: " +
                               (run.held.empty() ? L"nothing held it" : run.held));
        }
    }
    if (run.ended) {
        problems.push_back(L"the held fixture ended by itself");
    }
    if (took > most) {
        problems.push_back(L"the held run took " + std::to_wstring(took) + L" ms, more than " + std::to_wstring(most));
    }
    return problems;
}

// A program that waits for the program it started, as a launcher that waits
// for its player: the run ends within seconds of the start, saying so.
std::vector<std::wstring> waits_for_its_child(const std::wstring& program)
{
    // Past the time a program may run on after it started another, with room
    // for the two processes of the fixture to start on a loaded machine, and
    // far below the run's guard, which it is told from.
    constexpr ULONGLONG most = bounds::launcher_after_start + 50000;
    const ULONGLONG began = GetTickCount64();
    const RunResult run = run_program(
        {program, L"\"" + program + L"\" waits", own_folder(), SW_SHOWNORMAL, nullptr, true, false, {own_caption}});
    const ULONGLONG took = GetTickCount64() - began;
    if (run.start_error != 0) {
        return {L"CreateProcessW could not start the fixture: error " + std::to_wstring(run.start_error)};
    }
    std::vector<std::wstring> problems;
    const std::wstring says = L"it waits for what it started, and this program ended it";
    if (std::none_of(run.problems.begin(), run.problems.end(),
                     [&](const std::wstring& problem) { return problem.find(says) != std::wstring::npos; })) {
        problems.push_back(L"no problem of the run says: " + says);
    }
    if (run.ended || run.children.size() != 1) {
        problems.push_back(run.ended ? L"the waiting fixture ended by itself"
                                     : L"programs started: expected one, seen " + std::to_wstring(run.children.size()));
    }
    if (took > most) {
        problems.push_back(L"the waiting run took " + std::to_wstring(took) + L" ms, more than " +
                           std::to_wstring(most));
    }
    return problems;
}

// How long a copy of the fixtures, standing as SmartScreen, may take to end
// once its window has closed, before it can be removed.
constexpr ULONGLONG removal_milliseconds = 10000;

// The window of a program that stands as SmartScreen in the system folder
// (Wine has none of its own) is declined by closing it, and the run goes on.
std::vector<std::wstring> smartscreen_declined(const std::wstring& program)
{
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring smartscreen = std::wstring(system, length) + L"\\smartscreen.exe";
    // Over any copy that a run ended midway left behind.
    SetLastError(0xDEADBEEF);
    if (!CopyFileW(program.c_str(), smartscreen.c_str(), FALSE)) {
        const DWORD error = GetLastError();
        return {L"could not copy the fixtures to " + smartscreen + L": error " + std::to_wstring(error)};
    }
    const RunResult run = run_program(
        {program, L"\"" + program + L"\" declined", own_folder(), SW_SHOWNORMAL, nullptr, true, false, {own_caption}});
    std::vector<std::wstring> problems;
    const std::wstring declined = L"SmartScreen's prompt \"Another program's window\" (class FixtureOtherWindow) of " +
                                  smartscreen + L" appeared, and was declined by closing it";
    if (std::none_of(run.notes.begin(), run.notes.end(),
                     [&](const std::wstring& note) { return lstrcmpiW(note.c_str(), declined.c_str()) == 0; })) {
        problems.push_back(L"no note says: " + declined);
    }
    if (!run.held.empty() || !run.ended || run.exit_code != 0) {
        problems.push_back(L"the run did not go on to its end once the prompt was declined: " +
                           (run.held.empty() ? L"exit code " + std::to_wstring(run.exit_code) : run.held));
    }
    for (const ULONGLONG deadline = GetTickCount64() + removal_milliseconds;
         SetLastError(0xDEADBEEF), !DeleteFileW(smartscreen.c_str()); Sleep(50)) {
        if (GetTickCount64() > deadline) {
            const DWORD error = GetLastError();
            problems.push_back(L"could not remove " + smartscreen + L": error " + std::to_wstring(error));
            break;
        }
    }
    return problems;
}

// A box's icon judged by the icon it holds, the way every box is judged on
// Windows. Wine lets only the process that holds an icon draw it, so the box
// is one of this program's own; the warning shows that the judgement can fail.
INT_PTR CALLBACK no_messages(HWND, UINT, WPARAM, LPARAM)
{
    return FALSE;
}

std::vector<std::wstring> judged_by_handle(const wchar_t* resource, const std::wstring& expected)
{
    // A dialog with no controls, no menu, the dialog class and no title.
    struct {
        DLGTEMPLATE header;
        WORD menu;
        WORD window_class;
        WORD title;
    } empty{{WS_POPUP | WS_CAPTION | WS_VISIBLE, 0, 0, 0, 0, 200, 100}, 0, 0, 0};
    SetLastError(0xDEADBEEF);
    const HWND box = CreateDialogIndirectParamW(GetModuleHandleW(nullptr), &empty.header, nullptr, no_messages, 0);
    if (box == nullptr) {
        const DWORD error = GetLastError();
        return {L"CreateDialogIndirectParamW could not make the box: error " + std::to_wstring(error)};
    }
    const HWND icon = CreateWindowExW(0, L"Static", L"", WS_CHILD | WS_VISIBLE | SS_ICON, 20, 20, 32, 32, box, nullptr,
                                      GetModuleHandleW(nullptr), nullptr);
    SendMessageW(icon, STM_SETICON, reinterpret_cast<WPARAM>(LoadIconW(nullptr, resource)), 0);
    const ScreenBox seen = read_box(box, false);
    DestroyWindow(box);
    if (seen.icon != expected || seen.icon_judged != L"by the icon it holds") {
        return {L"expected the " + expected + L" icon, judged by the icon it holds; shown " + seen.icon + L", judged " +
                seen.icon_judged};
    }
    return {};
}

} // namespace

int main()
{
    // Each fixture runs alone when named on the command line; --list names
    // them, one a line.
    const struct {
        std::vector<std::wstring> (*check)(const std::wstring&);
        const wchar_t* name;
        const wchar_t* what;
    } others[] = {
        {held_by_another, L"held", L"another program's window holds the run, which ends within seconds, naming it"},
        {smartscreen_declined, L"declined", L"SmartScreen's prompt is declined by closing it, and the run goes on"},
        {waits_for_its_child, L"waits", L"a program that waits for the one it started fails within seconds, not at "
                                        L"the guard"},
    };
    const struct {
        const wchar_t* resource;
        const wchar_t* name;
    } held[] = {{IDI_ERROR, L"error"}, {IDI_WARNING, L"warning"}};
    std::vector<std::wstring> names;
    for (const Fixture& fixture : fixtures) {
        names.push_back(fixture.kind);
    }
    for (const auto& other : others) {
        names.push_back(other.name);
    }
    for (const auto& icon : held) {
        names.push_back(std::wstring(icon.name) + L" icon");
    }
    const std::vector<std::wstring> given = own_arguments();
    if (const std::optional<int> ended = listed_or_refused(given, names, L"fixture")) {
        return *ended;
    }
    see_screen_as_it_is();
    const std::wstring program = own_folder() + L"\\fixture_dialogs.exe";
    const OwnBox own_box = own_box_here();
    if (own_box.ok_label.empty()) {
        say(L"Could not tell how OK is labelled here: " + own_box.why);
        return 1;
    }
    int passed = 0;
    int failed = 0;
    for (const Fixture& fixture : fixtures) {
        if (!chosen(given, fixture.kind)) {
            continue;
        }
        std::vector<std::wstring> notes;
        const std::vector<std::wstring> problems = tried(fixture, program, own_box, notes);
        say((problems.empty() ? L"PASS  " : L"FAIL  ") + std::wstring(fixture.kind) + L": " + fixture.why);
        for (const std::wstring& problem : problems) {
            say(L"      " + problem);
        }
        for (const std::wstring& note : notes) {
            say(L"      note: " + note);
        }
        ++(problems.empty() ? passed : failed);
    }
    for (const auto& other : others) {
        if (!chosen(given, other.name)) {
            continue;
        }
        const std::vector<std::wstring> problems = other.check(program);
        say((problems.empty() ? L"PASS  " : L"FAIL  ") + std::wstring(other.name) + L": " + other.what);
        for (const std::wstring& problem : problems) {
            say(L"      " + problem);
        }
        ++(problems.empty() ? passed : failed);
    }
    for (const auto& icon : held) {
        if (!chosen(given, std::wstring(icon.name) + L" icon")) {
            continue;
        }
        const std::vector<std::wstring> problems = judged_by_handle(icon.resource, icon.name);
        say((problems.empty() ? L"PASS  " : L"FAIL  ") + std::wstring(L"the ") + icon.name +
            L" icon, judged by the icon the box holds");
        for (const std::wstring& problem : problems) {
            say(L"      " + problem);
        }
        ++(problems.empty() ? passed : failed);
    }
    say(std::to_wstring(passed) + L" passed, " + std::to_wstring(failed) + L" failed");
    return failed == 0 ? 0 : 1;
}
