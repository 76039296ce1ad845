/*
 * Checks percent-encoding and decoding of URL text, first each direction against fixed pairs and
 * then both together over all 256 byte values. The round trip works although decoding leaves a
 * plus sign alone, because encoding turns a plus into %2B.
 */
#include "utils/HTTPHelpers.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace {

using Korvane::Bax::Net::UrlDecode;
using Korvane::Bax::Net::UrlEncode;

TEST(UrlEncode, KeepsUrlPunctuationAndEscapesTheRestInUppercaseHex) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a b~", "a%20b%7E"},
        {"\xc3\xa9", "%C3%A9"},
        {"http://h/p?a=1&b_c=d-e.f", "http%3A//h/p?a=1&b_c=d-e.f"},
        {"+%#", "%2B%25%23"},
        {std::string("\0\xff", 2), "%00%FF"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(UrlEncode(input), expected) << input;
    }
}

// Up to two characters after the percent are consumed even when only the first is a digit: in
// x%4gy the g disappears. Leading spaces and signs are accepted, so %-1 becomes -1, stored as byte
// 0xFF.
TEST(UrlDecode, ReadsUpToTwoCharactersAsStoiWould) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a%20b", "a b"},
        {"%41", "A"},
        {"%4", std::string("\x04", 1)},
        {"%4g", std::string("\x04", 1)},
        {"x%4gy", std::string("x\x04y", 3)},
        {"a+b", "a+b"},
        {"%c3%A9", "\xc3\xa9"},
        {"% 4", std::string("\x04", 1)},
        {"%-1", "\xff"},
        {"%00", std::string("\0", 1)},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(UrlDecode(input), expected) << input;
    }
}

TEST(UrlDecode, RejectsAPercentWithoutANumber) {
    // In %%41 the two characters after the first percent are %4, which do not start a number.
    for (const std::string input : {"100%", "%zz", "a%", "%+", "%%41"}) {
        try {
            UrlDecode(input);
            ADD_FAILURE() << "no exception for " << input;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), input + " : url encoding is invalid");
        }
    }
}

TEST(UrlDecode, UndoesUrlEncodeForEveryByte) {
    std::string all;
    for (int byte = 0; byte < 256; ++byte) {
        all += static_cast<char>(byte);
    }
    EXPECT_EQ(UrlDecode(UrlEncode(all)), all);
}

}  // namespace
