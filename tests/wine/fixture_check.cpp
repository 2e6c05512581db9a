// Tries the scenario program's reading and answering of dialogs on the
// fixture dialogs (fixture_dialogs.exe, beside this program), each drawn as
// Windows draws it where Wine draws it otherwise. Each fixture shows one way
// in which a reader that knows only Wine's dialogs goes wrong on Windows.
//
// Prints a line for each fixture, then "N passed, N failed"; exits 0 only
// when none failed.

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "launcher_box.h"
#include "program_run.h"
#include "report.h"

namespace {

constexpr wchar_t own_caption[] = L"Launcher Error";
constexpr wchar_t fixture_text[] = L"A box drawn as Windows draws it";

struct Fixture {
    const wchar_t* kind;
    bool own;       // read as one of the launcher's boxes, and checked as one
    bool closes;    // false: it stays, and that is told by its caption
    ULONGLONG most; // milliseconds that reading and answering it may take
    const wchar_t* why;
};

// clang-format off
const Fixture fixtures[] = {
    {L"ok-as-cancel", true, true, 30000, L"its lone OK has the ID IDCANCEL, as on Windows"},
    {L"no-text", false, true, 10000, L"a task dialog has no static text to wait for"},
    {L"close-only", false, true, 10000,
     L"a task dialog as Windows draws it, which only TDM_CLICK_BUTTON with IDCLOSE ends"},
    {L"close-only-task-dialog", false, true, 10000,
     L"a task dialog whose only button is Close, and whose callback refuses every other ID"},
    {L"yes-no", false, true, 10000, L"of Yes and No, only No is pressed, though Esc does not end it"},
    {L"ignores-first", false, true, 10000, L"it closes only on the second answer"},
    {L"esc-only", false, true, 10000, L"it has no button and ignores its close box: only Esc ends it"},
    {L"close-box-only", false, true, 10000, L"its button and Esc do nothing: only its close box ends it"},
    {L"stays", false, false, 30000, L"nothing closes it: the run ends within seconds, naming it"},
};
// clang-format on

std::wstring own_folder()
{
    wchar_t path[4096];
    const DWORD length = GetModuleFileNameW(nullptr, path, 4096);
    const std::wstring own(path, length);
    return own.substr(0, own.find_last_of(L'\\'));
}

std::vector<std::wstring> tried(const Fixture& fixture, const std::wstring& program, const OwnBox& own_box)
{
    const ULONGLONG started = GetTickCount64();
    const RunResult run = run_program({program,
                                           L"\"" + program + L"\" " + fixture.kind,
                                           own_folder(),
                                           SW_SHOWNORMAL,
                                           nullptr,
                                           true,
                                           false,
                                           {own_caption}});
    const ULONGLONG took = GetTickCount64() - started;
    std::vector<std::wstring> problems;
    if (run.start_error != 0) {
        return {L"CreateProcessW could not start the fixture: error " + std::to_wstring(run.start_error)};
    }
    if (run.boxes.size() != 1) {
        return {L"dialogs seen: expected one, seen " + std::to_wstring(run.boxes.size())};
    }
    const SeenBox& seen = run.boxes.front();
    if (seen.own != fixture.own) {
        problems.push_back(seen.own ? L"read as the launcher's box" : L"not read as the launcher's box");
    }
    if (fixture.own) {
        const std::vector<std::wstring> box = launcher_box_problems(seen.box, fixture_text, own_caption, own_box);
        problems.insert(problems.end(), box.begin(), box.end());
    }
    if (!seen.answer.empty() != fixture.closes || run.stuck == fixture.closes) {
        problems.push_back(fixture.closes ? L"it stayed" : L"it was reported closed: " + seen.answer);
    }
    if (!fixture.closes && seen.box.caption.empty()) {
        problems.push_back(L"the dialog that stayed is not named by its caption");
    }
    if (fixture.closes && (!run.ended || run.exit_code != 0)) {
        problems.push_back(run.ended ? L"the fixture ended with exit code " + std::to_wstring(run.exit_code) +
                                           L", not 0: the button pressed runs, allows or confirms something"
                                     : L"the fixture did not end by itself, and this program ended it");
    }
    if (took > fixture.most) {
        problems.push_back(L"reading and answering took " + std::to_wstring(took) + L" ms, more than " +
                           std::to_wstring(fixture.most));
    }
    return problems;
}

// A program held by another program's window, which is no dialog of its own
// or of its children's: the run ends within seconds, naming that window.
std::vector<std::wstring> held_by_another(const std::wstring& program)
{
    // Past the time that another program's window may stand while the program has not ended.
    constexpr ULONGLONG most = 20000;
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
    for (const ULONGLONG deadline = GetTickCount64() + removal_milliseconds; !DeleteFileW(smartscreen.c_str());
         Sleep(50)) {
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
    const HWND box = CreateDialogIndirectParamW(GetModuleHandleW(nullptr), &empty.header, nullptr, no_messages, 0);
    if (box == nullptr) {
        return {L"CreateDialogIndirectParamW could not make the box: error " + std::to_wstring(GetLastError())};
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
        const std::vector<std::wstring> problems = tried(fixture, program, own_box);
        say((problems.empty() ? L"PASS  " : L"FAIL  ") + std::wstring(fixture.kind) + L": " + fixture.why);
        for (const std::wstring& problem : problems) {
            say(L"      " + problem);
        }
        ++(problems.empty() ? passed : failed);
    }
    const struct {
        std::vector<std::wstring> (*check)(const std::wstring&);
        const wchar_t* what;
    } others[] = {
        {held_by_another, L"held: another program's window holds the run, which ends within seconds, naming it"},
        {smartscreen_declined, L"declined: SmartScreen's prompt is declined by closing it, and the run goes on"},
    };
    for (const auto& other : others) {
        const std::vector<std::wstring> problems = other.check(program);
        say((problems.empty() ? L"PASS  " : L"FAIL  ") + std::wstring(other.what));
        for (const std::wstring& problem : problems) {
            say(L"      " + problem);
        }
        ++(problems.empty() ? passed : failed);
    }
    const struct {
        const wchar_t* resource;
        const wchar_t* name;
    } held[] = {{IDI_ERROR, L"error"}, {IDI_WARNING, L"warning"}};
    for (const auto& icon : held) {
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
