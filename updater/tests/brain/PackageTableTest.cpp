// The brain's package table on its own: registering and entering packages,
// the access order the pump walks, and the cache's decisions (expiry by the
// latest use, eviction down to a size).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "modules/UpdaterBrain/impl/PackageTable.h"

namespace Korvane::Updater {
namespace {

using namespace std::chrono_literals;

Package Row(const std::string& packageId, std::uint64_t size = 0) {
    return Package(packageId, "/cache/" + packageId + ".zip", "", "", 0, size);
}

// The walk as text: "a b -c" lists the live visits by packageId and the
// stale records with a minus.
std::string Walk(PackageTable& table) REQUIRES(table.Lock()) {
    std::ostringstream text;
    for (const PackageTable::Visit& visit : table.MostRecentFirst()) {
        if (text.tellp() > 0) text << ' ';
        if (visit.entry == nullptr) {
            text << '-' << visit.record.packageId;
        } else {
            EXPECT_EQ(visit.entry->first.packageId, visit.record.packageId);
            EXPECT_EQ(visit.entry->second.lastAccess, visit.record.time);
            text << visit.record.packageId;
        }
    }
    return text.str();
}

// A request's registration of a new package.
void RegisterAndRecord(PackageTable& table, const std::string& id) REQUIRES(table.Lock()) {
    table.RecordAccess(id, table.Register(id).second.lastAccess);
}

// A request's new access of a registered package.
void TouchAndRecord(PackageTable& table, const std::string& id) REQUIRES(table.Lock()) {
    PackageProgress& progress = table.Find(id)->second;
    table.Touch(progress);
    table.RecordAccess(id, progress.lastAccess);
}

std::string Ids(const std::vector<Package>& packages) {
    std::string text;
    for (const Package& package : packages) text += (text.empty() ? "" : " ") + package.packageId;
    return text;
}

TEST(PackageTableTest, RegisterEntersANewPackageOnceAndUsesItNow) {
    PackageTable table;
    PackageTable::Hold hold(table);
    EXPECT_EQ(table.Find("a"), nullptr);
    const auto before = BootClock::now();
    PackageTable::Entry& entry = table.Register("a");
    EXPECT_EQ(entry.first.packageId, "a");
    EXPECT_EQ(entry.second.package.packageId, "a");
    EXPECT_TRUE(entry.second.package.filename.empty());
    EXPECT_EQ(entry.second.state, PackageState::NotStarted);
    EXPECT_EQ(entry.second.error, ErrorCode::NoError);
    ASSERT_TRUE(entry.second.lastUse.has_value());
    EXPECT_GE(*entry.second.lastUse, before);
    EXPECT_TRUE(table.Records().empty()) << "registering records no access";

    // A second registration returns the entry as it is.
    entry.second.state = PackageState::Downloaded;
    const auto access = entry.second.lastAccess;
    PackageTable::Entry& again = table.Register("a");
    EXPECT_EQ(&again, &entry);
    EXPECT_EQ(again.second.state, PackageState::Downloaded);
    EXPECT_EQ(again.second.lastAccess, access);
    EXPECT_EQ(table.Find("a"), &entry);
    EXPECT_EQ(table.Size(), 1U);
}

TEST(PackageTableTest, StoredPackagesEnterWithTheirRowAndNoUse) {
    PackageTable table;
    PackageTable::Hold hold(table);
    PackageTable::Entry& entry = table.EnterStored(Row("a", 7));
    EXPECT_EQ(entry.second.package.filename, "/cache/a.zip");
    EXPECT_EQ(entry.second.package.size, 7U);
    EXPECT_FALSE(entry.second.lastUse.has_value());
    ASSERT_EQ(table.Records().size(), 1U);

    // A package with an entry keeps it; its access is recorded again and
    // the walk still visits it once.
    table.Register("b");
    PackageTable::Entry& kept = table.EnterStored(Row("b", 9));
    EXPECT_TRUE(kept.second.package.filename.empty());
    table.EnterStored(Row("b", 9));
    EXPECT_EQ(table.Records().size(), 3U);
    EXPECT_EQ(Walk(table), "b a");
}

TEST(PackageTableTest, AccessTimesNeverTie) {
    PackageTable table;
    PackageTable::Hold hold(table);
    std::chrono::steady_clock::time_point last{};
    for (int i = 0; i < 1000; ++i) {
        PackageProgress& progress = table.Register("p" + std::to_string(i % 10)).second;
        table.Touch(progress);
        EXPECT_GT(progress.lastAccess, last);
        last = progress.lastAccess;
    }
}

// Each step acts on the table; the walk after the steps lists the packages
// from the most recently accessed on, with the stale records among them.
TEST(PackageTableTest, TheWalkFollowsTheLatestAccesses) {
    struct Case {
        const char* name;
        std::function<void(PackageTable&)> steps;
        const char* walk;
    };
    const Case cases[] = {
        {"empty", [](PackageTable&) {}, ""},
        {"registration order",
         [](PackageTable& t) REQUIRES(t.Lock()) {
             RegisterAndRecord(t, "a");
             RegisterAndRecord(t, "b");
             RegisterAndRecord(t, "c");
         },
         "c b a"},
        {"a new access moves a package to the front and leaves its old record stale",
         [](PackageTable& t) REQUIRES(t.Lock()) {
             RegisterAndRecord(t, "a");
             RegisterAndRecord(t, "b");
             TouchAndRecord(t, "a");
         },
         "a b -a"},
        {"an erased package leaves only a stale record",
         [](PackageTable& t) REQUIRES(t.Lock()) {
             RegisterAndRecord(t, "a");
             RegisterAndRecord(t, "b");
             t.Erase("a");
         },
         "b -a"},
        {"a touch without its record is not visited",
         [](PackageTable& t) REQUIRES(t.Lock()) {
             RegisterAndRecord(t, "a");
             t.Touch(t.Find("a")->second);
         },
         "-a"},
        {"dropped records are gone",
         [](PackageTable& t) REQUIRES(t.Lock()) {
             RegisterAndRecord(t, "a");
             RegisterAndRecord(t, "b");
             TouchAndRecord(t, "a");
             for (const auto& visit : t.MostRecentFirst()) {
                 if (visit.entry == nullptr) t.DropRecord(visit.record);
             }
         },
         "a b"},
        {"taking every entry leaves every record stale",
         [](PackageTable& t) REQUIRES(t.Lock()) {
             RegisterAndRecord(t, "a");
             RegisterAndRecord(t, "b");
             EXPECT_EQ(t.TakeAll().size(), 2U);
             EXPECT_EQ(t.Size(), 0U);
         },
         "-b -a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackageTable table;
        PackageTable::Hold hold(table);
        c.steps(table);
        EXPECT_EQ(Walk(table), c.walk);
    }
}

TEST(PackageTableTest, ExpiryKeepsPackagesUsedWithinTheTimeToLive) {
    struct Case {
        const char* name;
        std::optional<std::chrono::hours> usedAgo;  // empty: no entry
        bool registered;
        unsigned int days;
        bool kept;
    };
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
        PackageTable::Hold hold(table);
        if (c.registered) {
            PackageProgress& progress = table.EnterStored(Row("p")).second;
            if (c.usedAgo) progress.lastUse = BootClock::now() - *c.usedAgo;
        }
        const auto ttl = std::chrono::hours(24) * c.days;
        EXPECT_EQ(PackageTable::KeptAtExpiry(table.FactsOf("p", {}), ttl), c.kept);
        std::vector<std::string> kept;
        const std::vector<Package> expired = table.Expired({Row("p"), Row("other")}, ttl, kept);
        EXPECT_EQ(Ids(expired), c.kept ? "other" : "p other");
        EXPECT_EQ(kept, c.kept ? std::vector<std::string>{"p"} : std::vector<std::string>{});
    }
}

// A package is in use while a job of it runs, while its torrent seeds to a
// connected peer, and for five minutes after a request asked for it.
TEST(PackageTableTest, InUseCases) {
    using Facts = PackageTable::UseFacts;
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
        EXPECT_EQ(PackageTable::InUse(c.facts), c.inUse);
    }
}

// The facts come from the entry: its job, its latest use, and for a shared
// package (only then) whether its torrent seeds to a connected peer.
TEST(PackageTableTest, FactsOfAnEntry) {
    PackageTable table;
    PackageTable::Hold hold(table);
    std::vector<std::string> asked;
    const auto seeding = [&asked](const Package& package) {
        asked.push_back(package.dst_file);
        return true;
    };
    EXPECT_FALSE(PackageTable::InUse(table.FactsOf("none", seeding)));

    Package row = Row("p");
    row.dst_file = row.filename + ".dst";
    PackageProgress& progress = table.EnterStored(row).second;
    EXPECT_FALSE(PackageTable::InUse(table.FactsOf("p", seeding)));
    EXPECT_TRUE(asked.empty());  // not shared: not asked
    progress.state = PackageState::Active;
    const PackageTable::UseFacts facts = table.FactsOf("p", seeding);
    EXPECT_TRUE(facts.seedingToPeer);
    EXPECT_EQ(asked, std::vector<std::string>{row.dst_file});
    EXPECT_FALSE(facts.sinceLastUse);

    progress.state = PackageState::Downloaded;
    progress.lastUse = BootClock::now() - 1min;
    ASSERT_TRUE(table.FactsOf("p", seeding).sinceLastUse);
    EXPECT_GE(*table.FactsOf("p", seeding).sinceLastUse, 1min);
    std::promise<bool> job;
    progress.task = job.get_future();
    EXPECT_TRUE(table.FactsOf("p", seeding).jobRunning);
    job.set_value(true);
}

TEST(PackageTableTest, EvictionTakesTheLeastRecentNotInUseUntilBelowTheLimit) {
    struct Case {
        const char* name;
        std::uint64_t usage;
        std::uint64_t limit;
        const char* inUse;  // packageIds in use
        const char* doomed;
        bool staysOver;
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
        std::vector<PackageTable::Candidate> stored;
        for (const auto& [id, size] :
             std::vector<std::pair<std::string, std::uint64_t>>{{"a", 40}, {"b", 30}, {"c", 20}, {"d", 10}}) {
            stored.push_back({Row(id, size), std::string(c.inUse).find(id) != std::string::npos});
        }
        const PackageTable::Eviction eviction = PackageTable::EvictDownTo(stored, c.usage, c.limit);
        EXPECT_EQ(Ids(eviction.doomed), c.doomed);
        EXPECT_EQ(eviction.staysOver, c.staysOver);
        EXPECT_EQ(eviction.inUseCount, c.inUseCount);
        EXPECT_EQ(eviction.inUseBytes, c.inUseBytes);
    }
    EXPECT_EQ(Ids(PackageTable::EvictDownTo({}, 10, 5).doomed), "");
}

}  // namespace
}  // namespace Korvane::Updater
