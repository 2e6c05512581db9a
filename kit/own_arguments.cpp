#include "own_arguments.h"

#include <windows.h>

#include <shellapi.h> // after <windows.h>, which it builds on

#include "owners.h"

std::vector<std::wstring> own_arguments()
{
    int count = 0;
    const OwnedLocal given(CommandLineToArgvW(GetCommandLineW(), &count));
    const auto* words = static_cast<wchar_t* const*>(given.get());
    std::vector<std::wstring> all;
    for (int i = 1; words != nullptr && i < count; ++i) {
        all.push_back(words[i]);
    }
    return all;
}
