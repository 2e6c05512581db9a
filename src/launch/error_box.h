#pragma once

#include <string>

// Shows one modal error box with the error icon and an OK button, no owner.
void show_error(const std::wstring& text, const wchar_t* caption);
