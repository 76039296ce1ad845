// Torrent files and magnet links made from real files in a temporary folder,
// read back with libtorrent.

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_info.hpp>

#include "modules/TorrentFactory/impl/TorrentCreationFactoryImpl.h"
#include "modules/TorrentFactory/impl/TorrentCreationImpl.h"
#include "support/Files.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace {

using namespace Korvane::Updater;
namespace fs = boost::filesystem;
namespace lt = libtorrent;

using TempDir = Korvane::Test::TempFolder;
using Korvane::Test::WritePatternFile;
using Testing::LogCapture;

lt::torrent_info ReadTorrent(const std::string& path) { return lt::torrent_info(path); }

std::string Hex(const lt::sha1_hash& hash) { return lt::aux::to_hex(hash); }

// Compares the two results with each other: the torrent is read back from disk and the expected
// magnet is built from its hash, so a magnet naming a different torrent than the one written fails
// here.
TEST(CreateMagnet, WritesTheTorrentBesideTheFileAndReturnsItsMagnet) {
    TempDir dir;
    const std::string file = dir / "abc.zip";
    WritePatternFile(file, 9 * 1024 * 1024 + 17);  // three pieces, the last one short
    TorrentCreationFactoryImpl factory;
    std::string magnet, dst;
    ASSERT_TRUE(factory.CreateMagnet(file, magnet, dst));

    EXPECT_EQ(dst, file + ".dst");
    ASSERT_TRUE(fs::is_regular_file(dst));
    // Only the package and its torrent: no temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 2);

    const lt::torrent_info torrent = ReadTorrent(dst);
    EXPECT_EQ(torrent.name(), "abc.zip");
    EXPECT_EQ(torrent.num_files(), 1);
    // The file has 9437201 bytes: two pieces of 4194304 make 8388608, and the remaining 1048593
    // bytes form the third.
    EXPECT_EQ(torrent.piece_length(), 4194304);
    EXPECT_EQ(torrent.num_pieces(), 3);
    EXPECT_EQ(torrent.total_size(), 9 * 1024 * 1024 + 17);
    EXPECT_EQ(torrent.creator(), "Korvane.Updater");
    EXPECT_EQ(torrent.comment(), "");
    EXPECT_TRUE(torrent.trackers().empty());
    EXPECT_TRUE(torrent.web_seeds().empty());
    // With a v1 hash alone, the magnet carries one btih value of 40 hex digits and no v2 part.
    EXPECT_TRUE(torrent.info_hashes().has_v1());
    EXPECT_FALSE(torrent.info_hashes().has_v2());

    EXPECT_EQ(magnet, "magnet:?xt=urn:btih:" + Hex(torrent.info_hashes().v1) + "&dn=abc.zip");
    EXPECT_TRUE(std::regex_match(magnet, std::regex("magnet:\\?xt=urn:btih:[0-9a-f]{40}&dn=abc\\.zip")));
    const lt::add_torrent_params parsed = lt::parse_magnet_uri(magnet);
    EXPECT_EQ(parsed.info_hashes.v1, torrent.info_hashes().v1);

    // The same file always gives the same torrent, as every updater must agree.
    std::string again, againDst;
    // The second call finds abc.zip.dst already there and must still succeed. The info-hash covers
    // only the torrent's info dictionary, so a creation time elsewhere in the file would not
    // change the magnet.
    ASSERT_TRUE(factory.CreateMagnet(file, again, againDst));
    EXPECT_EQ(again, magnet);
}

// Each case fails for a different reason, yet the outcome is the same: false is returned, the
// magnet argument keeps its old value and the torrent path is filled in. A caller therefore cannot
// take a set path as a sign of success.
TEST(CreateMagnet, FailuresLeaveTheMagnetAloneAndSetTheTorrentPath) {
    TempDir dir;
    WritePatternFile(dir / ".hidden.zip", 100);
    WritePatternFile(dir / "blocked.zip", 100);
    fs::create_directory(dir / "blocked.zip.dst");  // the torrent cannot be written there

    struct Case {
        std::string name;
        std::string file;
    };
    const std::vector<Case> cases = {
        {"missing file", dir / "missing.zip"},
        {"name beginning with a dot", dir / ".hidden.zip"},
        {"torrent path taken by a folder", dir / "blocked.zip"},
    };
    TorrentCreationFactoryImpl factory;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string magnet = "untouched", dst;
        EXPECT_FALSE(factory.CreateMagnet(c.file, magnet, dst));
        EXPECT_EQ(magnet, "untouched");
        EXPECT_EQ(dst, c.file + ".dst");
    }
    EXPECT_FALSE(fs::exists(dir / "missing.zip.dst"));
    EXPECT_FALSE(fs::exists(dir / ".hidden.zip.dst"));
    EXPECT_TRUE(fs::is_directory(dir / "blocked.zip.dst"));
    // The three entries are .hidden.zip, blocked.zip and the folder blocked.zip.dst; a fourth
    // would be a temporary file left by a failed write.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 3);
}

