#pragma once

// The top-level windows on the screen, and how a record names them.

#include <windows.h>

#include <string>
#include <vector>

// The top-level windows that are shown: visible and not cloaked. Windows 10
// and 11 keep windows of their own (the text input host, the Start menu)
// visible but cloaked by the window manager, where nobody sees them.
std::vector<HWND> windows_on_screen();

// The path of the program that shows the window, or "process N" when it
// cannot be read.
std::wstring program_of(HWND window);

std::wstring class_of(HWND window);

// "caption" (class C) of program, for the record of another program's window.
std::wstring named(HWND window);

// Its child windows, each "class C, ID N, style 0xS, text "T"", those of a
// child after it, one level further in: for a window that went wrong to be
// told from what it holds.
std::vector<std::wstring> child_tree(HWND window);

// named(), then the child tree on the same line, for a note.
std::wstring named_with_children(HWND window);
