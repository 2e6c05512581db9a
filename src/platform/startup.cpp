// The process entry point, in place of the C runtime's start-up code.

#include "command_line.h"
#include "entry.h"

static_assert(sizeof(STARTUPINFOW) == 104, "the 64-bit layout GetStartupInfoW fills");

// Ends through ExitProcess rather than returning: a return would leave the
// process alive for as long as any thread the shell started is still running.
extern "C" [[noreturn]] void launcher_start()
{
    STARTUPINFOW startup;
    GetStartupInfoW(&startup);
    const int show_mode = (startup.dwFlags & STARTF_USESHOWWINDOW) != 0 ? startup.wShowWindow : SW_SHOWDEFAULT;
    ExitProcess(
        static_cast<UINT>(wWinMain(GetModuleHandleW(nullptr), nullptr, command_tail(GetCommandLineW()), show_mode)));
}
