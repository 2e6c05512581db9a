#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Path rules for the game folder and the two files in it. Pure text rules on
// UTF-16 paths: nothing is normalised, resolved or looked up on disk.
//
// Path forms, by their root name (both separators count alike):
//   C:...            drive: the letter and the colon
//   \\server\share   network name: up to, not including, the next separator
//   \\?\ \\.\ \??\   device prefix: the three characters before the separator;
//                    what follows (a drive, UNC\server) belongs to the rest
//   anything else    no root name
// The root name and the separators right after it are never removed, so only a
// bare root keeps a trailing separator.

// Returns the folder of path: path less its last element and the separators
// before it, or path unchanged when it holds nothing past its root.
std::wstring_view parent_folder(std::wstring_view path);

// Returns the last element of path: what parent_folder leaves off, less the
// separators before it; empty when path holds nothing past its root.
std::wstring_view file_name(std::wstring_view path);

// Returns folder and name joined by one backslash, with none added when folder
// is empty, a bare drive such as "C:", or already ends in a separator.
std::wstring join_path(std::wstring_view folder, std::wstring_view name);

// The most characters a path may have for a program that is not long-path
// aware: MAX_PATH less its null. Windows refuses longer ones.
inline constexpr std::size_t longest_path = 259;
