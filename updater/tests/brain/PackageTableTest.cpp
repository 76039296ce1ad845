// The brain's package table on its own: registering and entering packages,
// the access order the pump walks, and the facts it hands to the deletion
// rules (their decisions are in DeletionRulesTest.cpp).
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
    EXPECT_FALSE(DeletionRules::InUse(table.FactsOf("none", seeding)));

    Package row = Row("p");
    row.dst_file = row.filename + ".dst";
    PackageProgress& progress = table.EnterStored(row).second;
    EXPECT_FALSE(DeletionRules::InUse(table.FactsOf("p", seeding)));
    EXPECT_TRUE(asked.empty());  // not shared: not asked
    progress.state = PackageState::Active;
    const DeletionRules::UseFacts facts = table.FactsOf("p", seeding);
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

}  // namespace
}  // namespace Korvane::Updater
