// Shows one dialog as Windows draws it where Wine draws it otherwise, or a
// plain window of another class that the shell may show as well, for the
// scenario program's reading and answering to be tried on under Wine; or,
// with "held" or "declined", waits, held by another program's window; or, with
// "waits", waits for a program it started. The argument names the dialog;
// exits 0 once it is closed, 2 for an unknown name. Without an argument,
// FIXTURE_PART names the part, so that this program can stand in the
// launcher's place.

#include <windows.h>

#include <commctrl.h> // after <windows.h>, which they build on
#include <shellapi.h>

#include <cwchar>
#include <string>
#include <vector>

#include "bounds.h"
#include "owners.h"

namespace {

constexpr UINT tdm_click_button = WM_USER + 102;
constexpr int text_id = 100;
constexpr int icon_id = 101;

enum class Kind {
    ok_as_cancel,           // a box whose only button, OK, has the ID IDCANCEL, as Windows may give an MB_OK box
    ok_as_ok,               // the same with the ID IDOK, as Wine gives it
    no_text,                // a task dialog as Windows draws it: its content one control with no static text or button
    close_only,             // the same, which only its Close button ends, as a strict callback of the shell's may
    close_only_task_dialog, // a task dialog made by TaskDialogIndirect whose only button, Close, alone ends it
    yes_no,                 // a dialog with Yes and No that Esc does not end; Yes ends it with exit code 1
    ignores_first,          // a dialog that ignores the first command it gets
    esc_only,               // a dialog with no button that ignores its close box: only Esc ends it
    close_box_only,         // a dialog whose button and Esc do nothing: only its close box ends it
    stays,                  // a dialog that nothing closes
    plain,                  // a plain top-level window, no dialog, without buttons: WM_CLOSE ends it
    plain_close_box_only,   // the same, which only its close box (SC_CLOSE) ends
    plain_stays,            // the same, which nothing closes
};

// Each kind's caption, in the order of the kinds.
const wchar_t* const captions[] = {L"Launcher Error",
                                   L"Launcher Error",
                                   L"A task dialog",
                                   L"A task dialog with only Close",
                                   L"A task dialog made by TaskDialogIndirect",
                                   L"A question",
                                   L"A stubborn dialog",
                                   L"A dialog without buttons",
                                   L"A dialog that only its close box ends",
                                   L"A dialog that stays",
                                   L"A plain window",
                                   L"A plain window that only its close box ends",
                                   L"A plain window that stays"};

struct Shown {
    Kind kind;
    int commands = 0;
    int exit_code = 0;
};

// A template with no controls: they are made when the dialog starts.
std::vector<WORD> dialog_template(const std::wstring& caption)
{
    std::vector<WORD> words(sizeof(DLGTEMPLATE) / sizeof(WORD), 0);
    auto* header = reinterpret_cast<DLGTEMPLATE*>(words.data());
    header->style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
    header->cx = 220;
    header->cy = 90;
    words.push_back(0); // no menu
    words.push_back(0); // the dialog class
    words.insert(words.end(), caption.begin(), caption.end());
    words.push_back(0);
    words.push_back(8); // the font's size in points, and its name
    const std::wstring font = L"MS Shell Dlg";
    words.insert(words.end(), font.begin(), font.end());
    words.push_back(0);
    return words;
}

struct Place {
    int x;
    int y;
    int w;
    int h;
};

HWND control(HWND dialog, const wchar_t* kind, const wchar_t* text, DWORD style, int id, Place at)
{
    return CreateWindowExW(0, kind, text, WS_CHILD | WS_VISIBLE | style, at.x, at.y, at.w, at.h, dialog,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
}

void lay_out(HWND dialog, Kind kind)
{
    if (kind == Kind::no_text || kind == Kind::close_only) {
        control(dialog, L"DirectUIHWND", L"", 0, 0, {0, 0, 330, 140});
        return;
    }
    const HWND icon = control(dialog, L"Static", L"", SS_ICON, icon_id, {20, 20, 32, 32});
    SendMessageW(icon, STM_SETICON, reinterpret_cast<WPARAM>(LoadIconW(nullptr, IDI_ERROR)), 0);
    control(dialog, L"Static", L"A box drawn as Windows draws it", SS_LEFT, text_id, {80, 30, 240, 20});
    if (kind == Kind::yes_no) {
        SetFocus(control(dialog, L"Button", L"&Yes", BS_DEFPUSHBUTTON | WS_TABSTOP, IDYES, {160, 100, 75, 25}));
        control(dialog, L"Button", L"&No", BS_PUSHBUTTON | WS_TABSTOP, IDNO, {240, 100, 75, 25});
        return;
    }
    if (kind == Kind::esc_only) {
        return;
    }
    const int ok = kind == Kind::ok_as_cancel ? IDCANCEL : IDOK;
    SetFocus(control(dialog, L"Button", L"OK", BS_DEFPUSHBUTTON | WS_TABSTOP, ok, {240, 100, 75, 25}));
}

// The callback of the task dialog whose only button is Close: it ends the
// dialog for that button alone and refuses every other ID it is handed.
HRESULT CALLBACK close_only_callback(HWND, UINT notification, WPARAM id, LPARAM, LONG_PTR)
{
    return notification == TDN_BUTTON_CLICKED && id != IDCLOSE ? S_FALSE : S_OK;
}

// Windows has TaskDialogIndirect only in version 6 of the common controls,
// which a program asks for in its manifest; this fixture runs only under
// Wine, whose common controls have it in every version.
int show_close_only_task_dialog()
{
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.dwCommonButtons = TDCBF_CLOSE_BUTTON;
    config.pszWindowTitle = captions[static_cast<int>(Kind::close_only_task_dialog)];
    config.pszMainInstruction = L"This program cannot run here";
    config.pfCallback = close_only_callback;
    int pressed = 0;
    const HRESULT shown = TaskDialogIndirect(&config, &pressed, nullptr, nullptr);
    return SUCCEEDED(shown) && pressed == IDCLOSE ? 0 : 1;
}

INT_PTR CALLBACK dialog_procedure(HWND dialog, UINT message, WPARAM w, LPARAM l)
{
    auto* shown = reinterpret_cast<Shown*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
    case WM_INITDIALOG:
        SetWindowLongPtrW(dialog, DWLP_USER, l);
        lay_out(dialog, reinterpret_cast<Shown*>(l)->kind);
        return FALSE;
    case WM_COMMAND:
        if (shown->kind == Kind::stays || shown->kind == Kind::no_text || shown->kind == Kind::close_only ||
            (shown->kind == Kind::yes_no && LOWORD(w) != IDYES && LOWORD(w) != IDNO) ||
            (shown->kind == Kind::ignores_first && ++shown->commands == 1) || shown->kind == Kind::close_box_only ||
            (shown->kind == Kind::esc_only && LOWORD(w) != IDCANCEL)) {
            return TRUE;
        }
        shown->exit_code = shown->kind == Kind::yes_no && LOWORD(w) == IDYES ? 1 : 0;
        DestroyWindow(dialog);
        return TRUE;
    case tdm_click_button:
        if ((shown->kind == Kind::no_text && w == IDCANCEL) || (shown->kind == Kind::close_only && w == IDCLOSE)) {
            DestroyWindow(dialog);
        }
        return TRUE;
    case WM_CLOSE:
        if (shown->kind == Kind::close_box_only) {
            DestroyWindow(dialog);
            return TRUE;
        }
        // The dialog's own default turns it into the cancel command, which
        // the kinds that ignore commands ignore.
        return shown->kind == Kind::stays || shown->kind == Kind::no_text || shown->kind == Kind::close_only ||
               shown->kind == Kind::esc_only;
    case WM_DESTROY:
        PostQuitMessage(shown->exit_code);
        return TRUE;
    default:
        return FALSE;
    }
}

// A plain window's class, which is no dialog's: the shell may draw a refusal
// or a warning as any window.
constexpr wchar_t plain_class[] = L"FixturePlainWindow";

LRESULT CALLBACK plain_procedure(HWND window, UINT message, WPARAM w, LPARAM l)
{
    const auto kind = static_cast<Kind>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_CLOSE:
        // What DefWindowProcW does with it: destroys the window.
        if (kind == Kind::plain) {
            DestroyWindow(window);
        }
        return 0;
    case WM_SYSCOMMAND:
        if ((w & 0xFFF0) == SC_CLOSE) {
            if (kind == Kind::plain_close_box_only) {
                DestroyWindow(window);
            }
            return 0;
        }
        return DefWindowProcW(window, message, w, l);
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, w, l);
    }
}

