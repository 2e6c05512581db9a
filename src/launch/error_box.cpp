#include "error_box.h"

#include "../platform/windows_calls.h"

namespace {

constexpr std::uint32_t mb_iconerror = 0x10;

} // namespace

void show_error(const std::wstring& text, const wchar_t* caption)
{
    windows::message_box(text.c_str(), caption, mb_iconerror);
}
