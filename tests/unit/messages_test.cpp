/*
 * Checks the user-facing texts and the quoted command-line argument that messages.h builds, each
 * against its whole expected wide string, so any change of wording, punctuation or line breaks
 * fails a test. Rows run through loops under SCOPED_TRACE, which tags a failing expectation with
 * the row's reason or value. In every row the folder or path appears exactly as given, without
 * shortening, escaping or changed separators. The own-path text is the one exception: it drops a
 * split surrogate pair at the end of its input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../../src/launch/messages.h"

namespace {

TEST(Messages, MissingFilesTextNamesTheFolderOnItsOwnLine)
{
    EXPECT_EQ(
        missing_files_text(L"C:\\Games\\Launcher"),
        L"Missing files!\n\nI looked here:\nC:\\Games\\Launcher\n\nI need 'flash.exe' and 'game.swf' in this folder.");
}

TEST(Messages, MissingFilesTextShowsTheFolderExactlyAsGiven)
{
    const struct {
        std::wstring folder;
        const char* why;
    } rows[] = {
        {L"D:\\", "drive root keeps its backslash, the line breaks follow it directly"},
        {L"D:/Games//Tumblewick", "separators as given"},
        {L"C:\\Spiele\\Gr\u00f6\u00dfe \u30b2\u30fc\u30e0", "letters outside ASCII"},
        {L"C:\\" + std::wstring(400, L'x'), "a long folder is not shortened"},
        {L"", "empty"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const std::wstring text = missing_files_text(row.folder);
        // The fixed text around the folder is 82 characters, 31 before it and 51 after it. This
        // size check therefore proves the folder went in whole: the 400-x row's 403-character
        // folder gives 485.
        EXPECT_EQ(text.size(), row.folder.size() + 82);
        EXPECT_EQ(text, L"Missing files!\n\nI looked here:\n" + row.folder +
                            L"\n\nI need 'flash.exe' and 'game.swf' in this folder.");
    }
}

// Codes are printed as unsigned 32-bit values. Read as a signed int, 2147483648 and 4294967295
// would come out negative, and 0 must still print a digit.
TEST(Messages, StartFailureTextEndsInTheCodeInUnsignedDecimal)
{
    const struct {
        std::uint32_t code;
        const wchar_t* digits;
    } rows[] = {
        {0, L"0"},
        {5, L"5"},
        {10, L"10"},
        {1155, L"1155"},
        {1000000000, L"1000000000"},
        {2147483648u, L"2147483648"},
        {4294967295u, L"4294967295"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        EXPECT_EQ(start_failure_text(row.code), std::wstring(L"Failed to start flash.exe. Error Code: ") + row.digits);
    }
}

// The path and the code sit on separate lines with a blank line between them, and the network path
// keeps its leading double backslash.
TEST(Messages, CheckFailureTextNamesPathAndCode)
{
    EXPECT_EQ(check_failure_text(L"C:\\Games\\flash.exe", 5),
              L"Failed to check whether this exists:\nC:\\Games\\flash.exe\n\nError Code: 5");
    EXPECT_EQ(check_failure_text(L"\\\\server\\share\\game.swf", 4294967295u),
              L"Failed to check whether this exists:\n\\\\server\\share\\game.swf\n\nError Code: 4294967295");
}

TEST(Messages, OwnFolderFailureTextCarriesTheCode)
{
    EXPECT_EQ(own_folder_failure_text(122), L"Failed to find the launcher's own folder. Error Code: 122");
    EXPECT_EQ(own_folder_failure_text(0), L"Failed to find the launcher's own folder. Error Code: 0");
}

// own_path_too_long_text gets the path as the system cut it and shows it followed by an ellipsis.
// When the last unit is a lone high surrogate, the half of a pair that did not fit, it is dropped
// so that no broken character is shown.
TEST(Messages, OwnPathTooLongTextShowsWhatFittedInWholeCharacters)
{
    const std::wstring start = L"Failed to find the launcher's own folder: its path is longer than 259 characters.\n\n";
    const std::wstring end = L"\u2026\n\nMove the game to a folder with a shorter path. Error Code: 122";
    const std::wstring folder = L"C:\\" + std::wstring(300, L'g');
    // One character outside the BMP as UTF-16 has it, also where wchar_t is wider.
    const std::wstring pair = {wchar_t(0xD83C), wchar_t(0xDFAE)};
    const struct {
        std::wstring cut;
        std::wstring shown;
        const char* why;
    } rows[] = {
        {folder.substr(0, 259), folder.substr(0, 259), "the first 259 characters, shown whole"},
        {folder.substr(0, 258) + pair.substr(0, 1), folder.substr(0, 258),
         "the cut splits a pair: its first half goes"},
        {folder.substr(0, 257) + pair, folder.substr(0, 257) + pair, "a whole pair before the cut stays"},
        {folder.substr(0, 258) + L"\u00e9", folder.substr(0, 258) + L"\u00e9", "one unit outside ASCII stays"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // Each cut is 259 units long. Only the row ending in half a pair loses a unit, and the
        // result is 258 characters of folder before the ellipsis.
        EXPECT_EQ(own_path_too_long_text(row.cut, 122), start + row.shown + end);
    }
}

// Unlike the own-path text, this one gets the full path and shows it whole with no ellipsis. Here
// the path is 263 characters, 3 + 250 + 10.
TEST(Messages, PathTooLongTextShowsThePathWhole)
{
    const std::wstring path = L"C:\\" + std::wstring(250, L'g') + L"\\flash.exe";
    EXPECT_EQ(path_too_long_text(path),
              L"Failed to check whether this exists: its path is longer than 259 characters.\n" + path +
                  L"\n\nMove the game to a folder with a shorter path.");
}

// The path appears with its case as given, so an upper-case FLASH.EXE is named as it is.
TEST(Messages, SelfStartTextNamesTheOwnPath)
{
    EXPECT_EQ(self_start_text(L"C:\\Games\\Tumblewick\\FLASH.EXE"),
              L"This launcher is itself named flash.exe, so it cannot start the player:\n"
              L"C:\\Games\\Tumblewick\\FLASH.EXE\n\n"
              L"Rename the launcher, and put the player beside it as flash.exe.");
}

// quoted_argument wraps the movie path in double quotes and changes nothing inside, including
// spaces and letters outside ASCII. An empty path still gives a pair of quotes.
TEST(Messages, QuotedArgumentEnclosesThePathUnchanged)
{
    const struct {
        const wchar_t* movie;
        const wchar_t* argument;
    } rows[] = {
        {L"C:\\Games\\Tumblewick\\game.swf", L"\"C:\\Games\\Tumblewick\\game.swf\""},
        {L"C:\\My Games\\Tumble wick\\game.swf", L"\"C:\\My Games\\Tumble wick\\game.swf\""},
        {L"C:\\Spiele\\\u30b2\u30fc\u30e0\\game.swf", L"\"C:\\Spiele\\\u30b2\u30fc\u30e0\\game.swf\""},
        {L"C:\\game.swf", L"\"C:\\game.swf\""},
        {L"", L"\"\""},
    };
    for (const auto& row : rows) {
        // The wide path goes through testing::Message, which takes wide strings, so the trace
        // names the failing row.
        SCOPED_TRACE(testing::Message() << row.movie);
        EXPECT_EQ(quoted_argument(row.movie), row.argument);
    }
}

} // namespace
