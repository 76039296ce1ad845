// What the updater may delete, and when (DeletionRules), case by case: at
// start, at expiry, at eviction, after a failed check, at drop_cache, after a
// failed package, and while a job runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "modules/UpdaterBrain/impl/DeletionRules.h"
#include "modules/UpdaterBrain/impl/PackageTable.h"

namespace Korvane::Updater {
namespace {

using namespace std::chrono_literals;
using Place = DeletionRules::Place;

// The path is only text made from the id, and no test here creates the file. The size matters to
// the eviction test alone, so the other tests leave it at 0.
Package Row(const std::string& packageId, std::uint64_t size = 0) {
    return Package(packageId, "/cache/" + packageId + ".zip", "", "", 0, size);
}

// Joins the ids with single spaces in the order given, so one string comparison checks both which
// packages were chosen and their order. An empty list gives an empty string.
std::string Ids(const std::vector<Package>& packages) {
    std::string text;
    for (const Package& package : packages) text += (text.empty() ? "" : " ") + package.packageId;
    return text;
}

// ----- At start

TEST(DeletionRules, OnlyThePartialFolderIsEmptiedForWhatItHolds) {
    struct Case {
        Place place;
        const char* name;
        bool removed;
    };
    // The same name can have two answers: "pkg.zip" goes from the partial folder and stays in the
    // cache folder. A rule that looked at extensions alone would delete a user's "report.pdf.part"
    // from the working folder.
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
        EXPECT_EQ(DeletionRules::RemovedAtStart(c.place, c.name), c.removed)
            << static_cast<int>(c.place) << " " << c.name;
    }
}

// The size must match exactly, so a file that is longer than recorded loses its row just as a
// truncated one does.
TEST(DeletionRules, ARowIsKeptOnlyWithARegularFileOfItsSize) {
    EXPECT_TRUE(DeletionRules::RowKeptAtStart(true, 100, 100));
    EXPECT_FALSE(DeletionRules::RowKeptAtStart(true, 99, 100));
    EXPECT_FALSE(DeletionRules::RowKeptAtStart(true, 101, 100));
    EXPECT_FALSE(DeletionRules::RowKeptAtStart(false, 100, 100));
}

// A dropped row takes the torrent file it names, and only that.
TEST(DeletionRules, ADroppedRowTakesTheTorrentFileItNames) {
    EXPECT_TRUE(DeletionRules::TorrentFileRemovedWithRow("/cache/pkg.zip.dst"));
    EXPECT_FALSE(DeletionRules::TorrentFileRemovedWithRow(""));
}

TEST(DeletionRules, MagnetHashes) {
    const std::string hash = "0123456789abcdef0123456789abcdef01234567";
    struct Case {
        std::string magnet;
        std::string hash;
    };
    // The hash comes back in lower case so that it can be compared with the names of resume files,
    // which are matched in lower case only. Any btih value that is not exactly 40 hex digits, such
    // as the 39 left by substr(1), gives an empty string.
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
    for (const Case& c : cases) EXPECT_EQ(DeletionRules::MagnetHash(c.magnet), c.hash) << c.magnet;
}

// The kept hashes protect their own files, and the strict name pattern protects everything else: a
// file that does not have the form of 40 lower-case hex digits plus ".resume" stays even though no
// kept hash matches it.
TEST(DeletionRules, ResumeFilesOfNoKeptRowGoAndNothingElse) {
    const std::string kept(40, 'a');
    const std::string other(40, 'b');
    const std::set<std::string> keptHashes{kept};
    struct Case {
        std::string name;
        bool removed;
    };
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
        EXPECT_EQ(DeletionRules::ResumeRemovedAtStart(c.name, keptHashes), c.removed) << c.name;
    }
}

// ----- Expiry and eviction

