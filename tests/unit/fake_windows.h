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

constexpr std::uint32_t normal = windows::file_attribute_normal;
constexpr std::uint32_t directory = windows::file_attribute_directory;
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
