#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class Answer { present, absent, failed };

// What a presence check found. A failed check names its operation, the tested
// path (a view of the caller's string) and the system error code.
struct Presence {
    Answer answer;
    std::wstring_view operation;
    std::wstring_view path;
    std::uint32_t error;
};

// Returns whether the system's not-found codes include code.
bool is_not_found(std::uint32_t code);

// Returns whether anything exists at path, links followed; folders count.
Presence check_presence(const std::wstring& path);