// Shows the plain window, with a text and no button, until it is destroyed.
int show_plain_window(Kind kind)
{
    WNDCLASSW plain{};
    plain.lpfnWndProc = plain_procedure;
    plain.hInstance = GetModuleHandleW(nullptr);
    plain.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    plain.lpszClassName = plain_class;
    RegisterClassW(&plain);
    const HWND window = CreateWindowExW(0, plain_class, captions[static_cast<int>(kind)], WS_OVERLAPPEDWINDOW, 200,
                                        200, 360, 140, nullptr, nullptr, plain.hInstance, nullptr);
    SetWindowLongPtrW(window, GWLP_USERDATA, static_cast<LONG_PTR>(kind));
    CreateWindowExW(0, L"Static", L"This program cannot run here", WS_CHILD | WS_VISIBLE | SS_LEFT, 20, 20, 300, 20,
                    window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(text_id)), plain.hInstance, nullptr);
    ShowWindow(window, SW_SHOWNORMAL);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return static_cast<int>(message.wParam);
}

bool kind_named(const std::wstring& name, Kind& kind)
{
    const struct {
        const wchar_t* name;
        Kind kind;
    } kinds[] = {{L"ok-as-cancel", Kind::ok_as_cancel},
                 {L"ok-as-ok", Kind::ok_as_ok},
                 {L"no-text", Kind::no_text},
                 {L"close-only", Kind::close_only},
                 {L"close-only-task-dialog", Kind::close_only_task_dialog},
                 {L"yes-no", Kind::yes_no},
                 {L"ignores-first", Kind::ignores_first},
                 {L"esc-only", Kind::esc_only},
                 {L"close-box-only", Kind::close_box_only},
                 {L"stays", Kind::stays},
                 {L"plain", Kind::plain},
                 {L"plain-close-box-only", Kind::plain_close_box_only},
                 {L"plain-stays", Kind::plain_stays}};
    for (const auto& known : kinds) {
        if (name == known.name) {
            kind = known.kind;
            return true;
        }
    }
    return false;
}

