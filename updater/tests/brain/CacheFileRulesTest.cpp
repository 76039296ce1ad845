// The rules of what the brain may delete at start and after a failed check
// (CacheFileRules), case by case.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "modules/UpdaterBrain/impl/CacheFileRules.h"

namespace Korvane::Updater {
namespace {

using Place = CacheFileRules::Place;

// The folder decides first and the name second. In the partial folder everything goes except the
// directory entries "." and "..", whatever its extension, while in the cache and working folders
// even names that look temporary, such as "pkg.zip.part" or "x.dst", stay.
TEST(CacheFileRules, OnlyThePartialFolderIsEmptiedForWhatItHolds) {
    struct Case {
        Place place;
        const char* name;
        bool removed;
    };
    const Case cases[] = {
        {Place::PartialFolder, "pkg.zip", true},
        {Place::PartialFolder, "film.mkv.part", true},
        {Place::PartialFolder, ".abc.parts", true},
        {Place::PartialFolder, ".", false},
        {Place::PartialFolder, "..", false},
        {Place::CacheFolder, "pkg.zip.part", false},
        {Place::CacheFolder, "pattern.dst", false},
        {Place::CacheFolder, "pkg.zip", false},
        {Place::WorkingFolder, "report.pdf.part", false},
        {Place::WorkingFolder, "x.dst", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CacheFileRules::RemovedAtStart(c.place, c.name), c.removed)
            << static_cast<int>(c.place) << " " << c.name;
    }
}

// Both conditions must hold: equal sizes do not help when the first argument is false, and one
// byte too few or too many is enough to lose the row.
TEST(CacheFileRules, ARowIsKeptOnlyWithARegularFileOfItsSize) {
    EXPECT_TRUE(CacheFileRules::RowKeptAtStart(true, 100, 100));
    EXPECT_FALSE(CacheFileRules::RowKeptAtStart(true, 99, 100));
    EXPECT_FALSE(CacheFileRules::RowKeptAtStart(true, 101, 100));
    EXPECT_FALSE(CacheFileRules::RowKeptAtStart(false, 100, 100));
}

TEST(CacheFileRules, MagnetHashes) {
    const std::string hash = "0123456789abcdef0123456789abcdef01234567";
    struct Case {
        std::string magnet;
        std::string hash;
    };
    // The result is 40 lower-case hex digits or an empty string. The xt parameter may stand
    // anywhere in the query, and upper-case digits are lowered. A hash of 39 or 41 digits is
    // neither padded nor cut, but gives an empty string.
    const Case cases[] = {
        {"magnet:?xt=urn:btih:" + hash, hash},
        {"magnet:?xt=urn:btih:" + hash + "&dn=pkg.zip", hash},
        {"magnet:?dn=pkg.zip&xt=urn:btih:0123456789ABCDEF0123456789ABCDEF01234567", hash},
        {"magnet:?xt=urn:btih:" + hash.substr(1), ""},
        {"magnet:?xt=urn:btih:" + hash + "0", ""},
        {"magnet:?xt=urn:btih:CIRWQZ3HNFVGW3DNNZXXA4LSON2HK5TX", ""},  // base32: never the engine's form
        {"magnet:?xt=urn:btih:kept", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(CacheFileRules::MagnetHash(c.magnet), c.hash) << c.magnet;
}

TEST(CacheFileRules, ResumeFilesOfNoKeptRowGoAndNothingElse) {
    const std::string kept(40, 'a');
    const std::string other(40, 'b');
    const std::set<std::string> keptHashes{kept};
    struct Case {
        std::string name;
        bool removed;
    };
    // Only a name of exactly 40 lower-case hex digits followed by ".resume" can go, and then only
    // if its digits are not in keptHashes. Names of 39 or 41 digits, a further suffix or the
    // non-hex letter g leave the file alone, although no kept row names it.
    const Case cases[] = {
        {other + ".resume", true},
        {kept + ".resume", false},
        {std::string(40, 'B') + ".resume", false},  // upper case: not the engine's name
        {other.substr(1) + ".resume", false},
        {other + "0.resume", false},
        {other + ".resume.tmp", false},
        {"abc.resume", false},
        {other, false},
        {std::string(40, 'g') + ".resume", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CacheFileRules::ResumeRemovedAtStart(c.name, keptHashes), c.removed) << c.name;
    }
}

// The argument is the path of the torrent file. An empty path means there is no seeding to stop
// and no torrent file to delete; the cached file stays in both cases.
TEST(CacheFileRules, AFailedCheckStopsTheSeedingButKeepsTheFileUntilItIsReplaced) {
    const CacheFileRules::FailedCheck shared = CacheFileRules::OnFailedCheck("/cache/pkg.zip.dst");
    EXPECT_TRUE(shared.stopSeeding);
    EXPECT_TRUE(shared.deleteTorrentFile);
    EXPECT_FALSE(shared.deleteCachedFile);
    const CacheFileRules::FailedCheck unshared = CacheFileRules::OnFailedCheck("");
    EXPECT_FALSE(unshared.stopSeeding);
    EXPECT_FALSE(unshared.deleteTorrentFile);
    EXPECT_FALSE(unshared.deleteCachedFile);
}

}  // namespace
}  // namespace Korvane::Updater
