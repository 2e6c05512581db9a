#include "messages.h"

#include "game_files.h"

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

bool is_high_surrogate(wchar_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}

} // namespace

std::wstring missing_files_text(std::wstring_view folder)
{
    std::wstring text(L"Missing files!\n\nI looked here:\n");
    text += folder;
    text += L"\n\nI need '" TUMBLEWICK_PLAYER_NAME L"' and '" TUMBLEWICK_MOVIE_NAME L"' in this folder.";
    return text;
}

std::wstring start_failure_text(std::uint32_t code)
{
    std::wstring text(L"Failed to start " TUMBLEWICK_PLAYER_NAME L". Error Code: ");
    append_decimal(text, code);
    return text;
}

std::wstring check_failure_text(std::wstring_view path, std::uint32_t code)
{
    std::wstring text(L"Failed to check whether this exists:\n");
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

std::wstring own_path_too_long_text(std::wstring_view cut_path, std::uint32_t code)
{
    // A cut that splits a surrogate pair leaves half a character.
    std::wstring_view shown = cut_path;
    if (!shown.empty() && is_high_surrogate(shown.back())) {
        shown.remove_suffix(1);
    }
    std::wstring text(L"Failed to find the launcher's own folder: its path is longer than 259 characters.\n\n");
    text += shown;
    text += L"\u2026\n\nMove the game to a folder with a shorter path. Error Code: ";
    append_decimal(text, code);
    return text;
}

std::wstring path_too_long_text(std::wstring_view path)
{
    std::wstring text(L"Failed to check whether this exists: its path is longer than 259 characters.\n");
    text += path;
    text += L"\n\nMove the game to a folder with a shorter path.";
    return text;
}

std::wstring self_start_text(std::wstring_view own_path)
{
    std::wstring text(L"This launcher is itself named " TUMBLEWICK_PLAYER_NAME L", so it cannot start the player:\n");
    text += own_path;
    text += L"\n\nRename the launcher, and put the player beside it as " TUMBLEWICK_PLAYER_NAME L".";
    return text;
}

std::wstring quoted_argument(std::wstring_view movie_path)
{
    std::wstring argument(L"\"");
    argument += movie_path;
    argument += L'"';
    return argument;
}
