#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The Windows calls the launcher makes, in plain types so that the rules above
// them build anywhere. Each wrapper makes its call and, when it fails, reads
// GetLastError before any other call. The unit tests link a recording fake in
// place of these.
namespace windows {

// GetModuleFileNameW for the running executable. ok is false when the call
// failed or the path did not fit; error then holds the system's code, and path
// nothing after a failure, or the path's first 259 characters when it was cut.
struct OwnPath {
    bool ok;
    std::wstring path;
    std::uint32_t error;
};
OwnPath own_path();

// CompareStringOrdinal ignoring letter case, as the file system matches names.
bool same_name(std::wstring_view a, std::wstring_view b);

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

// Whether a link at path leads to something: opens path with read-attributes
// access only, following the link, and reads the target's FILE_BASIC_INFO. The
// handle is closed before returning.
Result link_target_exists(const std::wstring& path);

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

// CloseHandle, for a handle that a wrapper handed out.
void close_handle(void* handle);

// MessageBoxW with no owner window; its answer is of no use to the launcher.
void message_box(const wchar_t* text, const wchar_t* caption, std::uint32_t style);

} // namespace windows
