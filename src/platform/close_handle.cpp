#include "windows_calls.h"

#include <windows.h>

namespace windows {

void close_handle(void* handle)
{
    CloseHandle(handle);
}

} // namespace windows
