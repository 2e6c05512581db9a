/*
 * Checks three path helpers from paths.h: parent_folder, which gives the part of the own path
 * before its file name, join_path, which appends a name, and file_name, which gives the last
 * element. Each folder row is fed through parent_folder and then join_path, so it checks both
 * helpers and how they chain. Backslash and slash both count as separators. Drives, network names
 * and device prefixes decide whether a separator stays or is added, and nothing else in a path is
 * normalised.
 */
#include <gtest/gtest.h>

#include <string>

#include "../../src/launch/paths.h"

namespace {

// One row of folder_rows: the own path, the folder parent_folder must return for it, the result of
// joining that folder with flash.exe, and the reason shown in the trace.
struct FolderRow {
    const wchar_t* own_path;
    const wchar_t* folder;
    const wchar_t* player;
    const char* why;
};

// Own path, the folder it gives, and that folder joined with flash.exe.
// clang-format off
const FolderRow folder_rows[] = {
    {L"C:\\Games\\Tumblewick\\Tumblewick.exe", L"C:\\Games\\Tumblewick", L"C:\\Games\\Tumblewick\\flash.exe", "plain"},
    {L"C:\\Tumblewick.exe", L"C:\\", L"C:\\flash.exe", "drive root keeps its separator, none doubled"},
    {L"c:\\Tumblewick.exe", L"c:\\", L"c:\\flash.exe", "lower-case drive"},
    {L"C:\\\\\\Tumblewick.exe", L"C:\\\\\\", L"C:\\\\\\flash.exe", "separators after the root stay"},
    {L"C:\\Games\\\\Tumblewick\\\\\\Tumblewick.exe", L"C:\\Games\\\\Tumblewick", L"C:\\Games\\\\Tumblewick\\flash.exe",
     "run before the name removed whole, runs inside stay"},
    {L"C:\\Games\\Run.Time\\Tumblewick.exe", L"C:\\Games\\Run.Time", L"C:\\Games\\Run.Time\\flash.exe",
     "dots play no part"},
    {L"D:/Games/Tumblewick/Tumblewick.exe", L"D:/Games/Tumblewick", L"D:/Games/Tumblewick\\flash.exe",
     "forward slashes stay, the join writes a backslash"},
    {L"\\\\server\\share\\Games\\Tumblewick.exe", L"\\\\server\\share\\Games", L"\\\\server\\share\\Games\\flash.exe",
     "network folder"},
    {L"\\\\server\\share\\Tumblewick.exe", L"\\\\server\\share", L"\\\\server\\share\\flash.exe",
     "the share belongs to the relative part"},
    {L"//server/share/Tumblewick.exe", L"//server/share", L"//server/share\\flash.exe", "network name with slashes"},
    {L"\\\\server\\Tumblewick.exe", L"\\\\server\\", L"\\\\server\\flash.exe", "bare network name keeps its separator"},
    {L"\\\\?\\C:\\Games\\Tumblewick.exe", L"\\\\?\\C:\\Games", L"\\\\?\\C:\\Games\\flash.exe", "device prefix"},
    {L"\\\\?\\C:\\Tumblewick.exe", L"\\\\?\\C:", L"\\\\?\\C:\\flash.exe",
     "behind a device prefix the drive is part of the relative part"},
    {L"\\\\?\\UNC\\server\\share\\Tumblewick.exe", L"\\\\?\\UNC\\server\\share", L"\\\\?\\UNC\\server\\share\\flash.exe",
     "device prefix to a network share"},
    {L"\\\\.\\C:\\Tumblewick.exe", L"\\\\.\\C:", L"\\\\.\\C:\\flash.exe", "local device prefix"},
    {L"\\??\\C:\\Tumblewick.exe", L"\\??\\C:", L"\\??\\C:\\flash.exe", "object manager prefix"},
    {L"//?/C:/Tumblewick.exe", L"//?/C:", L"//?/C:\\flash.exe", "device prefix with slashes"},
    {L"C:Tumblewick.exe", L"C:", L"C:flash.exe", "bare drive gets no separator"},
    {L"Tumblewick.exe", L"", L"flash.exe", "no folder at all"},
    {L"\\Tumblewick.exe", L"\\", L"\\flash.exe", "root of the current drive"},
    {L"\\\\?\\", L"\\\\?\\", L"\\\\?\\flash.exe", "nothing but a device prefix is left unchanged"},
    {L"", L"", L"flash.exe", "empty"},
    {L"C:\\Spiele\\Gr\u00f6\u00dfe \u30b2\u30fc\u30e0\\Tumblewick.exe", L"C:\\Spiele\\Gr\u00f6\u00dfe \u30b2\u30fc\u30e0",
     L"C:\\Spiele\\Gr\u00f6\u00dfe \u30b2\u30fc\u30e0\\flash.exe", "letters outside ASCII unchanged"},
    {L"C:\\GAMES\\..\\.\\Tumblewick~1\\Tumblewick.exe", L"C:\\GAMES\\..\\.\\Tumblewick~1",
     L"C:\\GAMES\\..\\.\\Tumblewick~1\\flash.exe", "dot elements, short names and case kept"},
    {L"1:\\Tumblewick.exe", L"1:", L"1:\\flash.exe", "a digit and a colon is no drive"},
};
// clang-format on

TEST(Paths, FolderAndJoinFollowTheRules)
{
    // In these rows join_path adds a backslash except after an empty folder, a folder already
    // ending in a separator, or a bare drive such as C:. It does add one after \\?\C: and after
    // 1:, neither of which is a bare drive.
    for (const FolderRow& row : folder_rows) {
        SCOPED_TRACE(testing::Message() << row.why << ": " << row.own_path);
        // The run of separators before the name goes whole, so
        // C:\Games\\Tumblewick\\\Tumblewick.exe gives C:\Games\\Tumblewick. A root keeps its own
        // separator, so C:\Tumblewick.exe gives C:\.
        const std::wstring folder(parent_folder(row.own_path));
        EXPECT_EQ(folder, row.folder);
        EXPECT_EQ(join_path(folder, L"flash.exe"), row.player);
    }
}

// file_name takes everything after the last backslash, slash or drive colon, keeping case and
// extra suffixes. A path ending in a separator, or an empty path, gives an empty name.
TEST(Paths, FileNameIsTheLastElement)
{
    const struct {
        const wchar_t* path;
        const wchar_t* name;
    } rows[] = {
        {L"C:\\Games\\Tumblewick\\flash.exe", L"flash.exe"},
        {L"C:\\flash.exe", L"flash.exe"},
        {L"C:\\Games\\\\FLASH.EXE", L"FLASH.EXE"},
        {L"D:/Games/Flash.exe", L"Flash.exe"},
        {L"\\\\server\\share\\flash.exe", L"flash.exe"},
        {L"\\\\?\\C:\\flash.exe", L"flash.exe"},
        {L"C:flash.exe", L"flash.exe"},
        {L"flash.exe", L"flash.exe"},
        {L"C:\\Games\\flash.exe.lnk", L"flash.exe.lnk"},
        {L"\\\\server\\", L""},
        {L"", L""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.path);
        EXPECT_EQ(file_name(row.path), row.name);
    }
}

// The movie path comes from the same join as the player path, so both sit in one folder, and a
// drive root gets no second backslash.
TEST(Paths, MoviePathIsThePlayerPathWithTheOtherName)
{
    EXPECT_EQ(join_path(L"C:\\Games\\Tumblewick", L"game.swf"), L"C:\\Games\\Tumblewick\\game.swf");
    EXPECT_EQ(join_path(L"D:\\", L"game.swf"), L"D:\\game.swf");
}

// Equal data pointers show that parent_folder returns a view into its argument rather than a copy,
// so the string it views must outlive the folder.
TEST(Paths, FolderIsAPrefixOfTheOwnPath)
{
    const std::wstring own = L"C:\\Games\\Tumblewick\\Tumblewick.exe";
    const std::wstring_view folder = parent_folder(own);
    EXPECT_EQ(folder.data(), own.data());
}

TEST(Paths, OwnPathOfTheLongestLengthIsTakenWhole)
{
    // 259 characters, the most the system's buffer holds.
    const std::wstring folder = L"C:\\" + std::wstring(241, L'g');
    // A folder of 244 characters plus the 15 of \Tumblewick.exe makes 259, and the folder must
    // come back with nothing lost at its end.
    const std::wstring own = folder + L"\\Tumblewick.exe";
    // ASSERT stops the test if the length sum is wrong, because the checks below prove nothing at
    // any other length.
    ASSERT_EQ(own.size(), 259u);
    EXPECT_EQ(parent_folder(own), folder);
    // The joined path is 254 characters: the 244-character folder, a backslash and the 9-character
    // name.
    EXPECT_EQ(join_path(folder, L"flash.exe"), folder + L"\\flash.exe");
}

} // namespace
