#pragma once

// What Windows answers here to the calls by which the launcher checks a path,
// made by this program on the same path: what the launcher's box must then
// show is measured in the same run, never written down as a constant.

#include <cstdint>
#include <string>

// The launcher's rule, its own decision: only these codes count as absence.
bool counts_as_absent(std::uint32_t code);

struct CheckAnswer {
    std::uint32_t attributes_code; // GetFileAttributesExW's code, 0 when it read the attributes
    // They were read, by GetFileAttributesExW or after its sharing violation
    // from the folder's listing (FindFirstFileW), and they mark a link.
    bool reparse_point;
    // When they mark a link: the code of opening it as the launcher's check
    // does, following the link and asking what it leads to; 0 when it opened.
    std::uint32_t open_code;
    // The code the launcher's check gets in all: the first that failed, 0
    // when none did. A sharing violation is not one: the launcher then reads
    // the folder's listing instead, whose code counts where it fails.
    std::uint32_t code;
};

CheckAnswer check_here(const std::wstring& path);
