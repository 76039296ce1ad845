// Cache management and the settings reload of the update brain over the
// real repository and real (sparse) files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <ratio>

#include "BrainFixture.h"
#include "support/ClockShift.h"
#include "support/LogCapture.h"

namespace Korvane::Updater {
namespace {

using namespace std::chrono_literals;
using Testing::LogCapture;
using ProductRequest = UpdaterBrain::ProductRequest;
using UpdateResult = UpdaterBrain::UpdateResult;

constexpr char kChannel[] = "UpdaterBrain";
constexpr std::uint64_t kMB = 1024 * 1024;

class CacheTest : public Testing::BrainFixture {
protected:
    // Makes the listed packages accessed in list order, oldest first.
    void AccessInOrder(const std::vector<std::string>& packageIds) {
        for (std::size_t i = 0; i < packageIds.size(); ++i) {
            Sql("update packages set access_time='2020-01-01 00:00:0" + std::to_string(i) + "' where packageId='" +
                packageIds[i] + "'");
        }
    }
    std::set<std::string> StoredIds() {
        std::set<std::string> ids;
        for (const Package& package : Repository().QueryPackages(false)) ids.insert(package.packageId);
        return ids;
    }
    static bool Exists(const std::string& path) { return std::filesystem::exists(path); }
    // Each expiry run reads the TTL once: waits (bounded) for reads beyond `reads`.
    bool ExpiryRunsAgain(int reads) {
        return Korvane::Test::WaitFor([&] { return Config().CacheTtlReads() > reads; }, 30s, 1ms);
    }
};

// After a kill, in stand-alone mode (the folder the updater was started in
// is its working and cache folder), the start removes only what the updater
// can show it made: whatever is in its folder of partial downloads, the
// rows without their file with the torrent files those rows name, and
// resume files whose torrent no kept row has. A user's "*.part" and "*.dst"
// files beside the updater, and a package cached under a name ending in
// ".part", stay.
TEST_F(CacheTest, AtStartOnlyWhatTheUpdaterMadeGoes) {
    const std::string keptHash(40, 'a');
    const std::string goneHash(40, 'b');
    Package kept;
    Package missing;
    Package resized;
    Package dotPart;
    std::vector<std::string> stay;
    std::vector<std::string> gone;
    BootRefreshing([&] {
        kept = StorePackage(folder_, "kept", 4096, true);
        Sql("update packages set magnet='magnet:?xt=urn:btih:" + keptHash + "&dn=kept.zip' where packageId='kept'");
        missing = StorePackage(folder_, "missing", 100, true);
        std::filesystem::remove(missing.filename);
        resized = StorePackage(folder_, "resized", 300);
        std::filesystem::resize_file(resized.filename, 200);
        dotPart = Package("dotpart", WriteFile("dotpart.part", "a package from a URL ending in .part"), "", "", 0, 36);
        Repository().InsertPackage(&dotPart);
        std::filesystem::create_directory(folder_ + "/partial");
        std::filesystem::permissions(folder_ + "/partial", std::filesystem::perms::owner_all);
        gone = {SparseFile(folder_ + "/partial", "killed.zip", 1114112), SparseFile(folder_ + "/partial", "x.part", 1),
                missing.dst_file, WriteFile(goneHash + ".resume", "resume data of no row")};
        stay = {kept.filename,
                kept.dst_file,
                resized.filename,
                dotPart.filename,
                WriteFile(keptHash + ".resume", "resume data of kept"),
                WriteFile("film.mkv.part", "a user's download"),
                WriteFile("report.pdf.part", "a user's download"),
                WriteFile("pattern.dst", "a user's file"),
                WriteFile("orphan.zip.dst", "a torrent file no row names"),
                WriteFile("notes.txt", "a user's file"),
                WriteFile("abc.resume", "not the engine's name"),
                WriteFile(std::string(40, 'C') + ".resume", "not the engine's name"),
                folder_ + "/index.db",
                folder_ + "/partial"};
        std::filesystem::create_directory(folder_ + "/folder.part");
        stay.push_back(folder_ + "/folder.part");
    });
    for (const std::string& path : gone) EXPECT_FALSE(Exists(path)) << path;
    for (const std::string& path : stay) EXPECT_TRUE(Exists(path)) << path;
    EXPECT_EQ(StoredIds(), (std::set<std::string>{"dotpart", "kept"}));
    UpdaterBrain::UpdaterStatus status;
    Brain().GetStatus(&status);
    EXPECT_EQ(status.cache_usage, 4096u + 36u);
}

// The partial folder is emptied only when it is the updater's own: a link
// planted in its place is left alone, and so is the folder it points to.
TEST_F(CacheTest, APartialFolderThatIsALinkIsNeverEmptied) {
    std::string target;
    BootRefreshing([&] {
        std::filesystem::create_directory(folder_ + "/elsewhere");
        target = WriteFile("elsewhere/precious", "not the updater's");
        std::filesystem::create_directory_symlink(folder_ + "/elsewhere", folder_ + "/partial");
    });
    EXPECT_TRUE(Exists(target));
    EXPECT_TRUE(std::filesystem::is_symlink(folder_ + "/partial"));
}

// A package whose URL ends in ".part" is cached as "<id>.part": the start
// keeps it, and it is served from the cache without being fetched again.
TEST_F(CacheTest, APackageNamedLikeAPartialFileSurvivesTheStartAndIsNotFetchedAgain) {
    Product product;
    std::string path;
    Boot([&] {
        product = AddProduct("prod", {3, 1, 0, 0}, "http://127.0.0.1/prod-3.1.part");
        path = WriteFile(product.packageId + ".part", Testing::FakeServerProxy::Content(product.packageId));
        Package cached(product.packageId, path, "", "", 0, std::filesystem::file_size(path));
        Repository().InsertPackage(&cached);
    });
    UseCatalogue();
    ASSERT_TRUE(Exists(path));
    const ProductRequest request("prod", "3.0", "mac", "x64", "en", false);
    UpdateResult result;
    ASSERT_EQ(Brain().UpdateProduct(request, &result).httpResult.status, 503u);
    Access::Pass(Brain());
    EXPECT_EQ(Access::StateOf(Brain(), product.packageId), State::Downloaded);
    UpdateResult served;
    EXPECT_EQ(Brain().UpdateProduct(request, &served).httpResult, (HttpResult{201, ErrorCode::NoError}));
    EXPECT_EQ(served.path, path);
    EXPECT_TRUE(Proxy().Calls().empty());
}

TEST_F(CacheTest, TheReloadTrimsTheCacheBelowItsLimitFromTheLeastRecentlyAccessed) {
    std::vector<Package> stored;
    BootRefreshing([&] {
        stored.push_back(StorePackage(folder_, "p50", 50 * kMB));
        stored.push_back(StorePackage(folder_, "p60", 60 * kMB));
        stored.push_back(StorePackage(folder_, "p70", 70 * kMB, true));
        AccessInOrder({"p50", "p60", "p70"});
    });
    Config().SetCacheSize(100 * kMB);
    Brain().ReloadSettings();

    EXPECT_EQ(StoredIds(), std::set<std::string>{"p70"});
    EXPECT_FALSE(Exists(stored[0].filename));
    EXPECT_FALSE(Exists(stored[1].filename));
    EXPECT_TRUE(Exists(stored[2].filename));
    EXPECT_TRUE(Exists(stored[2].dst_file));
    EXPECT_EQ(Access::PackageIds(Brain()), std::set<std::string>{"p70"});
}

TEST_F(CacheTest, CleanupCases) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> sizes;  // least recently accessed first
        std::uint64_t limit;
        std::set<std::string> kept;
        const char* log;
    };
    const Case cases[] = {
        {"below the limit", {10, 20}, 31, {"a", "b"}, "Current cache_size: 30, cache_size_limit: 31"},
        {"usage equal to the limit ends below it", {10, 20}, 30, {"b"}, nullptr},
        {"limit 0 empties the cache", {10, 20}, 0, {}, nullptr},
        {"usage never falls below: all go", {10, 20, 30}, 5, {}, nullptr},
        {"one package alone only warns",
         {50},
         10,
         {"a"},
         "Single component exceeding cache size limit, adjust the settings."},
    };
    BootRefreshing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            ids.push_back(std::string(1, static_cast<char>('a' + i)));
            StorePackage(folder_, ids.back(), c.sizes[i]);
        }
        AccessInOrder(ids);
        Access::SetCacheLimit(Brain(), c.limit);
        LogCapture log(kChannel);
        Access::CacheCleanup(Brain());
        EXPECT_EQ(StoredIds(), c.kept);
        for (const std::string& id : ids) EXPECT_EQ(Exists(folder_ + "/" + id + ".zip"), c.kept.count(id) == 1) << id;
        if (c.log != nullptr) {
            EXPECT_TRUE(log.Find(Severity::debug, c.log) >= 0 || log.Find(Severity::warning, c.log) >= 0) << c.log;
        }
        Brain().DropCache();
        ASSERT_TRUE(StoredIds().empty());
    }
}

