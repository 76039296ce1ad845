/*
 * Checks the Base64 helper with fixed pairs: encoding uses the standard alphabet with padding, and
 * the two decoders report no error but keep what they had decoded when a character does not
 * belong.
 */
#include "agentcore/Base64.h"

#include <gtest/gtest.h>

namespace {

using Quorix::Internals::Base64;

std::string AsText(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Base64, EncodesWithStandardAlphabetAndPadding) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"qsm-downloader:se:cret", "cXNtLWRvd25sb2FkZXI6c2U6Y3JldA=="},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(Base64::Encode(input.data(), input.size()), expected) << input;
    }
}

// The foreign character ends the decoding for good: in "Zm9v!Zm9v" the second group is not picked
// up again.
TEST(Base64, DecodeStopsAtPaddingOrForeignCharacter) {
    const std::pair<std::string, std::string> cases[] = {
        {"Zm9vYg==", "foob"}, {"Zm9vYmFy", "foobar"},
        {"Zm9vY", "foo"},  // 5 characters: the last 6 bits drop
        {"Zm9v!Zm9v", "foo"}, {"", ""},
        {"+/8=", "\xfb\xff"},
    };
    for (const auto& [input, expected] : cases) {
        auto [buffer, size] = Base64::Decode(input);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.get()), size), expected) << input;
    }
}

// Plus and slash are foreign to the URL alphabet. "T+Fu" stops after one character, whose 6 bits
// do not fill a byte, so nothing comes out; "TWE" holds 18 bits and gives two bytes, with 2 bits
// dropped.
TEST(Base64, UrlDecodeStopsSilentlyAtForeignCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"TWFu", "Man"}, {"TWFu=", "Man"},         {"T+Fu", ""},         {"TWE", "Ma"},    {"TW", "M"},
        {"T", ""},       {"-_-_", "\xfb\xff\xbf"}, {"TWFu TWFu", "Man"}, {"TWFu/", "Man"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(AsText(Base64::UrlDecode(input)), expected) << input;
    }
}

}  // namespace
