#pragma once

// The arguments a program of the kit was started with.

#include <string>
#include <vector>

// The arguments this program was started with, as CommandLineToArgvW splits
// its command line, its own name left out.
std::vector<std::wstring> own_arguments();
