#pragma once

#include <cstdint>
#include <string>

enum class Answer { present, absent, failed };

// What a presence check found; error holds the system's code when it failed.
struct Presence {
    Answer answer;
    std::uint32_t error;
};

// Returns whether the system's not-found codes include code.
bool is_not_found(std::uint32_t code);

// Returns whether anything exists at path, links followed; folders count.
Presence check_presence(const std::wstring& path);
