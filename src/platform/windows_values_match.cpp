// Holds no code: it fails the build if a value named in windows_values.h
// differs from the system headers' own.

#include "windows_values.h"

#include <windows.h>

#include <shellapi.h> // after <windows.h>, which it builds on

static_assert(windows::mb_iconerror == MB_ICONERROR);
static_assert(windows::see_mask_nocloseprocess == SEE_MASK_NOCLOSEPROCESS);
static_assert(windows::sw_shownormal == SW_SHOWNORMAL);
static_assert(windows::file_attribute_reparse_point == FILE_ATTRIBUTE_REPARSE_POINT);
static_assert(windows::error_sharing_violation == ERROR_SHARING_VIOLATION);
static_assert(windows::error_insufficient_buffer == ERROR_INSUFFICIENT_BUFFER);
static_assert(windows::error_file_not_found == ERROR_FILE_NOT_FOUND);
static_assert(windows::error_path_not_found == ERROR_PATH_NOT_FOUND);
static_assert(windows::error_bad_netpath == ERROR_BAD_NETPATH);
static_assert(windows::error_netname_deleted == ERROR_NETNAME_DELETED);
static_assert(windows::error_invalid_name == ERROR_INVALID_NAME);
static_assert(windows::error_bad_pathname == ERROR_BAD_PATHNAME);
static_assert(windows::error_directory == ERROR_DIRECTORY);
