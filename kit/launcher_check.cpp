#include "launcher_check.h"

#include <windows.h>

#include "owners.h"

bool counts_as_absent(std::uint32_t code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_NETNAME_DELETED:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
        return true;
    default:
        return false;
    }
}

CheckAnswer check_here(const std::wstring& path)
{
    CheckAnswer answer{};
    WIN32_FILE_ATTRIBUTE_DATA data;
    // Poisoned, so that a failure that sets no code shows as such.
    SetLastError(0xdeadbeef);
    DWORD attributes = 0;
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        attributes = data.dwFileAttributes;
    } else {
        answer.attributes_code = GetLastError();
        if (answer.attributes_code != ERROR_SHARING_VIOLATION) {
            answer.code = answer.attributes_code;
            return answer;
        }
        // The launcher then reads the attributes from the folder's listing,
        // and so does this check: what that gives is what the launcher gets.
        WIN32_FIND_DATAW listed;
        SetLastError(0xdeadbeef);
        const OwnedSearch search(FindFirstFileW(path.c_str(), &listed));
        if (!search) {
            answer.code = GetLastError();
            return answer;
        }
        attributes = listed.dwFileAttributes;
    }
    answer.reparse_point = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!answer.reparse_point) {
        return answer;
    }
    // Without FILE_FLAG_OPEN_REPARSE_POINT the open follows the link.
    SetLastError(0xdeadbeef);
    const OwnedFile target(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!target) {
        answer.open_code = GetLastError();
    } else {
        FILE_BASIC_INFO info;
        SetLastError(0xdeadbeef);
        if (!GetFileInformationByHandleEx(target.get(), FileBasicInfo, &info, sizeof info)) {
            answer.open_code = GetLastError();
        }
    }
    answer.code = answer.open_code;
    return answer;
}
