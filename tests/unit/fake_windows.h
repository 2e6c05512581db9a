#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "../../src/platform/windows_calls.h"
#include "../../src/platform/windows_values.h"

// A recording stand-in for the Windows calls, linked in place of src/platform.
// Tests script what each call answers and read back every call in order.
namespace fake {

// FILE_ATTRIBUTE_NORMAL and FILE_ATTRIBUTE_DIRECTORY, which only the tests' answers carry.
constexpr std::uint32_t normal = 0x80;
constexpr std::uint32_t directory = 0x10;
constexpr std::uint32_t reparse_point = windows::file_attribute_reparse_point;

// An attribute query that finds attributes, and one that fails with error.
inline windows::Attributes has(std::uint32_t attributes)
{
    return {true, attributes, 0};
}

inline windows::Attributes fails(std::uint32_t error)
{
    return {false, 0, error};
}

struct Script {
    windows::OwnPath own_path{true, L"C:\\Games\\Tumblewick\\Tumblewick.exe", 0};
    // By path; a path not listed answers ERROR_FILE_NOT_FOUND, like an empty folder.
    std::map<std::wstring, windows::Attributes> attributes;
    std::map<std::wstring, windows::Attributes> listing;
    std::map<std::wstring, windows::Result> link_targets;
    windows::Started start{true, nullptr, 0};
};

// Sets what the calls answer and forgets the calls made so far.
void reset(const Script& script);

// Every call since reset, one line each, with its arguments.
const std::vector<std::wstring>& calls();

} // namespace fake
