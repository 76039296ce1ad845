/*
 * Checks file hashing, hash comparison, text matching, path joining and the lookup of the agent
 * home. Expected digests come from the sha256sum program, so hashing is measured against a
 * separate implementation, and the files live in a temporary folder for each test. The home test
 * changes an environment variable of the whole process and puts it back at the end.
 */
#include "utils/Utils.h"

#include <cstdio>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>
#include <boost/algorithm/string/case_conv.hpp>

#include "support/TempFolder.h"
#include "utils/BrimelHome.h"

using Korvane::Test::TempFolder;

namespace {

using namespace Korvane::Bax;

// The digest sha256sum prints for `path`.
std::string Sha256Sum(const std::string& path) {
    // The single quotes protect spaces in `path`; a single quote inside it would break the
    // command.
    const std::string command = "sha256sum '" + path + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return {};
    }
    char text[65] = {};
    // sha256sum prints 64 hex digits and then the file name, so reading stops after the digits. A
    // failed command gives a shorter text.
    const auto read = std::fread(text, 1, 64, pipe);
    ::pclose(pipe);
    return std::string(text, read);
}

std::string RandomBytes(std::size_t size) {
    // Seeding with the size gives the same bytes in every run, so a failure can be repeated.
    std::mt19937 generator(static_cast<unsigned>(size));
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

TEST(CalcSha256, MatchesSha256SumAcrossBlockBoundaries) {
    TempFolder folder;
    // 32767, 32768 and 32769 lie just below, on and just above a 32 KiB boundary. 200000 is six
    // times 32768 plus 3392, which covers several full blocks and a partial last one.
    for (const std::size_t size : {0u, 1u, 32767u, 32768u, 32769u, 200000u}) {
        const auto path = folder.Write("f" + std::to_string(size), RandomBytes(size));
        // Room for 64 hex digits and the terminating zero.
        char out[65];
        ASSERT_EQ(calc_sha256(path.c_str(), out), 0) << size;
        EXPECT_EQ(std::string(out), Sha256Sum(path)) << size;
    }
}

TEST(CalcSha256, UnopenableFileGivesMinusOneAndLeavesOutput) {
    TempFolder folder;
    char out[65] = "untouched";
    EXPECT_EQ(calc_sha256((folder / "missing").c_str(), out), -1);
    // The buffer is not cleared on failure, so a caller must look at the result before using it.
    EXPECT_STREQ(out, "untouched");
}

TEST(FileIsValid, AcceptsMatchingHashInAnyCaseAndRejectsTheRest) {
    TempFolder folder;
    const auto path = folder.Write("pkg.dmg", "package content");
    const auto hash = Sha256Sum(path);
    ASSERT_EQ(hash.size(), 64u);

    EXPECT_TRUE(Utils::FileIsValid(path, hash));
    EXPECT_TRUE(Utils::FileIsValid(path, boost::algorithm::to_upper_copy(hash)));
    EXPECT_FALSE(Utils::FileIsValid(path, std::string(64, '0')));
    EXPECT_FALSE(Utils::FileIsValid(path, ""));
    // 63 correct digits are still a mismatch: a partial hash is not accepted.
    EXPECT_FALSE(Utils::FileIsValid(path, hash.substr(1)));
    EXPECT_FALSE(Utils::FileIsValid((folder / "missing"), hash));
    EXPECT_FALSE(Utils::FileIsValid("", hash));
}

TEST(SameSha256, IgnoresLetterCaseAndNothingElse) {
    const std::string digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    const struct {
        std::string expected;
        bool same;
    } cases[] = {
        {digest, true},
        {"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855", true},
        {digest.substr(0, 63), false},
        {digest + "5", false},
        {"f" + digest.substr(1), false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SameSha256(digest, c.expected), c.same) << c.expected;
    }
}

TEST(FileIsValid, EmptyFileHasTheHashOfNothing) {
    TempFolder folder;
    const auto path = folder.Write("empty", "");
    // This is the SHA-256 of zero bytes, so an empty file counts as readable content and not as an
    // error.
    EXPECT_TRUE(Utils::FileIsValid(path, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(IsAny, ComparesExactlyOrIgnoringCase) {
    // The last argument turns on ignoring case.
    EXPECT_TRUE(Utils::IsAny("TRUE", {"true", "yes"}, true));
    EXPECT_FALSE(Utils::IsAny("TRUE", {"true", "yes"}, false));
    EXPECT_TRUE(Utils::IsAny("yes", {"true", "yes"}, false));
    // Blanks are not trimmed, so the trailing space makes the texts differ.
    EXPECT_FALSE(Utils::IsAny("true ", {"true"}, true));
    // An empty list matches nothing, not even the empty text.
    EXPECT_FALSE(Utils::IsAny("", {}, true));
    EXPECT_TRUE(Utils::IsAny("", {""}, false));
}

TEST(CombinePath, JoinsWithOneSlashUnlessASideCarriesOne) {
    EXPECT_EQ(Utils::CombinePath(std::string("/cache"), std::string("pkg.dmg")), "/cache/pkg.dmg");
    // Slashes on both sides are both kept, while one on either side alone is enough to join.
    EXPECT_EQ(Utils::CombinePath("/cache/", "/pkg.dmg"), "/cache//pkg.dmg");
    EXPECT_EQ(Utils::CombinePath("/cache/", "pkg.dmg"), "/cache/pkg.dmg");
    EXPECT_EQ(Utils::CombinePath("/cache", "/pkg.dmg"), "/cache/pkg.dmg");
    EXPECT_EQ(Utils::CombinePath("", "pkg"), "pkg");
    EXPECT_EQ(Utils::CombinePath("/cache", ""), "/cache");
    EXPECT_EQ(Utils::CombinePath("a", "b", "c"), "a/b/c");
    // Parts may be of mixed types; the number 42 is written as text.
    EXPECT_EQ(Utils::CombinePath(boost::filesystem::path("/w"), "index", 42), "/w/index/42");
    EXPECT_EQ(Utils::CombinePath(7), "7");
}

TEST(GetBrimelHome, UsesTheVariableEvenWhenEmpty) {
    const char* saved = std::getenv("BRIMEL_HOME");
    const std::string savedValue = saved ? saved : "";

    ::unsetenv("BRIMEL_HOME");
    EXPECT_EQ(GetBrimelHome(), "/Library/Application Support/Korvane/Agent");
    ::setenv("BRIMEL_HOME", "/opt/agent", 1);
    EXPECT_EQ(GetBrimelHome(), "/opt/agent");
    ::setenv("BRIMEL_HOME", "", 1);
    EXPECT_EQ(GetBrimelHome(), "");

    // A variable that was unset has to be unset again: setting it to "" would make GetBrimelHome
    // return an empty path instead of the default.
    if (saved) {
        ::setenv("BRIMEL_HOME", savedValue.c_str(), 1);
    } else {
        ::unsetenv("BRIMEL_HOME");
    }
}

}  // namespace
