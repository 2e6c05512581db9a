#pragma once

// The GUI entry function that the start-up code calls. On Windows its types
// come from <windows.h>; the native unit tests get stand-ins of the same shape.
#ifdef _WIN32
#include <windows.h>
#else
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using PWSTR = wchar_t*;
#define WINAPI
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR command_line, int show_mode);
#endif