// "held": a program held by another program's window, as a launcher is whose
// request a prompt of another program holds. It has that window shown by a
// process that is none of its children, through one that ends at once, and
// waits without end. The window stays until the held program has ended.
// "declined": the same, but the window is shown by a copy of this program
// that stands as SmartScreen in the system folder, and the program ends once
// that window is closed, as a request ends once its prompt is declined.
constexpr wchar_t other_caption[] = L"Another program's window";

// How long the other program's window, and the program it holds, wait at
// most: as long as the run's guard, which ends the run that they hold.
constexpr DWORD other_milliseconds = bounds::run_guard;

std::wstring own_path()
{
    // GetModuleFileNameW tells a cut path by filling the whole buffer: only a
    // length below the buffer's is the whole path.
    for (std::wstring path(MAX_PATH, L'\0');; path.resize(path.size() * 2)) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
    }
}

std::wstring smartscreen_path()
{
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    return std::wstring(system, length) + L"\\smartscreen.exe";
}

// Set once the other program's window of the held program with this ID has closed.
std::wstring closed_event(const std::wstring& held)
{
    return L"Local\\tumblewick-fixture-closed-" + held;
}

// The process started, or none when it could not be.
OwnedHandle started(const std::wstring& program, const std::wstring& arguments)
{
    std::wstring line = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION made{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &made)) {
        return OwnedHandle{};
    }
    const OwnedHandle thread{made.hThread};
    return OwnedHandle{made.hProcess};
}

bool start(const std::wstring& program, const std::wstring& arguments)
{
    return static_cast<bool>(started(program, arguments));
}