TEST(CreateMagnet, BackslashesInTheFileNameAreLeftOutOfTheTorrentName) {
    // libtorrent reads a backslash as a folder separator: the torrent names
    // the file without them, as every downloader's session will.
    TempDir dir;
    // To a POSIX file system a backslash is an ordinary character, so this is a single file
    // directly in dir, not nested folders.
    const std::string file = dir / "patch\\1.2\\3.zip";
    WritePatternFile(file, 5 * 1024 * 1024 + 3);
    TorrentCreationFactoryImpl factory;
    std::string magnet, dst;
    ASSERT_TRUE(factory.CreateMagnet(file, magnet, dst));
    EXPECT_EQ(dst, file + ".dst");
    const lt::torrent_info torrent = ReadTorrent(dst);
    EXPECT_EQ(torrent.name(), "patch1.23.zip");
    EXPECT_EQ(torrent.num_files(), 1);
    EXPECT_EQ(torrent.total_size(), 5 * 1024 * 1024 + 3);
    EXPECT_EQ(magnet, "magnet:?xt=urn:btih:" + Hex(torrent.info_hashes().v1) + "&dn=patch1.23.zip");

    // The same torrent as libtorrent makes of the same bytes under that name.
    TempDir other;
    // The info-hash covers the name, the size and the piece hashes but not the folder, so equal
    // bytes under the stripped name must give the same hash and magnet.
    fs::copy_file(file, other / "patch1.23.zip");
    std::string plainMagnet, plainDst;
    ASSERT_TRUE(factory.CreateMagnet(other / "patch1.23.zip", plainMagnet, plainDst));
    EXPECT_EQ(plainMagnet, magnet);
    EXPECT_EQ(ReadTorrent(plainDst).info_hashes().v1, torrent.info_hashes().v1);
}

