#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The texts of the launcher's error boxes and of the player's argument. Line
// breaks are single line feeds, as the box shows them.

inline constexpr wchar_t missing_files_caption[] = L"Tumblewick Launcher Error";
inline constexpr wchar_t launcher_error_caption[] = L"Launcher Error";

// Returns the missing-files text naming folder exactly as given.
std::wstring missing_files_text(std::wstring_view folder);

// Returns the start-failure text ending in code as unsigned decimal.
std::wstring start_failure_text(std::uint32_t code);

// Returns the text for a check for the file at path that failed for a reason
// other than absence, with the system error code.
std::wstring check_failure_text(std::wstring_view path, std::uint32_t code);

// Returns the text for a launcher that cannot tell its own path.
std::wstring own_folder_failure_text(std::uint32_t code);

// Returns the text for an own path that did not fit the system's buffer:
// the part that fitted, less any half of a character at its end, and code.
std::wstring own_path_too_long_text(std::wstring_view cut_path, std::uint32_t code);

// Returns the text for a file's path too long to be checked, with the path whole.
std::wstring path_too_long_text(std::wstring_view path);

// Returns the text for a launcher that is itself named like the player.
std::wstring self_start_text(std::wstring_view own_path);

// Returns movie_path between two double quotes, nothing escaped.
std::wstring quoted_argument(std::wstring_view movie_path);