int show_other_window(const std::wstring& held)
{
    const OwnedHandle held_process{
        OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::wcstoul(held.c_str(), nullptr, 10)))};
    if (!held_process) {
        return 3;
    }
    const HANDLE process = held_process.get();
    WNDCLASSW kind{};
    kind.lpfnWndProc = DefWindowProcW;
    kind.hInstance = GetModuleHandleW(nullptr);
    kind.lpszClassName = L"FixtureOtherWindow";
    RegisterClassW(&kind);
    const HWND window = CreateWindowExW(0, kind.lpszClassName, other_caption, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100,
                                        100, 300, 120, nullptr, nullptr, kind.hInstance, nullptr);
    for (const ULONGLONG deadline = GetTickCount64() + other_milliseconds;
         IsWindow(window) && GetTickCount64() < deadline;) {
        if (MsgWaitForMultipleObjects(1, &process, FALSE, 100, QS_ALLINPUT) == WAIT_OBJECT_0) {
            break;
        }
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&message);
        }
    }
    if (!IsWindow(window)) {
        const OwnedHandle closed{OpenEventW(EVENT_MODIFY_STATE, FALSE, closed_event(held).c_str())};
        if (closed) {
            SetEvent(closed.get());
        }
    }
    DestroyWindow(window);
    return 0;
}

// The part named by the argument; started with none, as the scenario program
// starts a launcher, the one that FIXTURE_PART names, so that this program
// can stand in the launcher's place.
std::wstring part_named(int count, wchar_t** arguments)
{
    if (count >= 2) {
        return arguments[1];
    }
    wchar_t part[32];
    const DWORD length = GetEnvironmentVariableW(L"FIXTURE_PART", part, 32);
    return length > 0 && length < 32 ? std::wstring(part, length) : std::wstring();
}

// Runs the parts of "held" and "declined", and of "waits": a launcher that
// waits for the program it started, which runs on. Returns false when the
// arguments name none of them.
bool held_part(int count, wchar_t** arguments, int& exit_code)
{
    const std::wstring part = part_named(count, arguments);
    if (count <= 2 && part == L"waits") {
        const OwnedHandle child = started(own_path(), L"runs-on");
        exit_code = child ? 0 : 3;
        if (child) {
            WaitForSingleObject(child.get(), other_milliseconds);
        }
        return true;
    }
    if (count == 2 && part == L"runs-on") {
        Sleep(other_milliseconds);
        exit_code = 0;
        return true;
    }
    if (count <= 2 && (part == L"held" || part == L"declined")) {
        const std::wstring id = std::to_wstring(GetCurrentProcessId());
        const OwnedHandle closed{CreateEventW(nullptr, TRUE, FALSE, closed_event(id).c_str())};
        exit_code = closed && start(own_path(), L"between " + id + L" " + part) ? 0 : 3;
        if (exit_code == 0) {
            WaitForSingleObject(closed.get(), part == L"held" ? INFINITE : other_milliseconds);
        }
        return true;
    }
    if (count == 4 && part == L"between") {
        const std::wstring shower = std::wstring(arguments[3]) == L"declined" ? smartscreen_path() : own_path();
        exit_code = start(shower, std::wstring(L"window ") + arguments[2]) ? 0 : 3;
        return true;
    }
    if (count == 3 && part == L"window") {
        exit_code = show_other_window(arguments[2]);
        return true;
    }
    return false;
}

} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    Shown shown{};
    int exit_code = 0;
    const bool held = held_part(count, arguments, exit_code);
    const bool known = !held && count <= 2 && kind_named(part_named(count, arguments), shown.kind);
    LocalFree(arguments);
    if (held) {
        return exit_code;
    }
    if (!known) {
        return 2;
    }
    if (shown.kind == Kind::close_only_task_dialog) {
        return show_close_only_task_dialog();
    }
    if (shown.kind == Kind::plain || shown.kind == Kind::plain_close_box_only || shown.kind == Kind::plain_stays) {
        return show_plain_window(shown.kind);
    }
    WNDCLASSW content{};
    content.lpfnWndProc = DefWindowProcW;
    content.hInstance = GetModuleHandleW(nullptr);
    content.lpszClassName = L"DirectUIHWND";
    RegisterClassW(&content);

    const wchar_t* caption = captions[static_cast<int>(shown.kind)];
    std::vector<WORD> words = dialog_template(caption);
    const HWND dialog = CreateDialogIndirectParamW(nullptr, reinterpret_cast<DLGTEMPLATE*>(words.data()), nullptr,
                                                   dialog_procedure, reinterpret_cast<LPARAM>(&shown));
    ShowWindow(dialog, SW_SHOWNORMAL);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (!IsDialogMessageW(dialog, &message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    return static_cast<int>(message.wParam);
}