// The expiry's facts come from the package table as the brain reads them.
TEST(DeletionRules, ExpiryKeepsPackagesUsedWithinTheTimeToLive) {
    struct Case {
        const char* name;
        // Counts only when registered is true. Empty then leaves lastUse as EnterStored set it,
        // which stands for a package that was stored but never used.
        std::optional<std::chrono::hours> usedAgo;  // empty: no entry
        bool registered;
        unsigned int days;
        bool kept;
    };
    // With 7 days the limit is 168 hours: a use 144 hours ago keeps the package, one 169 hours ago
    // does not. With zero days even a use at this moment does not keep it, as no age is below
    // zero.
    const Case cases[] = {
        {"no entry", std::nullopt, false, 7, false},
        {"entered at start, never used", std::nullopt, true, 7, false},
        {"used an hour ago", 1h, true, 7, true},
        {"used a day less than the time to live ago", 6 * 24h, true, 7, true},
        {"used just over the time to live ago", 7 * 24h + 1h, true, 7, false},
        {"time to live zero", 0h, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackageTable table;
        // The hold is taken before the table is filled or read and lasts to the end of the round.
        // It is declared after the table, so it is released before the table is destroyed.
        PackageTable::Hold hold(table);
        if (c.registered) {
            PackageProgress& progress = table.EnterStored(Row("p")).second;
            // Moves the last use into the past through the reference into the table, so the test
            // need not wait. The time must come from BootClock, the clock of lastUse.
            if (c.usedAgo) progress.lastUse = BootClock::now() - *c.usedAgo;
        }
        const auto ttl = std::chrono::hours(24) * c.days;
        EXPECT_EQ(DeletionRules::KeptAtExpiry(table.FactsOf("p", {}), ttl), c.kept);
        std::vector<std::string> kept;
        // "other" is never entered in the table, so it expires in every round. It shows that
        // keeping "p" does not keep its neighbour, and that expired packages come back in the
        // order given.
        const std::vector<Package> expired = DeletionRules::Expired(
            {{Row("p"), table.FactsOf("p", {})}, {Row("other"), table.FactsOf("other", {})}}, ttl, kept);
        EXPECT_EQ(Ids(expired), c.kept ? "other" : "p other");
        EXPECT_EQ(kept, c.kept ? std::vector<std::string>{"p"} : std::vector<std::string>{});
    }
}

// A package is in use while a job of it runs, while its torrent seeds to a
// connected peer, and for five minutes after a request asked for it.
TEST(DeletionRules, InUseCases) {
    using Facts = DeletionRules::UseFacts;
    // Each row sets one fact alone, since any one of them is enough. The five minutes exclude
    // their end: 299 seconds after a request the package is in use, at 300 it no longer is.
    const struct {
        const char* name;
        Facts facts;
        bool inUse;
    } cases[] = {
        {"nothing known", Facts{}, false},
        {"a job runs", Facts{true, false, std::nullopt}, true},
        {"seeding to a connected peer", Facts{false, true, std::nullopt}, true},
        {"asked for a second ago", Facts{false, false, 1s}, true},
        {"asked for 4 min 59 s ago", Facts{false, false, 4min + 59s}, true},
        {"asked for 5 minutes ago", Facts{false, false, 5min}, false},
        {"asked for a day ago", Facts{false, false, 24h}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DeletionRules::InUse(c.facts), c.inUse);
    }
}

// Candidates are taken from the front, so the caller must pass them least recently accessed first.
// Each doomed size is subtracted from the usage until it is below the limit. From 100 with limit
// 61, dropping a (40) leaves 60 and ends the walk; with limit 60 that is not yet below, so b goes
// too.
TEST(DeletionRules, EvictionTakesTheLeastRecentNotInUseUntilBelowTheLimit) {
    struct Case {
        const char* name;
        std::uint64_t usage;
        std::uint64_t limit;
        const char* inUse;  // packageIds in use
        const char* doomed;
        // True only when packages in use are what keeps the usage up. With usage 200 and limit 50
        // all four go and 100 remains, yet this is false because none was in use.
        bool staysOver;
        // The count and bytes of packages in use are filled only when staysOver is true. With a in
        // use and limit 61, dropping b and c brings 100 down to 50, so both stay 0 although a was
        // passed over. With a and c in use and limit 25, b and d leave 60, which is reported as 2
        // packages and 60 bytes.
        std::size_t inUseCount;
        std::uint64_t inUseBytes;
    };
    // Least recently accessed first: a (40 bytes), b (30), c (20), d (10).
    const Case cases[] = {
        {"below the limit", 99, 100, "", "", false, 0, 0},
        {"at the limit", 100, 100, "", "a", false, 0, 0},
        {"the first one is enough", 100, 61, "", "a", false, 0, 0},
        {"below, not at, the limit", 100, 60, "", "a b", false, 0, 0},
        {"several", 100, 25, "", "a b c", false, 0, 0},
        {"everything, and still not below", 200, 50, "", "a b c d", false, 0, 0},
        {"limit zero", 100, 0, "", "a b c d", false, 0, 0},
        {"usage the table does not know of", 1000, 950, "", "a b", false, 0, 0},
        {"the least recent in use: the next ones go", 100, 61, "a", "b c", false, 0, 0},
        {"in use and not: only those not in use", 100, 25, "a c", "b d", true, 2, 60},
        {"all in use: nothing goes, over the limit", 100, 61, "a b c d", "", true, 4, 100},
        {"in use but below the limit: nothing to say", 99, 100, "a", "", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DeletionRules::Candidate> stored;
        for (const auto& [id, size] :
             std::vector<std::pair<std::string, std::uint64_t>>{{"a", 40}, {"b", 30}, {"c", 20}, {"d", 10}}) {
            // In use: a job of it runs (InUseCases has the other ways).
            DeletionRules::UseFacts facts;
            // A substring search is enough because the ids are single letters; longer ids could
            // match inside one another.
            facts.jobRunning = std::string(c.inUse).find(id) != std::string::npos;
            stored.push_back({Row(id, size), facts});
        }
        const DeletionRules::Eviction eviction = DeletionRules::EvictDownTo(stored, c.usage, c.limit);
        EXPECT_EQ(Ids(eviction.doomed), c.doomed);
        EXPECT_EQ(eviction.staysOver, c.staysOver);
        EXPECT_EQ(eviction.inUseCount, c.inUseCount);
        EXPECT_EQ(eviction.inUseBytes, c.inUseBytes);
    }
    // A usage over the limit with no stored package to drop is valid input and dooms nothing.
    EXPECT_EQ(Ids(DeletionRules::EvictDownTo({}, 10, 5).doomed), "");
}

// A package alone in a cache over its limit is kept.
TEST(DeletionRules, ASolePackageIsNeverEvicted) {
    // The rule sees only the number of packages, so whether the cache is over its limit must be
    // settled before asking. EvictDownTo makes no such exception in its results: with limit 0 it
    // dooms every candidate.
    EXPECT_FALSE(DeletionRules::SoleOverLimit(0));
    EXPECT_TRUE(DeletionRules::SoleOverLimit(1));
    EXPECT_FALSE(DeletionRules::SoleOverLimit(2));
}

// ----- A failed check

TEST(DeletionRules, AFailedCheckStopsTheSeedingButKeepsTheFileUntilItIsReplaced) {
    // A torrent file path means the package was shared, so seeding stops and that file goes. The
    // cached file itself is left in place until a new download replaces it.
    const DeletionRules::FailedCheck shared = DeletionRules::OnFailedCheck("/cache/pkg.zip.dst");
    EXPECT_TRUE(shared.stopSeeding);
    EXPECT_TRUE(shared.deleteTorrentFile);
    EXPECT_FALSE(shared.deleteCachedFile);
    const DeletionRules::FailedCheck unshared = DeletionRules::OnFailedCheck("");
    EXPECT_FALSE(unshared.stopSeeding);
    EXPECT_FALSE(unshared.deleteTorrentFile);
    EXPECT_FALSE(unshared.deleteCachedFile);
}

// ----- drop_cache, a failed package, a running job

// drop_cache takes every stored package, in order, also those in use.
TEST(DeletionRules, DropCacheTakesEveryStoredPackage) {
    EXPECT_EQ(Ids(DeletionRules::Dropped({Row("a"), Row("b"), Row("c")})), "a b c");
    EXPECT_EQ(Ids(DeletionRules::Dropped({})), "");
}

TEST(DeletionRules, AFailedPackageGoes) {
    // Of these answers only 500 deletes the package. 503 asks the client to come back and 403 and
    // 404 refuse the request, so none of them is a reason to lose a stored file.
    const std::pair<int, bool> answers[] = {{500, true},  {201, false}, {503, false},
                                            {404, false}, {200, false}, {403, false}};
    for (const auto& [status, deleted] : answers) {
        EXPECT_EQ(DeletionRules::DeletedAfterAnswer(status), deleted) << status;
    }
    // The argument tells whether the step failed on a busy database. That failure may pass, so the
    // package is kept; any other failed step deletes it.
    EXPECT_TRUE(DeletionRules::DeletedAfterFailedStep(false));
    EXPECT_FALSE(DeletionRules::DeletedAfterFailedStep(true)) << "a busy database says nothing about the package";
}

// Choosing a package and deleting it are separate decisions. Dropped gets no use facts and also
// names packages with a running job, so this rule must be asked before the deletion itself.
TEST(DeletionRules, NothingIsDeletedWhileItsJobRuns) {
    EXPECT_TRUE(DeletionRules::DeletedNow(false));
    EXPECT_FALSE(DeletionRules::DeletedNow(true));
}

}  // namespace
}  // namespace Korvane::Updater
