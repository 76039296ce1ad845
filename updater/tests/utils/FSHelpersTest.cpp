/*
 * Checks path, URL and file helpers against tables of expected strings and against real files in a
 * fresh folder for each test that needs one. The file loader reports through two channels, a
 * return code and an error code, and the tests pin down how they combine: a failed read sets both,
 * while an oversized file sets only the return code. Saved data is checked by loading it again, so
 * that test depends on both directions working.
 */
#include "utils/FSHelpers.h"

#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "support/TempFolder.h"
#include "utils/fstream.h"

using Korvane::Test::TempFolder;

namespace {

// The field second is the right-hand side for AppendPath; the other tables leave it empty and do
// not read it.
struct Case {
    std::string input;
    std::string second;
    std::string expected;
};

// A slash is added only when the left side does not end in one, and a leading slash on the right
// is kept, so x and /y give x//y. A side is skipped only when it is exactly a dot: ./b and ..
// stay.
TEST(AppendPath, JoinsWithOneSlashAndSkipsEmptyOrDotSides) {
    const std::vector<Case> cases = {
        {"", "b", "b"},    {".", "b", "b"},      {"a", "", "a"},       {"a", ".", "a"},
        {"a", "b", "a/b"}, {"a/", "b", "a/b"},   {"x/", "/y", "x//y"}, {"x", "/y", "x//y"},
        {"", "", ""},      {"/", "etc", "/etc"}, {"..", "b", "../b"},  {"a", "./b", "a/./b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppendPath(c.input, c.second), c.expected) << c.input << " + " << c.second;
    }
}

// With a// one slash is dropped, which leaves a/, and nothing follows its last slash: the result
// is empty.
TEST(LeafPath, IgnoresOneTrailingSlash) {
    const std::vector<Case> cases = {
        {"", "", ""},
        {"/", "", ""},
        {"name", "", "name"},
        {"/usr/lib", "", "lib"},
        {"/usr/lib/", "", "lib"},
        {"a/bc/", "", "bc"},
        {"abc/", "", "abc"},
        {"a//", "", ""},
        {"/a", "", "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LeafPath(c.input), c.expected) << c.input;
    }
}

// The run is read back from the end and must have a dot right before it. It may be empty, so file.
// gives a lone dot, but a query or a bare question mark at the end gives no extension at all.
TEST(ExtFromUrl, TakesTheDottedRunOfLettersAndDigitsAtTheEnd) {
    const std::vector<Case> cases = {
        {"https://cdn.example/pkg/Installer.dmg", "", ".dmg"},
        {"https://cdn.example/pkg.tar.gz", "", ".gz"},
        {"https://cdn.example/pkg/file", "", ""},
        {"https://cdn.example/a.b/c", "", ""},
        {"https://cdn.example/file.", "", "."},
        {"https://cdn.example/file.dmg?", "", ""},
        {"https://cdn.example/file.dmg?x=1", "", ""},
        {"file.dmg-2", "", ""},
        {".zip", "", ".zip"},
        {"dmg", "", ""},
        {"", "", ""},
        {"a.ZIP7", "", ".ZIP7"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExtFromUrl(c.input), c.expected) << c.input;
    }
}

TEST(PathToUrl, EscapesBytesOutsideThePlainSetInLowercaseHex) {
    EXPECT_EQ(PathToUrl("/tmp/a b"), "file:///tmp/a%20b");
    EXPECT_EQ(PathToUrl("/x/-_!.~*()Az09"), "file:///x/-_!.~*()Az09");
    // A percent sign is escaped too, so a path that already holds escapes gets them escaped again.
    // Multi-byte characters are escaped byte by byte.
    EXPECT_EQ(PathToUrl("/x/%+#\xc3\xa9"), "file:///x/%25%2b%23%c3%a9");
}

TEST(PathToUrl, MakesRelativePathsAbsoluteWithoutNormalising) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string expected = PathToUrl(std::string(cwd) + "/./a/../b");
    EXPECT_EQ(PathToUrl("./a/../b"), expected);
    // If PathToUrl normalised its input, both sides above would change alike and still match; this
    // check would catch it.
    EXPECT_NE(expected.find("/./a/../b"), std::string::npos);
}

TEST(LoadFile, ReadsTheWholeFile) {
    TempFolder folder;
    const std::string content("bin\0ary\nbytes", 13);
    const auto path = folder.Write("data", content);
    std::vector<char> out;
    // Starts with an error set, to show that a successful load clears it.
    boost::system::error_code ec(5, boost::system::system_category());
    EXPECT_EQ(LoadFile(path, out, ec, 1000), 0);
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(out.begin(), out.end()), content);

    std::vector<char> exact;
    EXPECT_EQ(LoadFile(path, exact, ec, 13), 0) << "a file of exactly max size is read";
    EXPECT_EQ(exact.size(), 13u);
}

// A reused vector keeps its old bytes here, and the return code of 0 does not tell this case
// apart.
TEST(LoadFile, EmptyFileLeavesTheOutputAsItWas) {
    TempFolder folder;
    const auto path = folder.Write("empty", "");
    std::vector<char> out = {'k', 'e', 'e', 'p'};
    boost::system::error_code ec;
    EXPECT_EQ(LoadFile(path, out, ec, 1000), 0);
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(out.begin(), out.end()), "keep");
}