// Rows with several options missing show the order: with all three empty the creator is named,
// with output file and path empty the output file is. A path that is set but does not exist gets a
// message of its own.
TEST(TorrentCreation, MissingOptionsAreReportedInOrder) {
    TempDir dir;
    WritePatternFile(dir / "a.bin", 10);
    struct Case {
        std::string creator, outFile, path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", "", "", "creator is empty!"},           {"", dir / "a.dst", dir / "a.bin", "creator is empty!"},
        {"me", "", "", "outfile is empty!"},         {"me", "", dir / "a.bin", "outfile is empty!"},
        {"me", dir / "a.dst", "", "path is empty!"}, {"me", dir / "a.dst", dir / "none.bin", "no file specified!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message + " / " + c.creator + " / " + c.outFile + " / " + c.path);
        TorrentCreationImpl builder;
        // An empty field means the setter is not called, so the rows test options left unset, not
        // options set to an empty string.
        if (!c.creator.empty()) builder.SetCreator(c.creator);
        if (!c.outFile.empty()) builder.SetOutFile(c.outFile);
        if (!c.path.empty()) builder.SetPath(c.path);
        try {
            builder.Generate();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            // std::system_error also derives from std::runtime_error and would be caught here, so
            // the exact text is what tells the expected failure from an I/O error.
            EXPECT_STREQ(e.what(), c.message.c_str());
        }
        EXPECT_EQ(builder.GetMagnet(), "");
    }
    EXPECT_FALSE(fs::exists(dir / "a.dst"));
}

TEST(TorrentCreation, OptionsReachTheTorrent) {
    TempDir dir;
    WritePatternFile(dir / "data.bin", 70000);
    std::ofstream(dir / "root.pem") << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    const std::string similar = "0123456789abcdef0123456789ABCDEF01234567";

    TorrentCreationImpl builder;
    builder.SetCreator("tester");
    builder.SetComment("a comment");
    builder.SetPath(dir / "data.bin");
    builder.SetOutFile(dir / "data.torrent");
    builder.SetPieceSize(16384);
    builder.SetTrackers({"http://127.0.0.1:1/a", "http://127.0.0.1:1/b", "http://127.0.0.1:1/c"});
    builder.SetWebSeeds({"http://127.0.0.1:1/old"});
    builder.SetWebSeeds({"http://127.0.0.1:1/seed"});  // replaces the list
    builder.SetCollections({"set-one"});
    builder.SetRootCert(dir / "root.pem");
    {
        LogCapture log("TorrentCreation");
        // The first entry is valid, the second is too short, and the third has 40 characters but
        // ends in g, which is no hex digit. Each bad entry is logged and skipped without losing
        // the good one.
        builder.SetSimilar({similar, "abc", std::string(39, '0') + "g"});
        builder.SetSimilar({similar});  // adds up, even a repeated hash
        EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                                   "invalid info-hash for SetSimilar command, expected 40 hex chars",
                                   "invalid info-hash for SetSimilar command, from_hex failed!",
                               }));
    }
    // One valid hash from the first call plus the same hash from the second; repeats are not
    // merged.
    EXPECT_EQ(builder.SimilarCount(), 2u);
    builder.Generate();

    const lt::torrent_info torrent = ReadTorrent(dir / "data.torrent");
    EXPECT_EQ(torrent.creator(), "tester");
    EXPECT_EQ(torrent.comment(), "a comment");
    EXPECT_EQ(torrent.piece_length(), 16384);
    ASSERT_EQ(torrent.trackers().size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(torrent.trackers()[static_cast<std::size_t>(i)].tier, i);
        EXPECT_EQ(torrent.trackers()[static_cast<std::size_t>(i)].url,
                  std::string("http://127.0.0.1:1/") + static_cast<char>('a' + i));
    }
    ASSERT_EQ(torrent.web_seeds().size(), 1u);
    EXPECT_EQ(torrent.web_seeds()[0].url, "http://127.0.0.1:1/seed");
    EXPECT_EQ(torrent.collections(), std::vector<std::string>{"set-one"});
    ASSERT_FALSE(torrent.similar_torrents().empty());
    EXPECT_EQ(Hex(torrent.similar_torrents()[0]), "0123456789abcdef0123456789abcdef01234567");
    EXPECT_NE(torrent.ssl_cert().find("BEGIN CERTIFICATE"), lt::string_view::npos);
    EXPECT_EQ(builder.GetMagnet(), lt::make_magnet_uri(torrent));
}

// The names kept hold 100 + 200 = 300 bytes. A dotted folder drops out with everything below it;
// otherwise config, whose own name has no leading dot, would add 400. The skipped .secret also has
// 300 bytes, so the file count is needed beside the total.
TEST(TorrentCreation, AFolderLeavesOutNamesBeginningWithADot) {
    TempDir dir;
    fs::create_directories(dir / "pkg/sub");
    fs::create_directories(dir / "pkg/.git");
    WritePatternFile(dir / "pkg/one.bin", 100);
    WritePatternFile(dir / "pkg/sub/two.bin", 200);
    WritePatternFile(dir / "pkg/.secret", 300);
    WritePatternFile(dir / "pkg/.git/config", 400);

    TorrentCreationImpl builder;
    builder.SetCreator("me");
    builder.SetPath(dir / "pkg/");
    builder.SetOutFile(dir / "pkg.torrent");
    builder.Generate();
    const lt::torrent_info torrent = ReadTorrent(dir / "pkg.torrent");
    EXPECT_EQ(torrent.name(), "pkg");
    EXPECT_EQ(torrent.num_files(), 2);
    EXPECT_EQ(torrent.total_size(), 300);
}

TEST(TorrentCreation, UnreadableRootCertificateFailsGenerate) {
    TempDir dir;
    WritePatternFile(dir / "data.bin", 100);
    TorrentCreationImpl builder;
    builder.SetCreator("me");
    builder.SetPath(dir / "data.bin");
    builder.SetOutFile(dir / "data.torrent");
    // Setting a missing path does not throw; the error comes out of Generate, and no torrent file
    // may remain after it.
    builder.SetRootCert(dir / "missing.pem");
    EXPECT_THROW(builder.Generate(), std::system_error);
    EXPECT_FALSE(fs::exists(dir / "data.torrent"));
}