TEST_F(CacheTest, CachedFilesFollowAMovedCacheFolder) {
    const std::string oldFolder = folder_ + "/old";
    const std::string newFolder = folder_ + "/new";
    std::filesystem::create_directories(oldFolder);
    std::filesystem::create_directories(newFolder);
    BootRefreshing([&] {
        Config().SetCacheFolder(oldFolder);
        StorePackage(oldFolder, "p1", 100, true);
        StorePackage(oldFolder, "p2", 200, true);
        StorePackage(oldFolder, "p3", 300);
        StorePackage(oldFolder, "p4", 400, true);
    });
    // p3's name is taken in the new folder: it stays where it is. p4's job
    // runs (it owns its paths): it is not moved.
    std::ofstream(newFolder + "/p3.zip") << "other";
    std::promise<bool> job;
    Access::SetRunningJob(Brain(), "p4", job.get_future());

    Config().SetCacheFolder(newFolder);
    Brain().ReloadSettings();

    for (const std::string id : {"p1", "p2"}) {
        EXPECT_FALSE(Exists(oldFolder + "/" + id + ".zip")) << id;
        EXPECT_FALSE(Exists(oldFolder + "/" + id + ".zip.dst")) << id;
        EXPECT_TRUE(Exists(newFolder + "/" + id + ".zip")) << id;
        EXPECT_TRUE(Exists(newFolder + "/" + id + ".zip.dst")) << id;
        // The stored rows name the files in the folder now configured.
        const Package row = Repository().QueryPackage(id);
        EXPECT_EQ(row.filename, newFolder + "/" + id + ".zip");
        EXPECT_EQ(std::filesystem::file_size(row.filename), id == std::string("p1") ? 100u : 200u);
    }
    EXPECT_TRUE(Exists(oldFolder + "/p3.zip"));
    EXPECT_TRUE(Exists(oldFolder + "/p4.zip"));
    EXPECT_TRUE(Exists(oldFolder + "/p4.zip.dst"));
    EXPECT_FALSE(Exists(newFolder + "/p4.zip"));
    job.set_value(true);

    // A second reload into the same folder moves nothing.
    Brain().ReloadSettings();
    EXPECT_TRUE(Exists(newFolder + "/p1.zip"));
    EXPECT_TRUE(Exists(oldFolder + "/p3.zip"));
}

