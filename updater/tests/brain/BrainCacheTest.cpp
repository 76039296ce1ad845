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
#include "modules/StorageRepository/impl/StorageRepositorySQLImpl.h"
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
    // Stops and destroys the modules before a test's log capture goes, so
    // that no thread of theirs logs into it meanwhile.
    void StopModules() {
        manager_->Destroy();
        manager_.reset();
    }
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
    Sql("update packages set age=30*86400+60 where packageId in ('old','busy')");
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

// A package used since the start stays while its latest use, on the boot
// clock, is younger than the time to live, however long it is stored: the
// client just handed its path still finds the file. A package not used
// since the start expires by its stored age alone.
TEST_F(CacheTest, ExpiryKeepsAPackageUsedWithinTheTtl) {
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
    Sql("update packages set age=40*86400");  // both stored for 40 days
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

// Every start runs the expiry (the settings reload). With the wall clock
// wrong at one start, and right or wrong another way at the next, in one
// boot or across reboots, no package expires; one stored for longer than the
// time to live of real time (between runs, or while running) does.
TEST_F(CacheTest, AWrongWallClockAcrossRestartsNeverExpiresAPackage) {
    using Days = std::chrono::duration<std::int64_t, std::ratio<86400>>;
    struct Start {
        std::chrono::nanoseconds wall;
        bool reboot;
        std::chrono::nanoseconds bootAtStart;  // the boot clock's offset from the start on
        std::chrono::nanoseconds bootLater;    // and from after the start, before the expiry runs
    };
    const struct {
        const char* name;
        std::vector<Start> starts;  // after the one that stored the packages
        bool expired;
    } cases[] = {
        {"the clock 400 days behind at one start, then right",
         {{-Days(400), false, 0s, 0s}, {0s, false, 0s, 0s}},
         false},
        {"the clock 400 days behind after a reboot, then right",
         {{-Days(400), true, 0s, 0s}, {0s, true, 0s, 0s}},
         false},
        {"10 years back, then 10 years back plus 40 days",
         {{-Days(3653), false, 0s, 0s}, {-Days(3653) + Days(40), false, 0s, 0s}},
         false},
        {"10 years back, then 10 years back plus 40 days, with reboots",
         {{-Days(3653), true, 0s, 0s}, {-Days(3653) + Days(40), true, 0s, 0s}},
         false},
        {"40 days ahead at one start, then right", {{Days(40), false, 0s, 0s}, {0s, false, 0s, 0s}}, false},
        {"31 days really pass between runs", {{0s, false, Days(31), 0s}}, true},
        {"31 days really pass across a reboot", {{Days(31), true, 0s, 0s}}, true},
        {"31 days really pass while running", {{0s, false, 0s, Days(31)}}, true},
    };
    std::string bootId = "boot-0";
    int boots = 0;
    StorageRepositorySQLImpl::SetBootIdForTesting([&bootId] { return bootId; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Korvane::Test::ClockShift clocks;
        std::vector<Package> stored;
        BootRefreshing([&] {
            stored.push_back(StorePackage(folder_, "a", 10, true));
            stored.push_back(StorePackage(folder_, "b", 20));
        });
        Config().SetCacheTTL(30);
        Brain().ReloadSettings();
        for (const Start& start : c.starts) {
            manager_->Destroy();
            manager_.reset();
            clocks.SetWallClock(start.wall);
            clocks.SetBootClock(start.bootAtStart);
            if (start.reboot) bootId = "boot-" + std::to_string(++boots);
            BootRefreshing();
            clocks.SetBootClock(start.bootAtStart + start.bootLater);
            Config().SetCacheTTL(30);
            Brain().ReloadSettings();
        }
        if (c.expired) {
            EXPECT_TRUE(StoredIds().empty());
            for (const Package& package : stored) EXPECT_FALSE(Exists(package.filename)) << package.filename;
        } else {
            EXPECT_EQ(StoredIds(), (std::set<std::string>{"a", "b"}));
            for (const Package& package : stored) EXPECT_TRUE(Exists(package.filename)) << package.filename;
            EXPECT_TRUE(Exists(stored[0].dst_file));
        }
        TearDown();
        SetUp();
    }
    StorageRepositorySQLImpl::SetBootIdForTesting({});
}

// The eviction leaves alone what the cache is serving: a package asked for
// within the last five minutes, one whose job runs, one seeding to a
// connected peer. When those alone keep the cache over its limit, it stays
// over it with one warning, and the pump cleans up once they are no longer
// in use.
TEST_F(CacheTest, EvictionLeavesPackagesInUseAloneAndCatchesUpLater) {
    Korvane::Test::ClockShift clocks;
    std::vector<Package> stored;
    BootRefreshing([&] {
        for (const char* id : {"p1", "p2", "p3", "p4"}) stored.push_back(StorePackage(folder_, id, 10 * kMB, true));
        AccessInOrder({"p1", "p2", "p3", "p4"});
    });
    Access::SetCacheLimit(Brain(), 35 * kMB);  // three of them fit

    // p1, the least recently accessed, was just asked for: p2 goes instead.
    Access::Register(Brain(), "p1");
    Access::CacheCleanup(Brain());
    EXPECT_EQ(StoredIds(), (std::set<std::string>{"p1", "p3", "p4"}));
    EXPECT_TRUE(Exists(stored[0].filename));
    EXPECT_FALSE(Exists(stored[1].filename));

    // p3 seeds to a connected peer, p4's job runs, p5 was just asked for
    // and stored: all in use, nothing goes, one warning.
    Access::SetState(Brain(), "p3", State::Active);
    Engine().SetSeedingToPeers({stored[2].dst_file});
    std::promise<bool> job;
    Access::SetRunningJob(Brain(), "p4", job.get_future());
    Access::Register(Brain(), "p5");
    const Package p5 = StorePackage(folder_, "p5", 10 * kMB, true);
    LogCapture log(kChannel);
    Access::CacheCleanup(Brain());
    Access::CacheCleanup(Brain());
    EXPECT_EQ(StoredIds(), (std::set<std::string>{"p1", "p3", "p4", "p5"}));
    const auto warnings = log.FindAll("the cache stays over its limit", Severity::warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].Text().find("limit of " + std::to_string(35 * kMB) + " bytes: 4 packages of " +
                                      std::to_string(40 * kMB) + " bytes are in use"),
              std::string::npos)
        << warnings[0].Text();
    EXPECT_LT(log.Find(Severity::info, "Deleting package in progress"), 0);

    // Five minutes later p1 and p5 are no longer in use: the pump's next
    // clean-up removes p1, the least recently accessed, and that is enough.
    clocks.SetBootClock(std::chrono::minutes(5));
    EXPECT_TRUE(
        Korvane::Test::WaitFor([&] { return StoredIds().count("p1") == 0 && !Exists(stored[0].filename); }, 30s, 1ms));
    EXPECT_EQ(StoredIds(), (std::set<std::string>{"p3", "p4", "p5"}));
    job.set_value(true);
    StopModules();
}

// One clean-up at a time: a request while one runs returns at once and makes
// the running one run once more afterwards, never a second in parallel. And
// nothing of it is an error.
TEST_F(CacheTest, OneCleanupAtATimeAndARequestMeanwhileRunsItOnceMore) {
    std::vector<Package> stored;
    BootRefreshing([&] {
        for (const char* id : {"a", "b", "c"}) stored.push_back(StorePackage(folder_, id, 10, true));
        AccessInOrder({"a", "b", "c"});
    });
    Access::SetCacheLimit(Brain(), 15);
    LogCapture log;
    const auto count = [&log](const std::string& text) { return log.FindAll(text, Severity::debug).size(); };
    Engine().deleteGate.Close();
    auto first = std::async(std::launch::async, [this] { Access::CacheCleanup(Brain()); });
    ASSERT_TRUE(Engine().deleteGate.WaitForCaller());  // the first one deletes "a"
    auto second = std::async(std::launch::async, [this] { Access::CacheCleanup(Brain()); });
    // The second request ends at once; a second clean-up would start instead.
    ASSERT_TRUE(Korvane::Test::WaitFor(
        [&] { return second.wait_for(0s) == std::future_status::ready || count("CacheCleanup() started.") > 1; }, 30s,
        1ms));
    EXPECT_EQ(count("CacheCleanup() started."), 1u) << "two clean-ups ran at once";
    Engine().deleteGate.Open();
    first.get();
    second.get();
    // The first ran twice in a row: "a" and "b" went, then the cache was below its limit.
    std::vector<std::string> runs;
    for (const std::string& text : log.Texts(Severity::debug)) {
        if (text.rfind("CacheCleanup() ", 0) == 0) runs.push_back(text.substr(0, text.find('.') + 1));
    }
    EXPECT_EQ(runs, (std::vector<std::string>{"CacheCleanup() started.", "CacheCleanup() finished.",
                                              "CacheCleanup() started.", "CacheCleanup() finished."}));
    EXPECT_EQ(StoredIds(), std::set<std::string>{"c"});
    EXPECT_EQ(Engine().Deleted(), (std::vector<std::string>{stored[0].dst_file, stored[1].dst_file}));
    EXPECT_TRUE(log.Texts(Severity::error).empty());
    EXPECT_TRUE(log.Texts(Severity::warning).empty());
    StopModules();
}

// Many downloads finishing together each ask for a clean-up: they never
// overlap, and a healthy run logs no error.
TEST_F(CacheTest, ManyFinishedDownloadsInARowCauseNoOverlappingCleanupAndNoErrors) {
    Korvane::Test::ClockShift clocks;
    BootRefreshing();
    std::vector<Package> packages;
    for (int i = 0; i < 16; ++i) {
        const std::string id = "pkg" + std::to_string(i);
        Access::Register(Brain(), id);
        packages.push_back(Access::KeyOf(Brain(), id));
        packages.back().url = "http://127.0.0.1/" + id + ".zip";
        packages.back().hash = "00";
    }
    clocks.SetBootClock(std::chrono::minutes(10));  // asked for long ago: not in use
    Access::SetCacheLimit(Brain(), 3 * Testing::FakeServerProxy::Content("pkg10").size());
    LogCapture log;
    std::vector<std::future<bool>> jobs;
    for (Package& package : packages) {
        jobs.push_back(
            std::async(std::launch::async, [this, &package] { return Access::DownloadJob(Brain(), package); }));
    }
    for (auto& job : jobs) EXPECT_TRUE(job.get());
    int running = 0;
    int runs = 0;
    for (const std::string& text : log.Texts(Severity::debug)) {
        if (text.rfind("CacheCleanup() started.", 0) == 0) {
            ++runs;
            EXPECT_EQ(++running, 1) << "two clean-ups overlapped";
        } else if (text.rfind("CacheCleanup() finished.", 0) == 0) {
            --running;
        }
    }
    EXPECT_GE(runs, 1);
    EXPECT_LE(Repository().QueryPackages(false).size(), 3u);
    EXPECT_TRUE(log.Texts(Severity::error).empty()) << log.Texts(Severity::error).front();
    StopModules();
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
