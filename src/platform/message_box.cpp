#include "windows_calls.h"

#include <windows.h>

namespace windows {

void message_box(const wchar_t* text, const wchar_t* caption, std::uint32_t style)
{
    MessageBoxW(nullptr, text, caption, style);
}

} // namespace windows
