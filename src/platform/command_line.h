#pragma once

// Returns the part of a command line after the program name and the blanks
// that follow it, as the C runtime hands it to wWinMain: the program name ends
// at the first blank outside double quotes.
wchar_t* command_tail(wchar_t* line);
