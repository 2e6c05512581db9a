#include "presence.h"

#include "../platform/windows_calls.h"

namespace {

constexpr std::uint32_t error_sharing_violation = 32;
constexpr std::uint32_t file_attribute_reparse_point = 0x400;

Presence answer_for(const std::wstring& path, std::uint32_t error)
{
    if (is_not_found(error)) {
        return {Answer::absent, {}, {}, 0};
    }
    return {Answer::failed, L"exists", path, error};
}

} // namespace

bool is_not_found(std::uint32_t code)
{
    switch (code) {
    case 2:   // ERROR_FILE_NOT_FOUND
    case 3:   // ERROR_PATH_NOT_FOUND
    case 53:  // ERROR_BAD_NETPATH
    case 64:  // ERROR_NETNAME_DELETED
    case 123: // ERROR_INVALID_NAME
    case 161: // ERROR_BAD_PATHNAME
    case 267: // ERROR_DIRECTORY
        return true;
    default:
        return false;
    }
}

Presence check_presence(const std::wstring& path)
{
    windows::Attributes found = windows::file_attributes(path);
    // A file held open without sharing can refuse its attributes while its
    // folder still lists it.
    if (!found.ok && found.error == error_sharing_violation) {
        found = windows::listed_attributes(path);
    }
    if (!found.ok) {
        return answer_for(path, found.error);
    }
    if ((found.attributes & file_attribute_reparse_point) == 0) {
        return {Answer::present, {}, {}, 0};
    }
    // A link counts only when what it leads to is there.
    const windows::Result target = windows::followed_link_info(path);
    if (!target.ok) {
        return answer_for(path, target.error);
    }
    return {Answer::present, {}, {}, 0};
}