TEST(LoadFile, TooLargeFileGivesMinusThreeWithClearErrorAndUntouchedOutput) {
    TempFolder folder;
    const auto path = folder.Write("big", "0123456789");
    std::vector<char> out = {'x'};
    boost::system::error_code ec;
    // Ten bytes against a limit of nine: the return code is the only sign of the refusal.
    EXPECT_EQ(LoadFile(path, out, ec, 9), -3);
    EXPECT_FALSE(ec);
    EXPECT_EQ(out.size(), 1u);
}

TEST(LoadFile, MissingFileGivesMinusOneWithEnoent) {
    TempFolder folder;
    std::vector<char> out;
    boost::system::error_code ec;
    EXPECT_EQ(LoadFile((folder / "missing"), out, ec, 1000), -1);
    EXPECT_EQ(ec.value(), ENOENT);
    EXPECT_EQ(ec.category(), boost::system::system_category());
}

TEST(LoadFile, FolderCannotBeLoaded) {
    TempFolder folder;
    std::vector<char> out;
    boost::system::error_code ec;
    EXPECT_EQ(LoadFile(folder.Path(), out, ec, 1000), -1);
    EXPECT_TRUE(ec);
}

TEST(SaveFile, CreatesTruncatesAndRoundTrips) {
    TempFolder folder;
    const auto path = folder.Write("state", "a much longer old content");
    const std::vector<char> data = {'n', '\0', 'w'};
    // The old content has 25 bytes and the new only 3, so without truncation the load below would
    // return old bytes as well.
    EXPECT_EQ(SaveFile(path, data), 0);
    std::vector<char> back;
    boost::system::error_code ec;
    ASSERT_EQ(LoadFile(path, back, ec, 100), 0);
    EXPECT_EQ(back, data);

    EXPECT_EQ(SaveFile((folder / "new"), {}), 0);
    EXPECT_TRUE(boost::filesystem::exists((folder / "new")));
}

TEST(SaveFile, UnopenablePathGivesMinusOne) {
    TempFolder folder;
    EXPECT_EQ(SaveFile((folder / "no/such/folder/file"), {'x'}), -1);
    EXPECT_EQ(SaveFile(folder.Path(), {'x'}), -1);
}

TEST(FileStreams, OpenAddsTheirDirectionAndReportFailureThroughState) {
    TempFolder folder;
    const auto path = (folder / "stream");
    {
        // Only the binary flag is passed, so the stream must add the output direction itself. The
        // block closes the stream, which flushes the text before it is read.
        Korvane::Bax::ofstream out(path, std::ios_base::binary);
        ASSERT_TRUE(out.good());
        out << "line";
    }
    Korvane::Bax::ifstream in(path, std::ios_base::binary);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "line");

    Korvane::Bax::ifstream missing((folder / "missing"), std::ios_base::binary);
    EXPECT_TRUE(missing.fail());
    missing.open(path, std::ios_base::binary);
    EXPECT_TRUE(missing.good()) << "a successful reopen clears the failed state";
    missing.open((folder / "missing"), std::ios_base::binary);
    EXPECT_TRUE(missing.fail());

    Korvane::Bax::ofstream bad;
    bad.open((folder / "no/such/file"), std::ios_base::binary);
    EXPECT_TRUE(bad.fail());
    EXPECT_EQ(Korvane::Bax::convertPath("/a b/c"), "/a b/c");
}

}  // namespace