// The flags add up bit by bit: the pad limit sets 1, the mutable flag adds 16 (1 + 16 = 17) and
// the symlink flag adds 8 (17 + 8 = 25).
TEST(TorrentCreation, FlagsAndPadFileLimit) {
    TorrentCreationImpl fresh;
    EXPECT_EQ(fresh.Flags(), 0u);
    EXPECT_EQ(fresh.PadFileLimit(), -1);

    TorrentCreationImpl builder;
    builder.SetPadFileLimit(100);
    EXPECT_EQ(builder.PadFileLimit(), 100);
    EXPECT_EQ(builder.Flags(), 1u);
    builder.SetMutableFlag();
    // The limit of 100 set earlier is replaced, so a caller's own limit does not survive a later
    // SetMutableFlag.
    EXPECT_EQ(builder.PadFileLimit(), 16384);
    EXPECT_EQ(builder.Flags(), 17u);
    builder.SetDontFollowSymlinksFlag();
    EXPECT_EQ(builder.Flags(), 25u);
}

TEST(TorrentCreation, SymbolicLinksAreFollowedUnlessToldOtherwise) {
    TempDir dir;
    fs::create_directories(dir / "pkg");
    WritePatternFile(dir / "pkg/real.bin", 1000);
    fs::create_symlink("real.bin", dir / "pkg/link.bin");
    for (const bool keepLinks : {false, true}) {
        SCOPED_TRACE(keepLinks);
        TorrentCreationImpl builder;
        builder.SetCreator("me");
        builder.SetPath(dir / "pkg");
        builder.SetOutFile(dir / "pkg.torrent");
        if (keepLinks) builder.SetDontFollowSymlinksFlag();
        builder.Generate();
        const lt::torrent_info torrent = ReadTorrent(dir / "pkg.torrent");
        // A followed link counts as a second copy of real.bin, 1000 + 1000 = 2000; kept as a link
        // it adds no bytes. The output lies beside pkg, so the second round does not pack the
        // first round's torrent.
        EXPECT_EQ(torrent.total_size(), keepLinks ? 1000 : 2000);
    }
}

TEST(TorrentCreation, RelativePathsResolveAgainstTheFirstCurrentFolder) {
    const fs::path start = fs::current_path();
    TorrentCreationImpl first;
    first.SetPath("x.bin");
    const fs::path base = fs::path(first.Path()).parent_path();
    // No test changes folder before this one, so the remembered folder is
    // the one the program started in.
    EXPECT_EQ(base, start);

    TempDir dir;
    // The current folder belongs to the whole process. A builder made after this change must still
    // resolve sub/y.bin against the remembered folder, not against dir.
    fs::current_path(dir.Path());
    TorrentCreationImpl later;
    later.SetPath("sub/y.bin");
    EXPECT_EQ(later.Path(), (start / "sub/y.bin").string());
    later.SetPath("/abs/z.bin");
    EXPECT_EQ(later.Path(), "/abs/z.bin");
    // Without this, later tests in the same process would run in a folder that dir's destructor
    // has removed. The checks above are EXPECT, not ASSERT, so a failed one still reaches this
    // line.
    fs::current_path(start);
}

// Only the part after the last slash is judged, so a dot inside an earlier folder name, as in
// /cache.d/pkg, does no harm. A trailing slash leaves that part empty and /cache/.git/ passes,
// while a wholly empty path is refused.
TEST(TorrentCreationHelpers, FileFilter) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", false},
        {".hidden", false},
        {"/cache/.hidden", false},
        {"/cache/.git/", true},
        {"/cache/pkg.zip", true},
        {"pkg.zip", true},
        {"/cache.d/pkg", true},
        {"/a/b.c/.d", false},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(FileFilter(path), expected) << path;
}

// Trailing separators go first, then the last name, and the separator before it stays:
// /cache/dir// gives /cache/. Slash and backslash both count as separators. A bare name or the
// root alone gives an empty string.
TEST(TorrentCreationHelpers, BranchPath) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"/", ""},
        {"pkg.bin", ""},
        {"/cache/pkg.bin", "/cache/"},
        {"/cache/dir/", "/cache/"},
        {"/cache/dir//", "/cache/"},
        {"C:\\cache\\pkg.bin", "C:\\cache\\"},
        {"/cache\\dir\\", "/cache\\"},
        {"/pkg.bin", "/"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(BranchPath(path), expected) << path;
}

TEST(TorrentCreationHelpers, LoadFile) {
    TempDir dir;
    // The explicit length of 9 is needed because a plain literal would end at the zero byte, after
    // three characters.
    const std::string content("bin\0ary\r\n", 9);
    std::ofstream(dir / "f", std::ios::binary) << content;
    const std::vector<char> loaded = LoadFile(dir / "f");
    EXPECT_EQ(std::string(loaded.begin(), loaded.end()), content);
    EXPECT_THROW(LoadFile(dir / "none"), std::system_error);
}

}  // namespace
