#pragma once

#include <cstdint>
#include <string>

// The Windows calls the launcher makes, in plain types so that the rules above
// them build anywhere. Each wrapper makes its call and, when it fails, reads
// GetLastError before any other call. The unit tests link a recording fake in
// place of these.
namespace windows {

// GetModuleFileNameW for the running executable. found is false when the call
// failed or the path did not fit; error then holds the system's code.
struct OwnPath {
    bool found;
    std::wstring path;
    std::uint32_t error;
};
OwnPath own_path();

struct Attributes {
    bool ok;
    std::uint32_t attributes;
    std::uint32_t error;
};

// GetFileAttributesExW with GetFileExInfoStandard.
Attributes file_attributes(const std::wstring& path);

// FindFirstFileW on path, the search closed again at once.
Attributes listed_attributes(const std::wstring& path);

struct Result {
    bool ok;
    std::uint32_t error;
};

// Opens path with read-attributes access only, following any link, and reads
// the target's FILE_BASIC_INFO; the handle is closed before returning.
Result followed_link_info(const std::wstring& path);

// The fields of a SHELLEXECUTEINFOW that the launcher sets; the wrapper clears
// every other one. The strings stay owned by the caller.
struct StartRequest {
    std::uint32_t mask;
    const wchar_t* verb;
    const wchar_t* file;
    const wchar_t* parameters;
    const wchar_t* directory;
    int show;
};

struct Started {
    bool ok;
    void* process;
    std::uint32_t error;
};

// ShellExecuteExW with the request; process is the handle it handed back, if any.
Started shell_execute(const StartRequest& request);

void close_handle(void* handle);

// MessageBoxW with no owner window; its answer is of no use to the launcher.
void message_box(const wchar_t* text, const wchar_t* caption, std::uint32_t style);

} // namespace windows