// The expiry job takes the request lock; the reload holds that lock while
// it replaces the scheduler. Here the old scheduler's expiry job is due all
// the time, so it is waiting for the lock while the reload runs; the reload
// must destroy that scheduler only after letting go of the lock.
TEST_F(CacheTest, TheExpiryJobRunningDuringAReloadDoesNotDeadlock) {
    BootRefreshing();
    Access::SetExpiryPeriod(Brain(), std::chrono::microseconds(1000));
    Brain().ReloadSettings();
    ASSERT_TRUE(ExpiryRunsAgain(Config().CacheTtlReads()));  // due every millisecond now

    Engine().onReload = [] { std::this_thread::sleep_for(200ms); };  // inside the request lock
    auto reload = std::async(std::launch::async, [this] { Brain().ReloadSettings(); });
    if (reload.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "the settings reload deadlocked with the expiry job";
        std::fflush(nullptr);
        _exit(1);  // the blocked threads cannot be joined
    }
    reload.get();
    EXPECT_TRUE(ExpiryRunsAgain(Config().CacheTtlReads()));  // the new scheduler's expiry job runs
}

TEST_F(CacheTest, ExpiryDeletesPackagesStoredAtLeastTheTtlAgoUnlessTheirJobRuns) {
    std::vector<Package> stored;
    BootRefreshing([&] {
        stored.push_back(StorePackage(folder_, "old", 10));
        stored.push_back(StorePackage(folder_, "busy", 10));
        stored.push_back(StorePackage(folder_, "young", 10));
    });
    Config().SetCacheTTL(30);
    Sql("update packages set creation_date=datetime('now','-30 days','-1 minutes') where packageId in ('old','busy')");
    std::promise<bool> job;
    Access::SetRunningJob(Brain(), "busy", job.get_future());
    LogCapture log(kChannel);
    Access::DeleteExpiredCache(Brain());
    job.set_value(true);

    EXPECT_EQ(StoredIds(), (std::set<std::string>{"busy", "young"}));
    EXPECT_FALSE(Exists(stored[0].filename));
    EXPECT_TRUE(Exists(stored[1].filename));
    EXPECT_GE(log.Find(Severity::debug, "2 expired packages"), 0);
    EXPECT_GE(log.Find(Severity::warning, "Abort deletion of package 'busy' as it is in running state."), 0);
}

