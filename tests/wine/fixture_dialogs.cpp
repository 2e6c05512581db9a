// Shows one dialog as Windows draws it where Wine draws it otherwise, for the
// scenario program's reading and answering to be tried on under Wine. The
// argument names the dialog; exits 0 once it is closed, 2 for an unknown name.

#include <windows.h>

#include <shellapi.h> // after <windows.h>, which it builds on

#include <string>
#include <vector>

namespace {

constexpr UINT tdm_click_button = WM_USER + 102;
constexpr int text_id = 100;
constexpr int icon_id = 101;

enum class Kind {
    ok_as_cancel,  // a box whose only button, OK, has the ID IDCANCEL, as Windows gives an MB_OK box
    icon_at_150,   // a box whose icon is stretched to 150%, as the screen shows a program that knows no scale
    no_text,       // a task dialog: its content one control with no static text or button
    ignores_first, // a dialog that ignores the first command it gets
    stays,         // a dialog that nothing closes
};

struct Shown {
    Kind kind;
    int commands = 0;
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

// Paints the 32-pixel error icon stretched to the control's 48 pixels, each
// pixel mixed from its neighbours, as the screen shows the box of a program
// that knows no display scale at 150%.
LRESULT CALLBACK stretched_icon(HWND window, UINT message, WPARAM w, LPARAM l)
{
    if (message != WM_PAINT) {
        return DefWindowProcW(window, message, w, l);
    }
    PAINTSTRUCT paint;
    const HDC screen = BeginPaint(window, &paint);
    const HDC memory = CreateCompatibleDC(screen);
    const HBITMAP bitmap = CreateCompatibleBitmap(screen, 32, 32);
    const HGDIOBJ before = SelectObject(memory, bitmap);
    const RECT small{0, 0, 32, 32};
    FillRect(memory, &small, GetSysColorBrush(COLOR_BTNFACE));
    const auto icon =
        static_cast<HICON>(CopyImage(LoadIconW(nullptr, IDI_ERROR), IMAGE_ICON, 32, 32, LR_COPYFROMRESOURCE));
    DrawIconEx(memory, 0, 0, icon, 32, 32, 0, nullptr, DI_NORMAL);
    DestroyIcon(icon);
    SetStretchBltMode(screen, HALFTONE);
    SetBrushOrgEx(screen, 0, 0, nullptr);
    StretchBlt(screen, 0, 0, 48, 48, memory, 0, 0, 32, 32, SRCCOPY);
    SelectObject(memory, before);
    DeleteObject(bitmap);
    DeleteDC(memory);
    EndPaint(window, &paint);
    return 0;
}

void lay_out(HWND dialog, Kind kind)
{
    if (kind == Kind::no_text) {
        control(dialog, L"DirectUIHWND", L"", 0, 0, {0, 0, 330, 140});
        return;
    }
    if (kind == Kind::icon_at_150) {
        const HWND icon = control(dialog, L"Static", L"", SS_ICON | SS_REALSIZECONTROL, icon_id, {20, 20, 48, 48});
        SetWindowLongPtrW(icon, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(stretched_icon));
    } else {
        const HWND icon = control(dialog, L"Static", L"", SS_ICON, icon_id, {20, 20, 32, 32});
        SendMessageW(icon, STM_SETICON, reinterpret_cast<WPARAM>(LoadIconW(nullptr, IDI_ERROR)), 0);
    }
    control(dialog, L"Static", L"A box drawn as Windows draws it", SS_LEFT, text_id, {80, 30, 240, 20});
    const int ok = kind == Kind::ok_as_cancel ? IDCANCEL : IDOK;
    SetFocus(control(dialog, L"Button", L"OK", BS_DEFPUSHBUTTON | WS_TABSTOP, ok, {240, 100, 75, 25}));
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
        if (shown->kind == Kind::stays || shown->kind == Kind::no_text ||
            (shown->kind == Kind::ignores_first && ++shown->commands == 1)) {
            return TRUE;
        }
        DestroyWindow(dialog);
        return TRUE;
    case tdm_click_button:
        if (shown->kind == Kind::no_text && w == IDCANCEL) {
            DestroyWindow(dialog);
        }
        return TRUE;
    case WM_CLOSE:
        // The dialog's own default turns it into the cancel command, which
        // the kinds that ignore commands ignore.
        return shown->kind == Kind::stays || shown->kind == Kind::no_text;
    case WM_DESTROY:
        PostQuitMessage(0);
        return TRUE;
    default:
        return FALSE;
    }
}

bool kind_named(const std::wstring& name, Kind& kind)
{
    const struct {
        const wchar_t* name;
        Kind kind;
    } kinds[] = {{L"ok-as-cancel", Kind::ok_as_cancel},
                 {L"icon-at-150", Kind::icon_at_150},
                 {L"no-text", Kind::no_text},
                 {L"ignores-first", Kind::ignores_first},
                 {L"stays", Kind::stays}};
    for (const auto& known : kinds) {
        if (name == known.name) {
            kind = known.kind;
            return true;
        }
    }
    return false;
}

} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    Shown shown{};
    const bool known = count == 2 && kind_named(arguments[1], shown.kind);
    LocalFree(arguments);
    if (!known) {
        return 2;
    }
    WNDCLASSW content{};
    content.lpfnWndProc = DefWindowProcW;
    content.hInstance = GetModuleHandleW(nullptr);
    content.lpszClassName = L"DirectUIHWND";
    RegisterClassW(&content);

    const wchar_t* const captions[] = {L"Launcher Error", L"Launcher Error", L"A task dialog", L"A stubborn dialog",
                                       L"A dialog that stays"};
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
    return 0;
}
