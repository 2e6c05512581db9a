#include "command_line.h"

namespace {

// The C runtime counts every control character as a blank here, not only space and tab.
bool is_blank(wchar_t c)
{
    return c != L'\0' && c <= L' ';
}

} // namespace

wchar_t* command_tail(wchar_t* line)
{
    bool quoted = false;
    while (*line != L'\0' && (quoted || !is_blank(*line))) {
        if (*line == L'"') {
            quoted = !quoted;
        }
        ++line;
    }
    while (is_blank(*line)) {
        ++line;
    }
    return line;
}
