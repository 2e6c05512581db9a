#include "messages.h"

namespace {

// Appends code in unsigned decimal: no sign, no leading zeros, no grouping.
void append_decimal(std::wstring& text, std::uint32_t code)
{
    wchar_t digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<wchar_t>(L'0' + code % 10);
        code /= 10;
    } while (code != 0);
    while (count > 0) {
        text += digits[--count];
    }
}

} // namespace

std::wstring missing_files_text(std::wstring_view folder)
{
    std::wstring text(L"Missing files!\n\nI looked here:\n");
    text += folder;
    text += L"\n\nI need 'flash.exe' and 'game.swf' in this folder.";
    return text;
}

std::wstring start_failure_text(std::uint32_t code)
{
    std::wstring text(L"Failed to start flash.exe. Error Code: ");
    append_decimal(text, code);
    return text;
}

std::wstring check_failure_text(std::wstring_view operation, std::wstring_view path, std::uint32_t code)
{
    std::wstring text(L"Failed to check whether this ");
    text += operation;
    text += L":\n";
    text += path;
    text += L"\n\nError Code: ";
    append_decimal(text, code);
    return text;
}

std::wstring own_folder_failure_text(std::uint32_t code)
{
    std::wstring text(L"Failed to find the launcher's own folder. Error Code: ");
    append_decimal(text, code);
    return text;
}

std::wstring quoted_argument(std::wstring_view movie_path)
{
    std::wstring argument(L"\"");
    argument += movie_path;
    argument += L'"';
    return argument;
}
