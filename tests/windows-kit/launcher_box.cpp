#include "launcher_box.h"

namespace {

// "2 "OK" (a push button)", for a failure to show what was there.
std::wstring listed(const std::vector<ScreenButton>& buttons)
{
    std::wstring list;
    for (const ScreenButton& button : buttons) {
        list += (list.empty() ? L"" : L"; ") + std::wstring(L"ID ") + std::to_wstring(button.id) + L" " +
                shown(button.label) + (button.push ? L" (a push button)" : L" (not a push button)");
    }
    return list.empty() ? L"none" : list;
}

} // namespace

std::vector<std::wstring> launcher_box_problems(const ScreenBox& box, const std::wstring& text,
                                                const std::wstring& caption)
{
    std::vector<std::wstring> problems;
    if (box.caption != caption) {
        problems.push_back(L"the box's caption: expected " + shown(caption) + L", shown " + shown(box.caption));
    }
    if (box.texts != std::vector<std::wstring>{text}) {
        std::wstring texts;
        for (const std::wstring& part : box.texts) {
            texts += (texts.empty() ? L"" : L" and ") + shown(part);
        }
        problems.push_back(L"the box's text: expected " + shown(text) + L", shown " +
                           (texts.empty() ? L"none" : texts));
    }
    if (box.icon != L"error") {
        problems.push_back(L"the box's icon: expected the error icon, shown " + box.icon + L" (judged " +
                           box.icon_judged + L")");
    }
    // Esc closes an MB_OK box too, and MessageBoxW then returns IDOK. To that
    // end Windows may give its lone OK the ID IDCANCEL, where Wine gives IDOK.
    const bool lone_ok = box.buttons.size() == 1 && box.buttons.front().push && box.buttons.front().label == L"OK" &&
                         (box.buttons.front().id == IDOK || box.buttons.front().id == IDCANCEL);
    if (!lone_ok) {
        problems.push_back(L"the box's buttons: expected one push button \"OK\" with the ID 1 (IDOK) or 2 (IDCANCEL), "
                           L"shown " +
                           listed(box.buttons));
    }
    if (box.has_owner) {
        problems.push_back(L"the box has an owner window");
    }
    return problems;
}
