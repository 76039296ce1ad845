/*
 * Tests the SQLite storage repository from outside, as a module started by a real module manager
 * on a database file in a temporary folder. The fixture's Start registers a fake configurator and
 * the repository, sets the folders and initialises both; Stop undoes this, and the two together
 * simulate restarts. Helpers open a second connection to the same file, which sees committed data
 * only, so tests can tell what is stored from what the repository believes. Later tests shift
 * clocks, fill the disk, damage the file or hold its lock.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <ratio>
#include <string>
#include <thread>
#include <vector>

#include "framework/ModuleManager.h"
#include "framework/ModuleRegistry.h"
#include "framework/RegisterModule.h"
#include "modules/StorageRepository/StorageRepository.h"
#include "modules/StorageRepository/impl/StorageRepositorySQLImpl.h"
#include "sql/SQLConnection.h"
#include "support/ClockShift.h"
#include "support/FakeConfigurator.h"
#include "support/FullDiskVfs.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace fs = std::filesystem;
using namespace Korvane::Updater;
using Korvane::Bax::SQLConnection;
using Korvane::Bax::SQLException;
using Korvane::Updater::Testing::FakeConfigurator;

namespace {

// The schema texts as the package repository must create them.
const char* const kSchemaTexts[] = {
    "create table if not exists product_archs(productId text not null,display_name text,os text not null,arch text not "
    "null,archId text not null,unique(productId, os, arch));",
    "create table if not exists product(indexId integer,packageId text not null unique primary key,version_major "
    "integer not null,version_minor integer not null,patch_number integer not null,build_number integer not null,lang "
    "text,product_arch text not null,hash text not null,url  text not null,unique(version_major, version_minor, "
    "patch_number, build_number, lang, product_arch));",
    "create table if not exists components(indexId integer,packageId text not null unique primary key,componentId text "
    "not null,display_name text,version_major integer not null,version_minor integer not null,patch_number integer not "
    "null,build_number integer not null,hash text not null,url  text not null,product_arch text not "
    "null,product_versions text not null);",
    "create table if not exists component_patch(indexId integer,packageId text not null unique primary "
    "key,base_version text not null,hash text not null,url  text not null,componentPackageId text not null);",
    "create table if not exists packages(packageId text not null unique primary key,filename text not null "
    "unique,dst_file text,magnet   text,type     integer not null,size     integer not null,access_time datetime "
    "default current_timestamp,creation_date datetime default current_timestamp);",
    "create table if not exists indices(url text not null unique,version text);",
};

// Each test starts with a running repository on an empty database in its own folder. Tests may
// stop, alter the file and start again; the folder lasts until the fixture goes.
class StorageRepositoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the working folder is created here. The cache folder is just a path that file names
        // are joined with.
        fs::create_directories(folder_ / "work");
        Start();
    }
    void TearDown() override { Stop(); }

    // The order matters: the configurator must have its folders, and the repository its wait
    // limit, before InitializeAllModules opens the database. Throws what the initialisation
    // throws.
    void Start() {
        using Korvane::Bax::RegisterModule;
        RegisterModule<>("Configurator", {typeid(Configurator)}).CreateFromFunc<&FakeConfigurator::Create>();
        FakeConfigurator::Instance()->SetWorkingPath({(folder_ / "work").string(), 0});
        FakeConfigurator::Instance()->SetCacheFolder(CacheFolder());
        // Registration builds the module and returns it, so it can be configured before it is
        // initialised.
        auto* module = RegisterModule<>("StorageRepository", {typeid(StorageRepository)})
                           .CreateFromFunc<&Korvane::Bax::CreateStorageRepository>();
        // A cast across the class hierarchy, from the module base to the repository interface. The
        // registry keeps the object; repo_ only points at it.
        repo_ = dynamic_cast<StorageRepository*>(module);
        if (startWaitLimit_) dynamic_cast<StorageRepositorySQLImpl&>(*module).SetStartWaitLimit(*startWaitLimit_);
        // Stored in the member before initialising, so that Stop can still destroy the manager
        // when the initialisation throws.
        manager_ = std::make_unique<Korvane::Bax::ModuleManager>();
        manager_->InitializeAllModules();
    }
    // May be called twice, as happens when a test stops the repository itself and TearDown
    // follows. The manager takes the modules down before the registry drops them; repo_ is cleared
    // because its object is gone then.
    void Stop() {
        if (manager_) {
            manager_->Destroy();
            manager_.reset();
        }
        Korvane::Bax::ModuleRegistry::Get().Destroy(true);
        repo_ = nullptr;
    }
    void Restart() {
        Stop();
        Start();
    }
    std::string CacheFolder() const { return (folder_ / "cache").string(); }
    std::string Db() const { return (folder_ / "work" / "index.db").string(); }
    // Runs SQL on a second connection of the same file.
    void Sql(const std::string& sql) {
        // Opened and closed within the call, so no lock outlives it. Connect creates the file if
        // there is none, which lets tests build a database by hand after Stop.
        SQLConnection other;
        other.Connect(Db());
        other.ExecuteStatement(sql);
    }
    // Counts what is committed: rows in the repository's open transaction do not show. The table
    // name is joined into the text because SQL cannot bind names as parameters.
    int Count(const std::string& table) {
        SQLConnection other;
        other.Connect(Db());
        auto count = other.CreateStatement("select count(*) from " + table);
        count->Step();
        return count->GetInt(0);
    }

    // Declared before the path and the manager: folder_ is built from it, and it is destroyed
    // after them.
    Korvane::Test::TempFolder temp_{"repotest-"};
    const fs::path folder_{temp_.Path()};
    std::unique_ptr<Korvane::Bax::ModuleManager> manager_;
    StorageRepository* repo_ = nullptr;
    // Set by a test before Start: how long the start waits for a held database.
    std::optional<std::chrono::milliseconds> startWaitLimit_;
};

// Given in other spellings on purpose: the platform reads back as "mac", and package ids contain
// "macx64".
const Platform kMac("darwin", "amd64");

Product MakeProduct(const std::string& id, const std::string& version, const std::string& name = "N",
                    const std::string& lang = "en") {
    return Product(id, kMac, Version::Parse(version), name, "HASH", "http://h/" + id + ".dmg", lang);
}

// Mind the order: the product id comes first here, but second in the Component constructor.
Component MakeComponent(const std::string& productId, const std::string& id, const std::string& version,
                        const std::string& pattern = ".*") {
    return Component(id, productId, kMac, Version::Parse(version), "Comp", "CH", pattern, "http://h/c.pkg");
}

// The documented tables as they are created, then the age ledger added the
// way it is added to an older file: the packages' age column (SQLite appends
// it to the stored text) and the run_clock table.
TEST_F(StorageRepositoryTest, CreatesTheExactSchemaAndKeepsRowsAcrossRestarts) {
    std::vector<std::string> expected;
    // SQLite keeps the statement text itself, normalised only in its head:
    // "CREATE TABLE" in upper case, "if not exists" and the ";" dropped.
    const std::string head = "create table if not exists ";
    for (const std::string text : kSchemaTexts) {
        // Cuts the 27 characters of the head and the final ";", hence the -1.
        expected.push_back("CREATE TABLE " + text.substr(head.size(), text.size() - head.size() - 1));
        // The space and the bracket make this match the table's name only, not a column whose name
        // contains similar text.
        if (text.find(" packages(") != std::string::npos) {
            // Goes in just before the closing bracket, the last character by now.
            expected.back().insert(expected.back().size() - 1, ", age real not null default 0");
        }
    }
    expected.push_back(
        "CREATE TABLE run_clock(id integer primary key check (id = 1), highest_wall_time real not null, boot_id text "
        "not null, boot_time real not null)");
    {
        SQLConnection other;
        other.Connect(Db());
        // rowid follows the order of creation, so the order of the tables is checked too. The
        // filter on type leaves out the indexes SQLite makes for unique columns.
        auto stored = other.CreateStatement("select sql from sqlite_master where type='table' order by rowid");
        std::vector<std::string> texts;
        while (stored->Step()) texts.push_back(stored->GetText(0));
        EXPECT_EQ(texts, expected);
    }

    repo_->InsertIndex("http://a/index");
    const Product product = MakeProduct("P", "1.0");
    repo_->InsertProduct(&product, 1);
    Restart();
    EXPECT_EQ(repo_->QueryProduct(product.packageId).packageId, product.packageId);
    // The url was stored before the restart, so its old id comes back instead of a new one.
    EXPECT_EQ(repo_->InsertIndex("http://a/index"), 1);
}

TEST_F(StorageRepositoryTest, IndexIdsAreStablePerUrl) {
    EXPECT_EQ(repo_->InsertIndex("http://a/index"), 1);
    EXPECT_EQ(repo_->InsertIndex("http://b/index"), 2);
    EXPECT_EQ(repo_->InsertIndex("http://a/index"), 1);
    // Quotes and SQL inside a url are plain data: the row gets the next id, and the count below
    // shows the table is still there.
    EXPECT_EQ(repo_->InsertIndex("it's \"quoted\"; drop table indices; --"), 3);
    EXPECT_EQ(Count("indices"), 3);
}

TEST_F(StorageRepositoryTest, ProductsRoundTripAndPickTheNewestPerLanguage) {
    const Product first = MakeProduct("AB12", "2.1.0.17", "First");
    // 2.10 is newer than 2.9 as numbers but sorts before it as text, so a text comparison would
    // pick the wrong build.
    const Product newer = MakeProduct("AB12", "2.10.0.1", "Second");
    const Product older = MakeProduct("AB12", "2.9.9.9", "Third");
    // The highest version of all, but in another language: it must not win the query for "en".
    const Product german = MakeProduct("AB12", "3.0", "Fourth", "de");
    for (const Product* p : {&first, &newer, &older, &german}) {
        repo_->InsertProduct(p, 1);
    }
    const Product read = repo_->QueryProduct("ab12macx642-1-0-17en");
    EXPECT_EQ(read.packageId, "ab12macx642-1-0-17en");
    EXPECT_EQ(read.displayName, "First");
    EXPECT_EQ(read.version, (Version{2, 1, 0, 17}));
    EXPECT_EQ(read.hash, "hash");
    EXPECT_EQ(read.url, "http://h/AB12.dmg");
    EXPECT_EQ(read.lang, "en");
    EXPECT_EQ(read.platform.os, "mac");
    // The platform row keeps the name of the first build.
    EXPECT_EQ(repo_->QueryProduct(newer.packageId).displayName, "First");

    // The argument serves as a pattern: its id, platform and language select, while its empty
    // version does not restrict the result.
    const auto newest = repo_->QueryProducts(Product("ab12", kMac, {}, "", "", "", "en"));
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(newest[0].version, (Version{2, 10, 0, 1}));
    EXPECT_EQ(newest[0].packageId, newer.packageId);
    EXPECT_TRUE(repo_->QueryProducts(Product("ab12", kMac, {}, "", "", "", "fr")).empty());
    EXPECT_TRUE(repo_->QueryProducts(Product("ab12", Platform("win", "x64"), {}, "", "", "", "en")).empty());
    // A miss is no error: the result is an empty object, recognised by its empty packageId.
    EXPECT_TRUE(repo_->QueryProduct("missing").packageId.empty());
    EXPECT_EQ(repo_->QueryProduct("missing").version, Version{});
}

TEST_F(StorageRepositoryTest, DuplicateInsertsRaiseConstraintAndStatementsStayUsable) {
    const Product product = MakeProduct("P", "1.0");
    repo_->InsertProduct(&product, 1);
    try {
        repo_->InsertProduct(&product, 1);
        FAIL() << "duplicate product stored";
    } catch (const SQLException& e) {
        EXPECT_EQ(e.code(), 19);
    }
    const Product other = MakeProduct("P", "2.0");
    // The failed insert must have reset its statement; otherwise this ordinary one would fail too.
    EXPECT_NO_THROW(repo_->InsertProduct(&other, 1));

    const Component component = MakeComponent("P", "c", "1.0");
    repo_->InsertComponent(&component, 1);
    EXPECT_THROW(repo_->InsertComponent(&component, 1), SQLException);
    const Patch patch(component.packageId, "0.9", "h", "u");
    repo_->InsertPatch(&patch, 1);
    EXPECT_THROW(repo_->InsertPatch(&patch, 1), SQLException);
    // Same component, different base version: that is enough for a new patch id, so the insert
    // succeeds.
    const Patch second(component.packageId, "0.8", "h", "u");
    EXPECT_NO_THROW(repo_->InsertPatch(&second, 1));
    EXPECT_EQ(Count("product"), 2);
    EXPECT_EQ(Count("component_patch"), 2);
}

TEST_F(StorageRepositoryTest, ComponentsAndPatchesNeedTheirPlatformRow) {
    const Component orphan = MakeComponent("Q", "c", "1.0");
    // No product Q was stored, so no platform row exists. The insert is accepted, but the queries
    // need that row and find nothing.
    repo_->InsertComponent(&orphan, 1);
    EXPECT_TRUE(repo_->QueryComponent(orphan.packageId).componentId.empty());
    EXPECT_TRUE(repo_->QueryComponents(MakeProduct("q", "1.0"), "c").empty());

    const Product product = MakeProduct("P", "1.0");
    repo_->InsertProduct(&product, 1);
    const Component v1 = MakeComponent("P", "Agent", "1.0.3.0", "2\\.1\\..*");
    const Component v2 = MakeComponent("P", "Agent", "1.0.10.0");
    const Component v0 = MakeComponent("P", "Agent", "0.9");
    for (const Component* c : {&v1, &v2, &v0}) {
        repo_->InsertComponent(c, 1);
    }
    const Component read = repo_->QueryComponent(v1.packageId);
    EXPECT_EQ(read.packageId, v1.packageId);
    EXPECT_EQ(read.componentId, "agent");
    EXPECT_EQ(read.productId, "p");
    EXPECT_EQ(read.productVersions, "2\\.1\\..*");
    EXPECT_EQ(read.displayName, "Comp");
    EXPECT_EQ(read.url, "http://h/c.pkg");
    EXPECT_TRUE(read.patches.empty());

    // The version 0 plays no part in the selection: v1 is returned although its pattern 2\.1\..*
    // does not match it. Choosing by pattern is left to the caller.
    const auto all = repo_->QueryComponents(MakeProduct("p", "0"), "agent");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].version, (Version{1, 0, 10, 0}));
    EXPECT_EQ(all[1].version, (Version{1, 0, 3, 0}));
    EXPECT_EQ(all[2].version, (Version{0, 9, 0, 0}));
    EXPECT_EQ(all[1].packageId, v1.packageId);
    EXPECT_TRUE(repo_->QueryComponents(MakeProduct("p", "0"), "Agent").empty());  // id passed unchanged

    const Patch patch(v1.packageId, "1.0.*", "PH", "http://h/p.patch");
    repo_->InsertPatch(&patch, 1);
    const Patch read1 = repo_->QueryPatch(patch.packageId);
    EXPECT_EQ(read1.baseVersion, "1.0.*");
    EXPECT_EQ(read1.componentPackageId, v1.packageId);
    EXPECT_EQ(read1.packageId, patch.packageId);
    // The hash PH comes back in lower case, while the base version pattern above is kept as
    // written.
    EXPECT_EQ(read1.hash, "ph");
    const auto patches = repo_->QueryPatches(v1.packageId);
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(patches[0].url, "http://h/p.patch");
    EXPECT_TRUE(repo_->QueryPatch("none").packageId.empty());
    EXPECT_TRUE(repo_->QueryPatches("none").empty());
}

TEST_F(StorageRepositoryTest, CleanupByIndexAndCleanupAll) {
    const Product a = MakeProduct("A", "1.0");
    const Product b = MakeProduct("B", "1.0");
    const Component ca = MakeComponent("A", "c", "1.0");
    const Component cb = MakeComponent("B", "c", "1.0");
    const Patch pa(ca.packageId, "0.1", "h", "u");
    const Patch pb(cb.packageId, "0.1", "h", "u");
    // On an empty database the two urls get the ids 1 and 2, which the inserts below use directly.
    repo_->InsertIndex("one");
    repo_->InsertIndex("two");
    repo_->InsertProduct(&a, 1);
    repo_->InsertComponent(&ca, 1);
    repo_->InsertPatch(&pa, 1);
    repo_->InsertProduct(&b, 2);
    repo_->InsertComponent(&cb, 2);
    repo_->InsertPatch(&pb, 2);
    const Package package("pkg", "/x/pkg.dmg", "", "", 0, 5);
    repo_->InsertPackage(&package);

    repo_->CleanupIndex(1);
    EXPECT_TRUE(repo_->QueryProduct(a.packageId).packageId.empty());
    EXPECT_TRUE(repo_->QueryComponent(ca.packageId).packageId.empty());
    EXPECT_TRUE(repo_->QueryPatch(pa.packageId).packageId.empty());
    EXPECT_FALSE(repo_->QueryProduct(b.packageId).packageId.empty());
    EXPECT_FALSE(repo_->QueryComponent(cb.packageId).packageId.empty());
    EXPECT_FALSE(repo_->QueryPatch(pb.packageId).packageId.empty());
    // Cleaning an index removes its products, components and patches but keeps its url row, so its
    // id stays valid for the next fill.
    EXPECT_EQ(Count("indices"), 2);

    repo_->StartRepositoryRebuilding();  // committed by CleanupAll
    repo_->CleanupAll();
    for (const char* table : {"product", "components", "component_patch", "indices"}) {
        EXPECT_EQ(Count(table), 0) << table;
    }
    EXPECT_EQ(Count("product_archs"), 0);  // no row names a platform any more
    // Cached packages are no part of the catalogue and survive its cleanup.
    EXPECT_EQ(Count("packages"), 1);
    // No transaction stays open: another connection can write.
    EXPECT_NO_THROW(Sql("insert into indices(url) values('x')"));
}

// Platform rows go once no product or component row names them: with
// every retired product the table would grow for good.
TEST_F(StorageRepositoryTest, PlatformRowsThatNoRowNamesAreDeleted) {
    const Product kept = MakeProduct("Kept", "1.0");
    const Product retired = MakeProduct("Retired", "1.0");
    const Product byComponent = MakeProduct("ByComponent", "1.0");
    const Component component = MakeComponent("ByComponent", "c", "1.0");
    for (const Product* p : {&kept, &retired, &byComponent}) repo_->InsertProduct(p, 1);
    repo_->InsertComponent(&component, 1);
    // Deletes behind the repository's back, which leaves all three platform rows in place.
    // "bycomponent" is then named by its component only, and "retired" by nothing.
    Sql("delete from product where packageId in ('" + retired.packageId + "', '" + byComponent.packageId + "')");
    ASSERT_EQ(Count("product_archs"), 3);

    repo_->DeleteUnusedPlatforms();
    SQLConnection other;
    other.Connect(Db());
    auto rows = other.CreateStatement("select productId from product_archs order by productId");
    std::vector<std::string> left;
    while (rows->Step()) left.push_back(rows->GetText(0));
    // A component listed without a build of its product is still found.
    EXPECT_EQ(left, (std::vector<std::string>{"bycomponent", "kept"}));
    EXPECT_EQ(repo_->QueryComponent(component.packageId).componentId, "c");
    EXPECT_EQ(repo_->QueryProduct(kept.packageId).packageId, kept.packageId);
    // The statement is ready for the next use.
    repo_->InsertProduct(&retired, 1);
    repo_->DeleteUnusedPlatforms();
    // Retired has its product row again, so the second run has nothing to delete: kept,
    // bycomponent and retired remain.
    EXPECT_EQ(Count("product_archs"), 3);
}

TEST_F(StorageRepositoryTest, TransactionsCommitOnceAndOnlyWhenOpen) {
    repo_->StopRepositoryRebuilding();  // nothing open: nothing happens
    repo_->StartRepositoryRebuilding();
    // Were this a nested BEGIN, SQLite would refuse it; the repository must notice that one is
    // open.
    repo_->StartRepositoryRebuilding();  // still one transaction
    repo_->InsertIndex("u");
    EXPECT_EQ(Count("indices"), 0);  // not visible before the commit
    repo_->StopRepositoryRebuilding();
    EXPECT_EQ(Count("indices"), 1);
    repo_->StopRepositoryRebuilding();

    repo_->StartRepositoryRebuilding();
    repo_->InsertIndex("v");
    Restart();  // an open transaction is committed when the repository goes
    EXPECT_EQ(Count("indices"), 2);
}

// A COMMIT that fails (a full disk: SQLite rolls back itself; another
// connection reading: SQLite keeps the transaction) ends the transaction:
// nothing of it stays, and the next rebuild is one transaction again
// instead of rows written one by one.
TEST_F(StorageRepositoryTest, AFailedCommitEndsTheTransactionAndTheNextRebuildIsOneTransaction) {
    // Must exist before Restart, because a connection picks its VFS when it opens, and must
    // outlive that connection, hence the Stop at the end.
    Korvane::Test::FullDiskVfs disk;
    Restart();  // the repository's connection now writes through the VFS

    repo_->StartRepositoryRebuilding();
    repo_->InsertIndex("lost to the full disk");
    // Set only after the insert, so that the commit is what meets the full disk.
    disk.SetFull(true);
    try {
        repo_->StopRepositoryRebuilding();
        ADD_FAILURE() << "the commit did not fail";
    } catch (const SQLException& e) {
        EXPECT_EQ(e.code(), 13);  // database or disk is full
    }
    disk.SetFull(false);
    // Shows that the VFS really refused a write and the error did not come from elsewhere.
    EXPECT_GT(disk.Refused(), 0);
    EXPECT_EQ(Count("indices"), 0);
    repo_->StartRepositoryRebuilding();
    repo_->InsertIndex("kept");
    // Still 0 on a second connection: the insert is waiting in a new transaction. If the failed
    // commit had left the repository believing its old transaction was open, no BEGIN would have
    // run and this row would be visible at once.
    EXPECT_EQ(Count("indices"), 0) << "written outside a transaction";
    repo_->StopRepositoryRebuilding();
    EXPECT_EQ(Count("indices"), 1);

    {
        SQLConnection reader;
        reader.Connect(Db());
        reader.ExecuteStatement("BEGIN");
        // A plain BEGIN takes no lock; the first read does, and the open transaction keeps it
        // after the select has ended. A writer can still prepare its changes beside a reader, so
        // only the commit below fails.
        reader.ExecuteStatement("select count(*) from indices");  // holds the read lock
        repo_->StartRepositoryRebuilding();
        repo_->InsertIndex("lost to the reader");
        try {
            repo_->StopRepositoryRebuilding();
            ADD_FAILURE() << "the commit did not fail";
        } catch (const SQLException& e) {
            EXPECT_EQ(e.code(), 5);  // database is locked
        }
        reader.ExecuteStatement("COMMIT");
    }
    // The reader has gone, yet its going must not let the failed transaction's row through.
    EXPECT_EQ(Count("indices"), 1);
    repo_->StartRepositoryRebuilding();
    repo_->InsertIndex("again");
    EXPECT_EQ(Count("indices"), 1) << "written outside a transaction";
    repo_->StopRepositoryRebuilding();
    EXPECT_EQ(Count("indices"), 2);
    Stop();  // before the VFS goes
}

TEST_F(StorageRepositoryTest, PackagesStoreFileNamesAndFollowTheCacheFolder) {
    EXPECT_EQ(repo_->GetCacheSize(), 0u);
    EXPECT_TRUE(repo_->QueryPackages(false).empty());
    // The size is above 2147483647, the largest signed 32-bit value, so it must be stored and
    // summed in 64 bits.
    const Package full("p1", "/old/cache/p1.dmg", "/old/cache/p1.dmg.dst", "magnet:?a", 0, 4000000000ULL);
    const Package patch("p2", "/old/cache/p2.patch", "", "", 1, 10);
    repo_->InsertPackage(&full);
    repo_->InsertPackage(&patch);

    Package read = repo_->QueryPackage("p1");
    EXPECT_EQ(read.packageId, "p1");
    // Only the file name was stored: /old/cache is dropped and the present cache folder put in
    // front.
    EXPECT_EQ(read.filename, CacheFolder() + "/p1.dmg");
    EXPECT_EQ(read.dst_file, CacheFolder() + "/p1.dmg.dst");
    EXPECT_EQ(read.magnet, "magnet:?a");
    EXPECT_EQ(read.size, 4000000000ULL);
    EXPECT_TRUE(read.url.empty());
    const Package second = repo_->QueryPackage("p2");
    EXPECT_EQ(second.type, 1);
    EXPECT_TRUE(second.dst_file.empty());  // an empty dst_file stays empty
    EXPECT_EQ(repo_->GetCacheSize(), 4000000010ULL);

    FakeConfigurator::Instance()->SetCacheFolder("/moved/cache/");
    // The folder is read anew at each query, and its trailing slash is not doubled.
    EXPECT_EQ(repo_->QueryPackage("p1").filename, "/moved/cache/p1.dmg");

    Package shared = patch;
    shared.dst_file = "/anywhere/p2.patch.dst";
    shared.magnet = "magnet:?b";
    repo_->UpdatePackage(&shared);
    // UpdatePackage, too, keeps only the file name: /anywhere is gone.
    EXPECT_EQ(repo_->QueryPackage("p2").dst_file, "/moved/cache/p2.patch.dst");
    EXPECT_EQ(repo_->QueryPackage("p2").magnet, "magnet:?b");

    repo_->DeletePackage("p1");
    // Deleting or touching an id that does not exist does nothing and does not throw.
    repo_->DeletePackage("absent");
    repo_->UpdateAccessTime("absent");
    EXPECT_TRUE(repo_->QueryPackage("p1").packageId.empty());
    EXPECT_EQ(repo_->QueryPackage("p1").size, 0u);
    ASSERT_EQ(repo_->QueryPackages(false).size(), 1u);

    // A second package with the same file name replaces the row.
    const Package clash("p3", "/c/p2.patch", "", "", 0, 1);
    repo_->InsertPackage(&clash);
    const auto left = repo_->QueryPackages(false);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].packageId, "p3");
}

// The cache size is kept in memory: after every change it must equal the sum
// that a second connection reads from the file.
TEST_F(StorageRepositoryTest, CacheSizeFollowsAddRemoveAndRebuild) {
    // The sum of an empty table is NULL in SQL, so coalesce turns it into 0.
    const auto stored = [&] {
        SQLConnection other;
        other.Connect(Db());
        auto sum = other.CreateStatement("select coalesce(sum(size), 0) from packages");
        sum->Step();
        return static_cast<std::uint64_t>(sum->GetInt64(0));
    };
    const Package a("a", "/c/a", "", "", 0, 100);
    const Package b("b", "/c/b", "", "", 1, 20);
    // The same id with another file name and size, to replace the row of a.
    const Package aAgain("a", "/c/a2", "", "", 0, 1000);
    // Another id whose path ends in the same file name as b's. File names are unique in the table
    // and folders are not stored, so this one replaces b.
    const Package sameFile("c", "/elsewhere/b", "", "", 0, 3);
    Package shared = sameFile;
    shared.magnet = "magnet:?c";
    struct Step {
        const char* what;
        std::function<void()> change;
        std::uint64_t expected;
    };
    // The sums: a gives 100 and b adds 20. Storing a again swaps 100 for 1000, making 1020.
    // Package c pushes out b, so 20 goes and 3 comes: 1003. Deleting a leaves 3, and deleting c
    // leaves 0. The steps build on each other, so their order is fixed.
    const Step steps[] = {
        {"first package", [&] { repo_->InsertPackage(&a); }, 100},
        {"second package", [&] { repo_->InsertPackage(&b); }, 120},
        {"same id stored again", [&] { repo_->InsertPackage(&aAgain); }, 1020},
        {"same file name replaces a row", [&] { repo_->InsertPackage(&sameFile); }, 1003},
        {"update keeps the size", [&] { repo_->UpdatePackage(&shared); }, 1003},
        {"delete", [&] { repo_->DeletePackage("a"); }, 3},
        {"delete of an absent package", [&] { repo_->DeletePackage("absent"); }, 3},
        {"catalogue cleanup", [&] { repo_->CleanupAll(); }, 3},
        {"restart", [&] { Restart(); }, 3},
        {"delete of the last package", [&] { repo_->DeletePackage("c"); }, 0},
    };
    EXPECT_EQ(repo_->GetCacheSize(), 0u);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // The repository's own figure first, then the file's: a change that updates just one of
        // them fails here.
        EXPECT_EQ(repo_->GetCacheSize(), step.expected);
        EXPECT_EQ(stored(), step.expected);
    }

    // Inside the rebuild transaction the repository sees its own writes
    // before they are committed, as a read of the file through its
    // connection would.
    repo_->InsertPackage(&b);
    // Committed so far is b with 20. Inside the transaction a adds 100 and b goes, so the
    // repository says 100 while the file still says 20.
    repo_->StartRepositoryRebuilding();
    repo_->InsertPackage(&a);
    repo_->DeletePackage("b");
    EXPECT_EQ(repo_->GetCacheSize(), 100u);
    EXPECT_EQ(stored(), 20u);
    repo_->StopRepositoryRebuilding();
    EXPECT_EQ(stored(), 100u);
    repo_->StartRepositoryRebuilding();
    repo_->InsertPackage(&b);
    Restart();  // commits the open transaction and reads the file again
    // The committed 100 of a plus the 20 of b, which the restart saved.
    EXPECT_EQ(repo_->GetCacheSize(), 120u);
    EXPECT_EQ(stored(), 120u);
}

TEST_F(StorageRepositoryTest, AccessOrderAndExpiry) {
    for (const char* id : {"a", "b", "c"}) {
        const Package p(id, std::string("/c/") + id, "", "", 0, 1);
        repo_->InsertPackage(&p);
    }
    // Set by hand because current_timestamp has a resolution of one second, so rows inserted
    // together would tie.
    Sql("update packages set access_time='2020-01-03 00:00:00' where packageId='a'");
    Sql("update packages set access_time='2020-01-01 00:00:00' where packageId='b'");
    Sql("update packages set access_time='2020-01-02 00:00:00' where packageId='c'");
    auto ordered = repo_->QueryPackages(true);
    ASSERT_EQ(ordered.size(), 3u);
    EXPECT_EQ(ordered[0].packageId, "b");
    EXPECT_EQ(ordered[1].packageId, "c");
    EXPECT_EQ(ordered[2].packageId, "a");
    repo_->UpdateAccessTime("b");
    // The access time is now today's, later than the 2020 dates of the others, so b moves from
    // first to last.
    EXPECT_EQ(repo_->QueryPackages(true).back().packageId, "b");

    // With a limit of 0 days even a package just stored counts as expired.
    EXPECT_EQ(repo_->QueryExpiredComponents(0).size(), 3u);
    EXPECT_TRUE(repo_->QueryExpiredComponents(1).empty());
    // Ages are in seconds: a gets 3 days and 1 hour, c below 2 days and 1 hour. A limit of 3 days
    // is 259200 s, which a's 262800 passes and c's 176400 does not. The extra hour keeps the
    // result clear of the boundary.
    Sql("update packages set age=3*86400+3600 where packageId='a'");
    Sql("update packages set age=2*86400+3600 where packageId='c'");
    auto expired = repo_->QueryExpiredComponents(3);
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].packageId, "a");
    EXPECT_EQ(repo_->QueryExpiredComponents(1).size(), 2u);
    // Storing a package again starts its age anew.
    const Package again("a", "/c/a", "", "", 0, 1);
    // The row of the same id is replaced, so its age goes back to 0.
    repo_->InsertPackage(&again);
    EXPECT_TRUE(repo_->QueryExpiredComponents(3).empty());
}

TEST(StorageRepositoryAge, TimeBetweenRunsIsTheBootClocksOrHowFarTheWallClockMovedBeyondItsHighest) {
    using Clock = StorageRepositorySQLImpl::RunClock;
    // A clock holds the wall time, the boot id and the boot time. With equal boot ids only the
    // boot times count: 150 - 50 = 100, though the wall clock moved by 9999. With different ids
    // the wall clock's advance counts, 3600 in the first reboot case, and a step backwards gives
    // 0, not a negative time. Two empty ids do not count as the same boot: the last case gives 60
    // and not 100.
    const struct {
        const char* name;
        std::optional<Clock> last;
        Clock now;
        double between;
    } cases[] = {
        {"a new file: nothing", std::nullopt, {1e9, "b1", 50}, 0},
        {"one boot: the boot clock's time", Clock{1e9, "b1", 50}, {1e9 + 9999, "b1", 150}, 100},
        {"one boot, the wall clock 400 days behind", Clock{1e9, "b1", 50}, {1e9 - 400 * 86400.0, "b1", 60}, 10},
        {"one boot, the boot clock not later (cannot be): nothing", Clock{1e9, "b1", 50}, {1e9, "b1", 40}, 0},
        {"a reboot: the wall clock moved on", Clock{1e9, "b1", 50}, {1e9 + 3600, "b2", 5}, 3600},
        {"a reboot, the wall clock where it was", Clock{1e9, "b1", 50}, {1e9, "b2", 5}, 0},
        {"a reboot, the wall clock behind its highest", Clock{1e9, "b1", 50}, {1e9 - 400 * 86400.0, "b2", 5}, 0},
        {"no boot id to compare: as after a reboot", Clock{1e9, "", 50}, {1e9 + 60, "", 150}, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Exact comparison of doubles works here because all values are whole numbers that a
        // double holds exactly.
        EXPECT_EQ(StorageRepositorySQLImpl::TimeBetweenRuns(c.last, c.now), c.between);
    }
}

// The age that expiry compares with the time to live counts only real time:
// the boot clock while the repository is open and between runs in one boot;
// after a reboot only how far the wall clock moved beyond the highest time
// it showed before. So a wall clock wrong either way, stepped within a run or
// between runs, never makes a package expire early, and a package stored
// while the clock was ahead still expires after the time to live of real
// time.
TEST_F(StorageRepositoryTest, TheAgeOfPackagesCountsOnlyTimeThatReallyPassed) {
    using Days = std::chrono::duration<std::int64_t, std::ratio<86400>>;
    const auto expired = [&](std::uint32_t days) {
        std::vector<std::string> list;
        for (const Package& package : repo_->QueryExpiredComponents(days)) list.push_back(package.packageId);
        // Sorted, so that the comparison does not depend on the order in which the query returns
        // packages.
        std::sort(list.begin(), list.end());
        return list;
    };
    const std::vector<std::string> both{"a", "b"};
    const std::vector<std::string> none;
    enum Restart { kRunOn, kRestart, kReboot };
    // Each step: the wall and boot clock offsets, whether the repository
    // restarts first (in the same boot or after a reboot), and what has
    // expired after 30 days.
    struct Step {
        // Both offsets are measured from the real clocks and replace the earlier ones instead of
        // adding up, so {} means the right time again.
        std::chrono::nanoseconds wall;
        std::chrono::nanoseconds boot;
        Restart restart;
        std::vector<std::string> expired;
    };
    // With a limit of 30 days, 31 real days must expire both packages and any mere clock error
    // none. The pairs with ten years back plus 40 days catch a ledger that compares each start
    // with the previous one: 40 days seem to pass, but the wall clock is still far below its
    // highest. Across a reboot 31 days are shown by the wall clock, since the boot clock starts
    // anew; within a boot they are shown by the boot clock.
    const struct {
        const char* name;
        std::chrono::nanoseconds storedAt;  // wall clock offset when the packages are stored
        std::vector<Step> steps;
    } cases[] = {
        {"a start with the clock 400 days behind, then right",
         {},
         {{-Days(400), {}, kRestart, none}, {{}, {}, kRestart, none}}},
        {"a reboot with the clock 400 days behind, then right",
         {},
         {{-Days(400), {}, kReboot, none}, {{}, {}, kReboot, none}}},
        {"ten years back, then ten years back plus 40 days",
         {},
         {{-Days(3653), {}, kRestart, none}, {-Days(3653) + Days(40), {}, kRestart, none}}},
        {"ten years back, then ten years back plus 40 days, with reboots",
         {},
         {{-Days(3653), {}, kReboot, none}, {-Days(3653) + Days(40), {}, kReboot, none}}},
        {"a start with the clock 40 days ahead, then right",
         {},
         {{Days(40), {}, kRestart, none}, {{}, {}, kRestart, none}}},
        {"stepped back within a run, then forward again", {}, {{-Days(400), {}, kRunOn, none}, {{}, {}, kRunOn, none}}},
        {"stepped 40 days ahead within a run, then back", {}, {{Days(40), {}, kRunOn, none}, {{}, {}, kReboot, none}}},
        {"31 days pass between runs", {}, {{{}, Days(31), kRestart, both}}},
        {"31 days pass across a reboot", {}, {{Days(31), {}, kReboot, both}}},
        {"31 days pass while running (a suspend counts)", {}, {{{}, Days(31), kRunOn, both}}},
        {"stored with the clock ten years ahead: 31 days later",
         Days(3653),
         {{{}, {}, kReboot, none}, {{}, Days(31), kRunOn, both}}},
    };
    int boots = 0;
    std::string bootId = "boot-0";
    // The function refers to the local bootId and is stored beyond this object, so it must be
    // taken out again before the test ends.
    StorageRepositorySQLImpl::SetBootIdForTesting([&bootId] { return bootId; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stop();
        // Each case starts without packages and without a remembered highest wall time; the file
        // can go because Stop has closed it.
        fs::remove(Db());
        Korvane::Test::ClockShift clocks;
        // Set before Start, so that the repository sees the shifted time from its opening on.
        clocks.SetWallClock(c.storedAt);
        Start();
        for (const char* id : {"a", "b"}) {
            const Package p(id, std::string("/c/") + id, "", "", 0, 1);
            repo_->InsertPackage(&p);
        }
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& step = c.steps[i];
            // The old run ends before the clocks move and the new one starts after, so the shift
            // falls between the runs. With kRunOn the clocks move under the open repository
            // instead.
            if (step.restart != kRunOn) Stop();
            clocks.SetWallClock(step.wall);
            clocks.SetBootClock(step.boot);
            // A new id for each simulated reboot. The counter runs on across the cases, so no id
            // comes back.
            if (step.restart == kReboot) bootId = "boot-" + std::to_string(++boots);
            if (step.restart != kRunOn) Start();
            EXPECT_EQ(expired(30), step.expired);
        }
        Stop();
        Start();
    }
    StorageRepositorySQLImpl::SetBootIdForTesting({});
}

// An index.db made before the age ledger existed opens: its packages are
// kept, start with age 0 and age from then on.
TEST_F(StorageRepositoryTest, AnIndexDbWithoutTheAgeLedgerOpensAndItsPackagesAgeFromThen) {
    using Days = std::chrono::duration<std::int64_t, std::ratio<86400>>;
    Stop();
    fs::remove(Db());
    // These texts lack the age column and the run_clock table, which makes the file an old one.
    for (const char* text : kSchemaTexts) Sql(text);
    // The creation date of 2001 must not count: expiry goes by the age, which begins at the
    // migration.
    Sql("insert into packages(packageId,filename,dst_file,magnet,type,size,creation_date) "
        "values('old','old.zip','','',0,7,'2001-01-01 00:00:00')");
    Start();
    EXPECT_EQ(repo_->QueryPackage("old").size, 7u);
    EXPECT_EQ(repo_->QueryExpiredComponents(0).size(), 1u);
    EXPECT_TRUE(repo_->QueryExpiredComponents(1).empty());
    Korvane::Test::ClockShift clocks;
    // Two days on the boot clock while the repository is open take the package past a limit of one
    // day.
    clocks.SetBootClock(Days(2));
    EXPECT_EQ(repo_->QueryExpiredComponents(1).size(), 1u);
    Restart();  // opens the file it migrated
    // The two days were saved when the run ended, or the package would be young again here.
    EXPECT_EQ(repo_->QueryExpiredComponents(1).size(), 1u);
    EXPECT_EQ(repo_->GetCacheSize(), 7u);
}

TEST_F(StorageRepositoryTest, PackageQueriesAfterFinishFail) {
    const Package p("p", "/c/p", "", "", 0, 1);
    repo_->InsertPackage(&p);
    // Calls the module's Finish directly, without the manager. From here on the repository cannot
    // get the cache folder, which it needs to build the path of a package it has found.
    dynamic_cast<Korvane::Bax::Module*>(repo_)->Finish();
    EXPECT_THROW(repo_->QueryPackage("p"), std::runtime_error);
    EXPECT_THROW(repo_->QueryPackages(false), std::runtime_error);
    EXPECT_TRUE(repo_->QueryPackage("none").packageId.empty());  // no row: no folder needed
    // The statement was reset by the failure and works again.
    EXPECT_EQ(repo_->GetCacheSize(), 1u);
}

TEST_F(StorageRepositoryTest, OperationsFromManyThreadsAreSerialised) {
    const Product product = MakeProduct("P", "1.0");
    repo_->InsertProduct(&product, 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t, &product] {
            for (int i = 0; i < 20; ++i) {
                const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
                // The ids and file names differ between threads and rounds, from t0-0 to t3-19, so
                // no insert replaces another's row.
                const Package package(id, "/c/" + id, "", "", 0, 2);
                repo_->InsertPackage(&package);
                repo_->UpdateAccessTime(id);
                EXPECT_EQ(repo_->QueryPackage(id).packageId, id);
                EXPECT_EQ(repo_->QueryProduct(product.packageId).packageId, product.packageId);
                // The result depends on the other threads, so it is not checked; the call is here
                // to run among their writes.
                repo_->GetCacheSize();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // 4 threads with 20 packages each make 80, and at 2 bytes each the size is 160.
    EXPECT_EQ(repo_->QueryPackages(true).size(), 80u);
    EXPECT_EQ(repo_->GetCacheSize(), 160u);
}

// Reads in binary, so the comparison is byte for byte. A file that cannot be opened gives an empty
// string.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A damaged index.db (garbage, or cut in half) is moved aside with its
// journal, replacing an older copy, and the start goes on with a new one.
TEST_F(StorageRepositoryTest, ADamagedDatabaseIsMovedAsideAndANewOneMade) {
    // A file of many pages, so that half of it misses some.
    repo_->StartRepositoryRebuilding();
    // All in one transaction, because 3000 separate commits would be slow. The names of 100
    // characters make the file grow.
    for (int i = 0; i < 3000; ++i) {
        const Product product = MakeProduct("P" + std::to_string(i), "1.0", std::string(100, 'n'));
        repo_->InsertProduct(&product, 1);
    }
    repo_->StopRepositoryRebuilding();
    Stop();
    // Read after Stop, when everything has been written to the file.
    const std::string whole = ReadAll(Db());
    ASSERT_GT(whole.size(), 200000u);

    struct Case {
        const char* name;
        std::string content;
        bool journal;
    };
    // The garbage has no SQLite header at all. The half file still has a valid one, and only its
    // missing pages give the damage away, so looking at the header would not be enough.
    const Case cases[] = {
        {"garbage", std::string(8192, 'x'), false},
        {"cut in half", whole.substr(0, whole.size() / 2), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The stream is a temporary that closes at the end of the statement, so the content is on
        // file before Start opens it.
        std::ofstream(Db(), std::ios::binary | std::ios::trunc) << c.content;
        if (c.journal) std::ofstream(Db() + "-journal", std::ios::binary) << "";  // an empty journal is not hot
        // Planted in both cases. Where the damaged file has no journal, this leftover must be
        // deleted, or it would lie beside a copy it does not belong to.
        std::ofstream(Db() + ".corrupt-journal", std::ios::binary) << "older copy's journal";
        Korvane::Updater::Testing::LogCapture log("StorageRepository");
        ASSERT_NO_THROW(Start());
        ASSERT_NE(repo_, nullptr);
        const auto lines = log.FindAll("index.db is damaged", Severity::error);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].message.find("'" + Db() + "' moved to '" + Db() + ".corrupt'"), std::string::npos)
            << lines[0].message;
        EXPECT_EQ(ReadAll(Db() + ".corrupt"), c.content);
        // Present only if the damaged file brought its own journal, which then replaced the
        // planted one.
        EXPECT_EQ(fs::exists(Db() + ".corrupt-journal"), c.journal);
        EXPECT_FALSE(fs::exists(Db() + "-journal"));
        // The new database works and is empty.
        EXPECT_TRUE(repo_->QueryPackages(false).empty());
        // The id 1 shows that the table of indices began empty.
        EXPECT_EQ(repo_->InsertIndex("u"), 1);
        const Package package("p", "/c/p", "", "", 0, 7);
        repo_->InsertPackage(&package);
        EXPECT_EQ(repo_->GetCacheSize(), 7u);
        Stop();
    }
    Start();  // a sound file stays where it is
    // This is the package stored in the last round's new database.
    EXPECT_EQ(repo_->QueryPackage("p").size, 7u);
}

// A database another connection holds at start is waited for, with one
// line in the log, and the start goes on once it is free. Once started, a
// held database fails at once again: requests are told to ask again later,
// never kept waiting.
TEST_F(StorageRepositoryTest, AStartWaitsForADatabaseAnotherConnectionHolds) {
    const Package package("p", "/c/p", "", "", 0, 7);
    repo_->InsertPackage(&package);
    Stop();
    SQLConnection holder;
    holder.Connect(Db());
    holder.ExecuteStatement("BEGIN EXCLUSIVE");

    Korvane::Updater::Testing::LogCapture log("StorageRepository");
    // Looks the lines up on each call, so it can be polled while the start is under way.
    const auto waitLines = [&] { return log.FindAll("index.db is in use by another program", Severity::warning); };
    // On a thread of its own, because Start blocks until the lock is released, and this thread is
    // the one that releases it.
    auto start = std::async(std::launch::async, [&] { Start(); });
    const auto started = [&] { return start.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    // Either outcome ends the wait, and the next line tells them apart: a start that is over by
    // now did not wait for the holder.
    ASSERT_TRUE(Korvane::Test::WaitFor([&] { return !waitLines().empty() || started(); }));
    ASSERT_FALSE(started()) << "did not wait: " << ::testing::PrintToString(log.Lines());
    holder.ExecuteStatement("COMMIT");
    // Rethrows an error of the start. It also synchronises with that thread, so repo_ and
    // manager_, which were set there, can be read from here on.
    ASSERT_NO_THROW(start.get());
    ASSERT_EQ(waitLines().size(), 1u);
    EXPECT_NE(waitLines()[0].message.find("waiting up to 60 s"), std::string::npos) << waitLines()[0].message;
    EXPECT_EQ(repo_->QueryPackage("p").size, 7u);

    holder.ExecuteStatement("BEGIN EXCLUSIVE");
    const auto asked = std::chrono::steady_clock::now();
    try {
        repo_->QueryPackage("p");
        ADD_FAILURE() << "read a database another connection holds";
    } catch (const SQLException& e) {
        EXPECT_EQ(e.code(), 5);
    }
    // 30 seconds leaves room for a slow machine but is well below the 60 a start may wait, so a
    // request that used the start's limit would be caught.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30)) << "a request waited";
    holder.ExecuteStatement("COMMIT");
    EXPECT_EQ(waitLines().size(), 1u);
}

// Past its limit the start fails as it did without waiting ("database is
// locked"), and only damage moves the file aside: the held one stays.
TEST_F(StorageRepositoryTest, ADatabaseHeldPastTheLimitFailsTheStartAndIsNotMovedAside) {
    const Package package("p", "/c/p", "", "", 0, 7);
    repo_->InsertPackage(&package);
    Stop();
    {
        SQLConnection holder;
        holder.Connect(Db());
        holder.ExecuteStatement("BEGIN EXCLUSIVE");
        // Start passes this on before initialising. It stays set for later starts of this test.
        startWaitLimit_ = std::chrono::milliseconds(200);
        Korvane::Updater::Testing::LogCapture log("StorageRepository");
        const auto began = std::chrono::steady_clock::now();
        try {
            // Throws out of InitializeAllModules. The manager is already stored in manager_, so
            // the Stop below can clean up the half-finished start.
            Start();
            ADD_FAILURE() << "started on a locked database";
        } catch (const SQLException& e) {
            EXPECT_EQ(e.code(), 5);
            EXPECT_STREQ(e.what(), "database is locked");
        }
        // The start must have used its whole limit before it gave up.
        EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(200));
        const auto lines = log.FindAll("index.db is in use by another program", Severity::warning);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].message.find("waiting up to 0.2 s"), std::string::npos) << lines[0].message;
        // Cleans up while the file is still held, so closing after a failed start must not need
        // the lock.
        Stop();
        holder.ExecuteStatement("COMMIT");
    }
    EXPECT_FALSE(fs::exists(Db() + ".corrupt"));
    // The lock has gone, so the same limit does no harm, and the package shows that the file is
    // the original one.
    Start();
    EXPECT_EQ(repo_->QueryPackage("p").size, 7u);
}

// A file made by a newer version may hold more columns: stored packages are
// read by column name.
TEST_F(StorageRepositoryTest, PackagesOfATableWithMoreColumnsAreReadByName) {
    Stop();
    fs::remove(Db());
    // The extra first column moves the others along by one, so a read by position would take "x"
    // for the packageId. The age column is absent as well and has to be added by the start.
    Sql("create table packages(added_first text,packageId text not null unique primary key,filename text not null "
        "unique,dst_file text,magnet text,type integer not null,size integer not null,access_time datetime default "
        "current_timestamp,creation_date datetime default current_timestamp,added_last integer)");
    Sql("insert into packages(added_first,packageId,filename,dst_file,magnet,type,size,added_last) "
        "values('x','p','p.zip','p.zip.dst','magnet:?p',1,42,9)");
    Start();
    const Package stored = repo_->QueryPackage("p");
    EXPECT_EQ(stored.packageId, "p");
    EXPECT_EQ(stored.filename, CacheFolder() + "/p.zip");
    EXPECT_EQ(stored.dst_file, CacheFolder() + "/p.zip.dst");
    EXPECT_EQ(stored.magnet, "magnet:?p");
    EXPECT_EQ(stored.type, 1);
    EXPECT_EQ(stored.size, 42u);
    ASSERT_EQ(repo_->QueryPackages(true).size(), 1u);
    EXPECT_EQ(repo_->QueryPackages(false)[0].size, 42u);
    // The expiry query has its own select, so it is checked for reading by name too.
    EXPECT_EQ(repo_->QueryExpiredComponents(0).at(0).filename, stored.filename);
    EXPECT_EQ(repo_->GetCacheSize(), 42u);
}

// Works without the fixture, whose SetUp would create the working folder, and so registers and
// destroys the modules itself.
TEST(StorageRepositoryOpen, MissingWorkingFolderFailsCleanly) {
    // The process id keeps test runs at the same time apart. Two levels are missing, not just the
    // last.
    const std::string missing =
        (fs::temp_directory_path() / ("repotest-missing-" + std::to_string(::getpid())) / "no").string();
    using Korvane::Bax::RegisterModule;
    RegisterModule<>("Configurator", {typeid(Configurator)}).CreateFromFunc<&FakeConfigurator::Create>();
    FakeConfigurator::Instance()->SetWorkingPath({missing, 0});
    RegisterModule<>("StorageRepository", {typeid(StorageRepository)})
        .CreateFromFunc<&Korvane::Bax::CreateStorageRepository>();
    {
        Korvane::Bax::ModuleManager manager;
        try {
            manager.InitializeAllModules();
            ADD_FAILURE() << "opened a database in a missing folder";
        } catch (const SQLException& e) {
            // The wrapper's code for a file that cannot be opened arrives unchanged through the
            // manager.
            EXPECT_EQ(e.code(), -1);
        }
        // Needed after a failed initialisation too, and before the registry is emptied below.
        manager.Destroy();
    }
    Korvane::Bax::ModuleRegistry::Get().Destroy(true);
    // The failed start must not have created the folder either.
    EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
