/*
 * Drives check_presence through the fake Windows layer, where each row scripts the answers for the
 * attribute query, the directory listing and the link check. The test then compares the answer,
 * the error code and the exact list of calls made. The rows fix the order of steps: the attribute
 * query comes first, and the listing follows only after a sharing violation (32). The link is
 * followed whenever the attributes found carry the reparse-point flag. A second test pins
 * is_not_found to exactly seven system error codes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../../src/launch/presence.h"
#include "fake_windows.h"

namespace {

const std::wstring path = L"C:\\Games\\flash.exe";

using fake::directory;
using fake::fails;
using fake::has;
using fake::normal;
using fake::reparse_point;

// error is compared only for failed answers, and calls lists the steps the fake recorded, in
// order.
struct Row {
    const char* why;
    fake::Script script;
    Answer answer;
    std::uint32_t error;
    std::vector<std::wstring> calls;
};

// Each recorded call is the function's name, a space and the path, as the fake writes them.
const std::wstring query = L"file_attributes " + path;
const std::wstring listing = L"listed_attributes " + path;
const std::wstring follow = L"link_target_exists " + path;

// A path the script leaves out is answered as not found, so the empty script gives absent, and a
// link with no target entry counts as dangling. Access denied (5), bad network name (67) and path
// too long (206) end as failed with their own code at the first step, without trying the listing.
std::vector<Row> rows()
{
    // clang-format off
    return {
        {"ordinary file", {.attributes = {{path, has(normal)}}}, Answer::present, 0, {query}},
        {"file with no attributes set", {.attributes = {{path, has(0)}}}, Answer::present, 0, {query}},
        {"folder counts as present", {.attributes = {{path, has(directory)}}}, Answer::present, 0, {query}},
        {"not found", {}, Answer::absent, 0, {query}},
        {"path not found", {.attributes = {{path, fails(3)}}}, Answer::absent, 0, {query}},
        {"network path not found", {.attributes = {{path, fails(53)}}}, Answer::absent, 0, {query}},
        {"network name deleted", {.attributes = {{path, fails(64)}}}, Answer::absent, 0, {query}},
        {"invalid name", {.attributes = {{path, fails(123)}}}, Answer::absent, 0, {query}},
        {"bad path name", {.attributes = {{path, fails(161)}}}, Answer::absent, 0, {query}},
        {"not a directory", {.attributes = {{path, fails(267)}}}, Answer::absent, 0, {query}},
        {"access denied gets no second try", {.attributes = {{path, fails(5)}}}, Answer::failed, 5, {query}},
        {"bad network name is no absence", {.attributes = {{path, fails(67)}}}, Answer::failed, 67, {query}},
        {"path too long decides by its code", {.attributes = {{path, fails(206)}}}, Answer::failed, 206, {query}},
        {"sharing violation falls back to the listing",
         {.attributes = {{path, fails(32)}}, .listing = {{path, has(normal)}}}, Answer::present, 0, {query, listing}},
        {"listing that finds nothing",
         {.attributes = {{path, fails(32)}}, .listing = {{path, fails(2)}}}, Answer::absent, 0, {query, listing}},
        {"listing failing with its own code",
         {.attributes = {{path, fails(32)}}, .listing = {{path, fails(32)}}}, Answer::failed, 32, {query, listing}},
        {"listing denied",
         {.attributes = {{path, fails(32)}}, .listing = {{path, fails(5)}}}, Answer::failed, 5, {query, listing}},
        {"listed entry that is a link is followed",
         {.attributes = {{path, fails(32)}}, .listing = {{path, has(normal | reparse_point)}},
          .link_targets = {{path, {true, 0}}}},
         Answer::present, 0, {query, listing, follow}},
        {"link to an existing target",
         {.attributes = {{path, has(reparse_point)}}, .link_targets = {{path, {true, 0}}}},
         Answer::present, 0, {query, follow}},
        {"junction to an existing folder",
         {.attributes = {{path, has(directory | reparse_point)}}, .link_targets = {{path, {true, 0}}}},
         Answer::present, 0, {query, follow}},
        {"dangling link", {.attributes = {{path, has(reparse_point)}}}, Answer::absent, 0, {query, follow}},
        {"link whose target folder is gone",
         {.attributes = {{path, has(reparse_point)}}, .link_targets = {{path, {false, 3}}}},
         Answer::absent, 0, {query, follow}},
        {"link to a target the user may not reach",
         {.attributes = {{path, has(reparse_point)}}, .link_targets = {{path, {false, 5}}}},
         Answer::failed, 5, {query, follow}},
        {"link whose target refuses its basic information",
         {.attributes = {{path, has(reparse_point)}}, .link_targets = {{path, {false, 1}}}},
         Answer::failed, 1, {query, follow}},
    };
    // clang-format on
}

TEST(Presence, AnswersByTheStepsAndTheNotFoundCodes)
{
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.why);
        // Each row installs its own script before the check, because the calls are compared in
        // full and must hold this row's steps alone.
        fake::reset(row.script);
        const Presence found = check_presence(path);
        EXPECT_EQ(found.answer, row.answer);
        EXPECT_EQ(fake::calls(), row.calls);
        // Rows that end present or absent give 0 as their error, and the code is not compared for
        // them.
        if (row.answer == Answer::failed) {
            EXPECT_EQ(found.error, row.error);
        }
    }
}

TEST(Presence, NotFoundCodesAreExactlyTheSeven)
{
    // Every code below 1000 is tried, so any extra code in the set fails.
    for (std::uint32_t code = 0; code < 1000; ++code) {
        const bool expected =
            code == 2 || code == 3 || code == 53 || code == 64 || code == 123 || code == 161 || code == 267;
        EXPECT_EQ(is_not_found(code), expected) << "code " << code;
    }
    EXPECT_FALSE(is_not_found(4294967295u));
    // 0x80070002 has 2 in its low 16 bits, so this check shows that the whole value is compared,
    // not just its low word.
    EXPECT_FALSE(is_not_found(0x80070002u)) << "an HRESULT is not a system error code";
}

} // namespace
