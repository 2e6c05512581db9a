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

// Returns the text for a file check that failed for a reason other than
// absence: the operation, the tested path and the system error code.
std::wstring check_failure_text(std::wstring_view operation, std::wstring_view path, std::uint32_t code);

// Returns the text for a launcher that cannot tell its own path.
std::wstring own_folder_failure_text(std::uint32_t code);

// Returns movie_path between two double quotes, nothing escaped.
std::wstring quoted_argument(std::wstring_view movie_path);
