#include "windows_calls.h"

#include <windows.h>

namespace windows {

bool same_name(std::wstring_view a, std::wstring_view b)
{
    // Ordinal with case ignored is how NTFS and FAT match file names: no
    // locale, no normalisation.
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

} // namespace windows
