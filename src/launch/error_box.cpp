#include "error_box.h"

#include "../platform/windows_calls.h"
#include "../platform/windows_values.h"

void show_error(const std::wstring& text, const wchar_t* caption)
{
    windows::message_box(text.c_str(), caption, windows::mb_iconerror);
}
