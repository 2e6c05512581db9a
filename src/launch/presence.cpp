#include "presence.h"

#include "../platform/windows_calls.h"
#include "../platform/windows_values.h"

namespace {

Presence answer_for(std::uint32_t error)
{
    if (is_not_found(error)) {
        return {Answer::absent, 0};
    }
    return {Answer::failed, error};
}

} // namespace

bool is_not_found(std::uint32_t code)
{
    switch (code) {
    case windows::error_file_not_found:
    case windows::error_path_not_found:
    case windows::error_bad_netpath:
    case windows::error_netname_deleted:
    case windows::error_invalid_name:
    case windows::error_bad_pathname:
    case windows::error_directory:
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
    if (!found.ok && found.error == windows::error_sharing_violation) {
        found = windows::listed_attributes(path);
    }
    if (!found.ok) {
        return answer_for(found.error);
    }
    if ((found.attributes & windows::file_attribute_reparse_point) == 0) {
        return {Answer::present, 0};
    }
    // A link counts only when what it leads to is there.
    const windows::Result target = windows::link_target_exists(path);
    if (!target.ok) {
        return answer_for(target.error);
    }
    return {Answer::present, 0};
}
