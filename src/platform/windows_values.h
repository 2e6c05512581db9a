#pragma once

#include <cstdint>

// The Windows flags, modes and codes that the rules pass or test, named once so
// that the rules and the unit tests' fake need no <windows.h>.
// windows_values_match.cpp checks each against the system headers.
namespace windows {

inline constexpr std::uint32_t mb_iconerror = 0x10;

inline constexpr std::uint32_t see_mask_nocloseprocess = 0x40;
inline constexpr int sw_shownormal = 1;

inline constexpr std::uint32_t file_attribute_reparse_point = 0x400;

inline constexpr std::uint32_t error_sharing_violation = 32;
inline constexpr std::uint32_t error_insufficient_buffer = 122;

// The codes that say an object or its path is not there or cannot be named.
inline constexpr std::uint32_t error_file_not_found = 2;
inline constexpr std::uint32_t error_path_not_found = 3;
inline constexpr std::uint32_t error_bad_netpath = 53;
inline constexpr std::uint32_t error_netname_deleted = 64;
inline constexpr std::uint32_t error_invalid_name = 123;
inline constexpr std::uint32_t error_bad_pathname = 161;
inline constexpr std::uint32_t error_directory = 267;

} // namespace windows