// The stored creation date measures age on the wall clock, which steps. A
// package used since the start stays while its latest use, on the boot
// clock, is younger than the time to live: the client just handed its path
// still finds the file after the wall clock stepped forward. A package not
// used since the start expires by its stored date alone.
TEST_F(CacheTest, ExpiryKeepsAPackageUsedWithinTheTtlWhateverTheWallClockSays) {
    using Days = std::chrono::duration<std::int64_t, std::ratio<86400>>;
    Product product;
    Package served;
    Package idle;
    Boot([&] {
        product = AddProduct("prod", {3, 1, 0, 0});
        served = CacheProduct(product);
        idle = CachePackage("idle", "not used since the start");
    });
    UseCatalogue();
    Korvane::Test::ClockShift clocks;
    const UpdaterBrain::ProductRequest request("prod", "3.0", "mac", "x64", "en", false);
    UpdaterBrain::UpdateResult result;
    ASSERT_EQ(Brain().UpdateProduct(request, &result).httpResult.status, 503u);
    Access::Pass(Brain());
    ASSERT_EQ(Brain().UpdateProduct(request, &result).httpResult.status, 201u);
    ASSERT_EQ(result.path, served.filename);

    Config().SetCacheTTL(30);
    clocks.SetWallClock(Days(40));
    LogCapture log(kChannel);
    Access::DeleteExpiredCache(Brain());
    EXPECT_EQ(StoredIds(), std::set<std::string>{product.packageId});
    EXPECT_TRUE(Exists(served.filename));
    EXPECT_FALSE(Exists(idle.filename));
    EXPECT_GE(log.Find(Severity::debug, "1 expired packages"), 0);

    // Thirty days on the boot clock (a suspend counts): the latest use is as
    // old as the time to live.
    clocks.SetBootClock(Days(30));
    Access::DeleteExpiredCache(Brain());
    EXPECT_TRUE(StoredIds().empty());
    EXPECT_FALSE(Exists(served.filename));
}

TEST_F(CacheTest, DropCacheAndExpiryDoNothingAfterFinish) {
    BootRefreshing([&] {
        StorePackage(folder_, "a", 10);
        StorePackage(folder_, "b", 10);
    });
    Config().SetCacheTTL(0);  // everything would be expired
    Brain().Finish();
    Brain().DropCache();
    Access::DeleteExpiredCache(Brain());
    EXPECT_EQ(StoredIds(), (std::set<std::string>{"a", "b"}));
}

TEST_F(CacheTest, DropCacheDeletesEveryStoredPackageButNotRegisteredOnes) {
    BootRefreshing([&] {
        StorePackage(folder_, "a", 10, true);
        StorePackage(folder_, "b", 10);
    });
    Access::Register(Brain(), "registered");
    Brain().DropCache();
    EXPECT_TRUE(StoredIds().empty());
    EXPECT_FALSE(Exists(folder_ + "/a.zip"));
    EXPECT_FALSE(Exists(folder_ + "/a.zip.dst"));
    EXPECT_EQ(Access::PackageIds(Brain()), std::set<std::string>{"registered"});
}

}  // namespace
}  // namespace Korvane::Updater
