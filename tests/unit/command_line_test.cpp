#include <gtest/gtest.h>

#include <string>

#include "../../src/platform/command_line.h"

namespace {

TEST(CommandLine, TailStartsAfterTheProgramNameAndItsBlanks)
{
    const struct {
        const wchar_t* line;
        const wchar_t* tail;
    } rows[] = {
        {L"Tumblewick.exe", L""},
        {L"Tumblewick.exe -x y", L"-x y"},
        {L"\"C:\\My Games\\Tumblewick.exe\" -x", L"-x"},
        {L"\"C:\\My Games\\Tumblewick.exe\"", L""},
        {L"Tumblewick.exe \t  -x  ", L"-x  "},
        {L"C:\\My\" \"Games\\Tumblewick.exe arg", L"arg"},
        {L"\"C:\\unclosed quote -x", L""},
        {L"", L""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.line);
        std::wstring line = row.line;
        EXPECT_EQ(std::wstring(command_tail(line.data())), row.tail);
    }
}

} // namespace
