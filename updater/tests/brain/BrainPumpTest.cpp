// The package pump: states, sharing limits, access records, start-up load,
// and the pump thread itself.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BrainFixture.h"
#include "support/LogCapture.h"

namespace Korvane::Updater::Testing {
namespace {

// Another connection to index.db that holds a transaction of `mode`
// ("IMMEDIATE": the write lock, readers go on; "EXCLUSIVE": readers wait too)
// until Commit, as an administrator's sqlite3 or a backup tool would. While
// a running pump writes or reads, taking the lock and committing wait for
// it (up to 30 s) instead of failing.
class OutsideTransaction {
public:
    OutsideTransaction(const std::string& path, const std::string& mode) {
        held_ = sqlite3_open(path.c_str(), &db_) == SQLITE_OK && sqlite3_busy_timeout(db_, 30000) == SQLITE_OK &&
                sqlite3_exec(db_, ("BEGIN " + mode).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~OutsideTransaction() { sqlite3_close(db_); }
    OutsideTransaction(const OutsideTransaction&) = delete;
    OutsideTransaction& operator=(const OutsideTransaction&) = delete;

    bool Held() const { return held_; }
    bool Commit() { return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK; }

private:
    sqlite3* db_ = nullptr;
    bool held_ = false;
};

using UpdateResult = UpdaterBrain::UpdateResult;

class BrainPumpTest : public BrainFixture {
protected:
    // `count` catalogued products whose packages are cached; registered
    // in order, so the last one is the most recently accessed.
    std::vector<std::string> CachedAndRegistered(int count) {
        std::vector<Product> products;
        Boot([&] {
            for (int i = 0; i < count; ++i) {
                char id[16];
                std::snprintf(id, sizeof id, "p%02d", i);
                products.push_back(AddProduct(id, {1, 0, 0, 0}));
                CacheProduct(products.back());
            }
        });
        UseCatalogue();
        std::vector<std::string> ids;
        for (const auto& product : products) {
            Access::Register(Brain(), product.packageId);
            ids.push_back(product.packageId);
        }
        return ids;
    }
};

TEST_F(BrainPumpTest, FifteenDownloadedPackagesEndTwelveActiveAndThreeDeactivated) {
    const std::vector<std::string> ids = CachedAndRegistered(15);
    Access::Pass(Brain());
    for (const auto& id : ids) ASSERT_EQ(Access::StateOf(Brain(), id), State::Downloaded) << id;

    // None is shared yet: one pass queues all fifteen.
    Access::Pass(Brain());
    for (const auto& id : ids) EXPECT_EQ(Access::StateOf(Brain(), id), State::NeedActivate) << id;

    Access::PassUntilSettled(Brain());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(Access::StateOf(Brain(), ids[i]), i < 3 ? State::Downloaded : State::Active) << ids[i];
    }
    EXPECT_EQ(Engine().Active().size(), 12u);
    EXPECT_EQ(Factory().Calls(), 15);
    // Later passes keep it so: the three least recent stay unshared.
    Access::Pass(Brain());
    Access::Pass(Brain());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(Access::StateOf(Brain(), ids[i]), i < 3 ? State::Downloaded : State::Active) << ids[i];
    }
    // The shared package's row carries its torrent and magnet, and peers get the magnet.
    const Package row = Repository().QueryPackage(ids.back());
    EXPECT_EQ(row.dst_file, row.filename + ".dst");
    EXPECT_FALSE(row.magnet.empty());
    std::string magnet;
    EXPECT_EQ(Brain().GetMagnet(ids.back(), magnet), (HttpResult{201, ErrorCode::NoError}));
    EXPECT_EQ(magnet, row.magnet);
}

// Many cached packages asked for at once are all queued for sharing in one
// pass; at most 8 activations run at once, the others wait their turn (and
// are served meanwhile).
TEST_F(BrainPumpTest, AtMostEightActivationsRunAtOnce) {
    const std::vector<std::string> ids = CachedAndRegistered(20);
    Access::Pass(Brain());
    Access::Pass(Brain());
    for (const auto& id : ids) ASSERT_EQ(Access::StateOf(Brain(), id), State::NeedActivate) << id;

    Engine().distributeGate.Close();
    Access::Pass(Brain());
    Access::Pass(Brain());
    int activating = 0;
    for (const auto& [id, state] : Access::States(Brain())) activating += state == State::Activating ? 1 : 0;
    EXPECT_EQ(activating, 8);
    EXPECT_EQ(Access::SharingJobsRunning(Brain()), 8);
    UpdateResult served;
    EXPECT_EQ(Brain().UpdateProduct({"p00", "0.5", "mac", "x64", "en", false}, &served).httpResult,
              (HttpResult{201, ErrorCode::NoError}));  // waiting in NeedActivate

    Engine().distributeGate.Open();
    Access::PassUntilSettled(Brain());
    EXPECT_EQ(Engine().Active().size(), 12u);
    EXPECT_EQ(Factory().Calls(), 20);
}

TEST_F(BrainPumpTest, ThirteenActivePackagesLoseTheLeastRecentAndUnsharedOnesAreSharedAgain) {
    const std::vector<std::string> ids = CachedAndRegistered(13);
    Access::PassUntilSettled(Brain());
    // 13 were queued at once; the least recent one is unshared again.
    EXPECT_EQ(Access::StateOf(Brain(), ids[0]), State::Downloaded);
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(Access::StateOf(Brain(), ids[i]), State::Active);

    // Accessed anew it is the most recent: shared again (11 more recent are
    // not), and the then least recent one gives way.
    Access::Touch(Brain(), ids[0]);
    Access::PassUntilSettled(Brain());
    EXPECT_EQ(Access::StateOf(Brain(), ids[0]), State::Active);
    EXPECT_EQ(Access::StateOf(Brain(), ids[1]), State::Downloaded);
}

TEST_F(BrainPumpTest, SharingThatStoppedInTheEngineIsStartedAgainFromTheExistingTorrent) {
    const std::vector<std::string> ids = CachedAndRegistered(1);
    Access::PassUntilSettled(Brain());
    ASSERT_EQ(Access::StateOf(Brain(), ids[0]), State::Active);
    ASSERT_EQ(Factory().Calls(), 1);
    const Package shared = Access::KeyOf(Brain(), ids[0]);
    Engine().Forget(shared.dst_file);  // as after an engine reload

    LogCapture log("UpdaterBrain");
    Access::Pass(Brain());
    EXPECT_EQ(Access::StateOf(Brain(), ids[0]), State::NeedActivate);
    EXPECT_GE(log.Find(Severity::debug, " ******** " + ids[0] + " Active -> NeedActivate"), 0);
    Access::PassUntilSettled(Brain());
    EXPECT_EQ(Access::StateOf(Brain(), ids[0]), State::Active);
    EXPECT_EQ(Factory().Calls(), 1);  // no new torrent
}

TEST_F(BrainPumpTest, StaleAccessRecordsAreRemovedAndEachPackageSteppedOnce) {
    const std::vector<std::string> ids = CachedAndRegistered(2);
    const std::size_t records = Access::AccessOrder(Brain()).size();
    Access::Touch(Brain(), ids[0]);
    Access::Touch(Brain(), ids[0]);
    EXPECT_EQ(Access::AccessOrder(Brain()).size(), records + 2);
    LogCapture log("UpdaterBrain");
    Access::Pass(Brain());
    EXPECT_EQ(Access::AccessOrder(Brain()), (std::vector<std::string>{ids[1], ids[0]}));
    int transitions = 0;
    for (const auto& record : log.Records()) {
        if (record.message.find(" ******** " + ids[0] + " ") != std::string::npos) ++transitions;
    }
    EXPECT_EQ(transitions, 1);

    // A deleted package leaves a record behind; the next pass drops it.
    Access::Delete(Brain(), Access::KeyOf(Brain(), ids[1]));
    EXPECT_EQ(Access::AccessOrder(Brain()).size(), 2u);
    Access::Pass(Brain());
    EXPECT_EQ(Access::AccessOrder(Brain()), std::vector<std::string>{ids[0]});
}

TEST_F(BrainPumpTest, PackagesWaitInTheirCheckStatesWhileTheCatalogueIsNotUsable) {
    const std::vector<std::string> ids = CachedAndRegistered(3);
    Access::PassUntilSettled(Brain());
    Access::SetState(Brain(), ids[1], State::Downloaded);  // as if unshared already
    Access::SetIndex(Brain(), kIndexUrl, State::NotStarted, "");
    Access::Pass(Brain());
    EXPECT_EQ(Access::StateOf(Brain(), ids[0]), State::CheckActive);
    EXPECT_EQ(Access::StateOf(Brain(), ids[1]), State::CheckDownloaded);
    Access::Register(Brain(), "newcomer");
    Access::Pass(Brain());
    EXPECT_EQ(Access::StateOf(Brain(), "newcomer"), State::CheckPackage);
    EXPECT_EQ(Access::StateOf(Brain(), ids[2]), State::CheckActive);

    UseCatalogue();
    Access::PassUntilSettled(Brain());
    EXPECT_EQ(Access::StateOf(Brain(), ids[0]), State::Active);
    // Not listed by the index: fails with error 9 and stays failed.
    EXPECT_EQ(Access::StateOf(Brain(), "newcomer"), State::Failure);
    EXPECT_EQ(Access::ErrorOf(Brain(), "newcomer"), ErrorCode::PackageNotInIndex);
    Access::Pass(Brain());
    EXPECT_EQ(Access::StateOf(Brain(), "newcomer"), State::Failure);
}

TEST_F(BrainPumpTest, ARemovedFileIsDownloadedAgain) {
    const std::vector<std::string> ids = CachedAndRegistered(1);
    Access::PassUntilSettled(Brain());
    const Package shared = Access::KeyOf(Brain(), ids[0]);
    std::filesystem::remove(shared.filename);
    Access::Pass(Brain());
    EXPECT_EQ(Access::StateOf(Brain(), ids[0]), State::NeedDownload);
    Access::PassUntilSettled(Brain());
    EXPECT_EQ(Proxy().Calls().size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(shared.filename));
    EXPECT_EQ(Access::StateOf(Brain(), ids[0]), State::Active);
}

TEST_F(BrainPumpTest, AThrowingStepDeletesOnlyItsOwnPackage) {
    const std::vector<std::string> ids = CachedAndRegistered(3);
    Access::PassUntilSettled(Brain());
    Engine().ThrowOnActiveQuery(ids[1]);
    LogCapture log("UpdaterBrain");
    Access::Pass(Brain());
    EXPECT_GE(log.Find(Severity::error, "Exception during pumping " + ids[1] + " : engine query failed"), 0);
    EXPECT_FALSE(Access::StateOf(Brain(), ids[1]).has_value());
    EXPECT_TRUE(Repository().QueryPackage(ids[1]).packageId.empty());
    EXPECT_EQ(Access::StateOf(Brain(), ids[0]), State::Active);
    EXPECT_EQ(Access::StateOf(Brain(), ids[2]), State::Active);
    EXPECT_EQ(Access::AccessOrder(Brain()), (std::vector<std::string>{ids[0], ids[2]}));
}

// An index text that lists `product` among `others` further builds of the
// same product line, in the shape the index parser reads.
std::string IndexListing(const std::string& version, const Product& product, int others) {
    auto build = [](const std::string& v, const std::string& hash, const std::string& url) {
        return R"({"version":")" + v + R"(","hash":")" + hash + R"(","url":")" + url + R"(","lang":"en"})";
    };
    std::string builds = build(product.version.ToString(), product.hash, product.url);
    for (int i = 0; i < others; ++i) {
        builds += "," + build("0.0." + std::to_string(i / 1000) + "." + std::to_string(i % 1000), std::string(64, '0'),
                              "http://127.0.0.1/old.zip");
    }
    return R"({"version":")" + version + R"(","products":[{"id":")" + product.productId +
           R"(","name":"Product","os":[{"os_type":"mac","arch":[{"arch_type":"x64","versions":[)" + builds + "]}]}]}]}";
}

// The rebuild of an index deletes its rows before it inserts the new ones,
// on the connection the pump reads through. A pass inside that window must
// not fail a package the index still lists, and nothing of it is deleted.
TEST_F(BrainPumpTest, APassDuringAnIndexRebuildKeepsTheCachedPackageAndItIsServedAfterwards) {
    Product product;
    Package cached;
    BootWithCachedProduct("prod", {1, 0, 0, 0}, product, cached);
    Config().SetUpdateIndexes({kIndexUrl});
    Access::Register(Brain(), product.packageId);
    Access::Pass(Brain());
    ASSERT_EQ(Access::StateOf(Brain(), product.packageId), State::Downloaded);
    Access::SetState(Brain(), product.packageId, State::DownloadedFailedActivate);

    // A newer index of 5,000 builds that still lists the package; the
    // rebuild is held between its delete and its inserts.
    Proxy().SetIndex(kIndexUrl, {UpdateIndexStatus::Downloaded, IndexListing("2.0.0.0", product, 5000), ""});
    std::promise<void> held;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Access::HoldRebuild(Brain(), [&held, released] {
        held.set_value();
        released.wait();
    });
    auto refresh = std::async(std::launch::async, [this] { return Brain().UpdateIndexSync(kIndexUrl, true); });
    ASSERT_EQ(held.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_TRUE(Repository().QueryProduct(product.packageId).packageId.empty()) << "not inside the rebuild";

    Access::Pass(Brain());
    EXPECT_EQ(Access::StateOf(Brain(), product.packageId), State::CheckDownloaded);
    EXPECT_EQ(Access::ErrorOf(Brain(), product.packageId), ErrorCode::NoError);
    release.set_value();
    ASSERT_EQ(refresh.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_TRUE(refresh.get());
    Access::HoldRebuild(Brain(), {});

    Access::PassUntilSettled(Brain());
    EXPECT_EQ(Access::StateOf(Brain(), product.packageId), State::Active);
    UpdateResult result;
    const UpdaterBrain::ProductRequest request("prod", "0.9", "mac", "x64", "en", false);
    EXPECT_EQ(Brain().UpdateProduct(request, &result).httpResult, (HttpResult{201, ErrorCode::NoError}));
    EXPECT_EQ(result.path, cached.filename);
    EXPECT_TRUE(std::filesystem::exists(cached.filename));
    EXPECT_EQ(Repository().QueryPackage(product.packageId).filename, cached.filename);
}

// A failure outside the step of one package (here the row delete of a
// package whose step threw, refused while another connection writes) ends
// that pass, not the pump: the next passes move packages as before.
TEST_F(BrainPumpTest, ThePumpThreadSurvivesAFailedDeletionAndKeepsMovingPackages) {
    Product crashed;
    Product later;
    Boot(
        [&] {
            crashed = AddProduct("crashed", {1, 0, 0, 0});
            CacheProduct(crashed);
            later = AddProduct("later", {1, 0, 0, 0});
            CacheProduct(later);
        },
        std::chrono::milliseconds(1));
    UseCatalogue();
    Access::Register(Brain(), crashed.packageId);
    ASSERT_TRUE(Korvane::Test::WaitFor([&] { return Access::StateOf(Brain(), crashed.packageId) == State::Active; },
                                       std::chrono::seconds(30), std::chrono::milliseconds(2)));

    // Another connection holds the write lock (readers go on): the delete of
    // the row fails.
    OutsideTransaction writer(folder_ + "/index.db", "IMMEDIATE");
    ASSERT_TRUE(writer.Held());
    LogCapture log("UpdaterBrain");
    Engine().ThrowOnActiveQuery(crashed.packageId);
    Korvane::Test::WaitFor(
        [&] { return log.Find(Severity::info, "Deleting package in progress: " + crashed.packageId) >= 0; },
        std::chrono::seconds(30), std::chrono::milliseconds(2));
    ASSERT_GE(log.Find(Severity::error, "Exception during pumping " + crashed.packageId + " : engine query failed"), 0);
    // Registering waits for the pass to end, so its delete met the lock.
    Access::Register(Brain(), later.packageId);
    EXPECT_TRUE(writer.Commit());

    Korvane::Test::WaitFor([&] { return Access::StateOf(Brain(), later.packageId) == State::Active; },
                           std::chrono::seconds(30), std::chrono::milliseconds(2));
    EXPECT_EQ(Access::StateOf(Brain(), later.packageId), State::Active)
        << "the pump stopped; errors: " << ::testing::PrintToString(log.Texts(Severity::error));
    EXPECT_GE(log.Find(Severity::error,
                       "cannot delete package '" + crashed.packageId + "' after its failed step: database is locked"),
              0);
    // The row stayed, so its file stayed too.
    EXPECT_TRUE(std::filesystem::exists(Repository().QueryPackage(crashed.packageId).filename));
}

// The row write that ends an activation meets another program's write lock
// (the engine shares the file by then): the package is checked again and
// activated once the lock is gone, not left as a failed activation.
TEST_F(BrainPumpTest, AnActivationWhoseRowWriteMeetsAnOutsideLockIsTriedAgain) {
    Product product;
    Package cached;
    BootWithCachedProduct("prod", {1, 0, 0, 0}, product, cached);
    Access::Register(Brain(), product.packageId);
    Access::Pass(Brain());
    Access::Pass(Brain());
    ASSERT_EQ(Access::StateOf(Brain(), product.packageId), State::NeedActivate);
    {
        OutsideTransaction writer(folder_ + "/index.db", "IMMEDIATE");
        ASSERT_TRUE(writer.Held());
        Access::Pass(Brain());
        ASSERT_TRUE(Access::WaitForJobs(Brain()));
        Access::Pass(Brain());
        EXPECT_NE(Access::StateOf(Brain(), product.packageId), State::DownloadedFailedActivate);
        EXPECT_TRUE(writer.Commit());
    }
    Access::PassUntilSettled(Brain());
    EXPECT_EQ(Access::StateOf(Brain(), product.packageId), State::Active);
    EXPECT_FALSE(Repository().QueryPackage(product.packageId).magnet.empty());
}

// A job that ends with an exception failed: the poll neither hands the
// exception on nor reads the consumed task as a success afterwards.
TEST_F(BrainPumpTest, AJobEndedByAnExceptionFails) {
    struct Case {
        State running;
        State expected;
    };
    const Case cases[] = {
        {State::Downloading, State::Failure},
        {State::Activating, State::DownloadedFailedActivate},
        {State::Deactivating, State::DownloadedFailedActivate},
    };
    Boot();
    for (const Case& c : cases) {
        const std::string id = "job-" + UpdaterBrainImpl::StateToString(c.running);
        std::promise<bool> job;
        Access::RegisterWithJob(Brain(), id, c.running, job.get_future());
        job.set_exception(std::make_exception_ptr(std::runtime_error("job crashed")));
        State first = c.running;
        try {
            first = Access::Poll(Brain(), id);
        } catch (const std::exception& e) {
            ADD_FAILURE() << id << ": the poll raised " << e.what();
        }
        EXPECT_EQ(first, c.expected) << id;
        EXPECT_EQ(Access::Poll(Brain(), id), c.expected) << id;
        EXPECT_EQ(Access::ErrorOf(Brain(), id), ErrorCode::UnexpectedError) << id;
    }
}

// Another program (an administrator's sqlite3, a backup) holds index.db
// exclusively for a while: the pump keeps the verified package, its file and
// its row; clients are told to ask again; afterwards it is served at once.
TEST_F(BrainPumpTest, AnOutsideLockKeepsAVerifiedPackageAndRequestsAreToldToAskAgain) {
    Product product;
    Package cached;
    BootWithCachedProduct("prod", {1, 0, 0, 0}, product, cached);
    Access::Register(Brain(), product.packageId);
    Access::PassUntilSettled(Brain());
    ASSERT_EQ(Access::StateOf(Brain(), product.packageId), State::Active);

    OutsideTransaction holder(folder_ + "/index.db", "EXCLUSIVE");
    ASSERT_TRUE(holder.Held());
    Access::Pass(Brain());
    Access::Pass(Brain());
    EXPECT_EQ(Access::StateOf(Brain(), product.packageId), State::CheckActive);
    EXPECT_TRUE(std::filesystem::exists(cached.filename));
    UpdateResult result;
    const UpdaterBrain::ProductRequest request("prod", "0.9", "mac", "x64", "en", false);
    EXPECT_EQ(Brain().UpdateProduct(request, &result).httpResult, (HttpResult{503, ErrorCode::NoError}));
    std::string magnet;
    EXPECT_EQ(Brain().GetMagnet(product.packageId, magnet), (HttpResult{503, ErrorCode::NoError}));
    // A deletion whose row delete fails leaves the file and the entry.
    EXPECT_ANY_THROW(Access::Delete(Brain(), Access::KeyOf(Brain(), product.packageId)));
    EXPECT_TRUE(std::filesystem::exists(cached.filename));
    EXPECT_TRUE(Access::StateOf(Brain(), product.packageId).has_value());
    ASSERT_TRUE(holder.Commit());

    Access::PassUntilSettled(Brain());
    EXPECT_EQ(Access::StateOf(Brain(), product.packageId), State::Active);
    EXPECT_EQ(Brain().UpdateProduct(request, &result).httpResult, (HttpResult{201, ErrorCode::NoError}));
    EXPECT_EQ(result.path, cached.filename);
    EXPECT_TRUE(Proxy().Calls().empty()) << "downloaded again";
    UpdaterBrain::UpdaterStatus status;
    Brain().GetStatus(&status);
    EXPECT_EQ(status.cache_usage, cached.size);
}

// The download job's row insert meets the outside lock: the package goes
// back to its check and is recorded once the lock is gone.
TEST_F(BrainPumpTest, ADownloadWhoseRowMeetsAnOutsideLockIsCheckedAgain) {
    Product product;
    Boot([&] { product = AddProduct("prod", {1, 0, 0, 0}); });
    UseCatalogue();
    Access::Register(Brain(), product.packageId);
    Access::Pass(Brain());
    ASSERT_EQ(Access::StateOf(Brain(), product.packageId), State::NeedDownload);

    OutsideTransaction holder(folder_ + "/index.db", "EXCLUSIVE");
    ASSERT_TRUE(holder.Held());
    Access::Pass(Brain());
    ASSERT_EQ(Access::StateOf(Brain(), product.packageId), State::Downloading);
    ASSERT_TRUE(Access::WaitForJobs(Brain()));
    Access::Pass(Brain());
    EXPECT_EQ(Access::StateOf(Brain(), product.packageId), State::CheckPackage);
    ASSERT_TRUE(holder.Commit());

    Access::PassUntilSettled(Brain());
    EXPECT_EQ(Access::StateOf(Brain(), product.packageId), State::Active);
    EXPECT_FALSE(Repository().QueryPackage(product.packageId).packageId.empty());
}

TEST_F(BrainPumpTest, StartEntersTheTenLeastRecentlyAccessedOfTwentyFiveStoredPackages) {
    std::vector<std::string> ids;
    Boot([&] {
        for (int i = 0; i < 25; ++i) {
            char id[8];
            std::snprintf(id, sizeof id, "s%02d", i);
            ids.push_back(id);
            CachePackage(id, "content " + std::string(id));
            // s00 is the least recently accessed.
            Sql("update packages set access_time=datetime('now','-" + std::to_string(100 - i) +
                " minutes') where packageId='" + id + "'");
        }
    });
    EXPECT_EQ(Access::PackageCount(Brain()), 10u);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(Access::StateOf(Brain(), ids[i]).has_value(), i < 10) << ids[i];
    const std::vector<std::string> order = Access::AccessOrder(Brain());
    EXPECT_EQ(order, std::vector<std::string>(ids.begin(), ids.begin() + 10));
    // The entries carry the stored rows.
    EXPECT_EQ(Access::KeyOf(Brain(), ids[0]).filename, folder_ + "/" + ids[0] + ".zip");
}

TEST_F(BrainPumpTest, DeletionWaitsForNoJobAndRefusesARunningOne) {
    Product product;
    Boot([&] { product = AddProduct("prod", {1, 0, 0, 0}); });
    UseCatalogue();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Proxy().OnCall([released] { released.wait(); });
    Access::Register(Brain(), product.packageId);
    Access::Pass(Brain());  // NeedDownload
    Access::Pass(Brain());  // Downloading
    ASSERT_EQ(Access::StateOf(Brain(), product.packageId), State::Downloading);

    LogCapture log("UpdaterBrain");
    Access::Delete(Brain(), Access::KeyOf(Brain(), product.packageId));
    EXPECT_GE(
        log.Find(Severity::warning, "Abort deletion of package '" + product.packageId + "' as it is in running state."),
        0);
    EXPECT_EQ(Access::StateOf(Brain(), product.packageId), State::Downloading);
    release.set_value();
    Access::PassUntilSettled(Brain());
    EXPECT_EQ(Access::StateOf(Brain(), product.packageId), State::Active);

    // A package without an entry still loses its torrent, file and row.
    Package orphan = CachePackage("orphan", "orphan content");
    orphan.dst_file = WriteFile("orphan.zip.dst", "torrent");
    Access::Delete(Brain(), orphan);
    EXPECT_FALSE(std::filesystem::exists(orphan.filename));
    EXPECT_FALSE(std::filesystem::exists(orphan.dst_file));
    EXPECT_TRUE(Repository().QueryPackage("orphan").packageId.empty());
    EXPECT_GE(log.Find(Severity::info, "Deleted package '" + orphan.filename + "'"), 0);
    Access::Delete(Brain(), orphan);  // again: the file is gone
    EXPECT_GE(log.Find(Severity::warning, "Failed to delete package '" + orphan.filename + "' due to "), 0);
}

TEST_F(BrainPumpTest, ThePumpThreadBringsARequestedPackageToItsClient) {
    Product product;
    Boot([&] { product = AddProduct("prod", {2, 0, 0, 0}); }, std::chrono::milliseconds(2));
    UseCatalogue();
    const UpdaterBrain::ProductRequest request("prod", "1.0", "mac", "x64", "en", false);
    UpdateResult result;
    HttpResult answer = Brain().UpdateProduct(request, &result).httpResult;
    EXPECT_EQ(answer.status, 503u);
    Korvane::Test::WaitFor([&] {
        answer = Brain().UpdateProduct(request, &result).httpResult;
        return answer.status != 503;
    });
    EXPECT_EQ(answer, (HttpResult{201, ErrorCode::NoError}));
    EXPECT_EQ(result.path, folder_ + "/" + product.packageId + ".zip");
}

TEST(BrainObjectTest, FactoryResultIsAModuleAndABrainWithoutStartIsDestroyedAtOnce) {
    std::unique_ptr<Bax::Module> module(Bax::CreateUpdaterBrain());
    ASSERT_NE(dynamic_cast<UpdaterBrain*>(module.get()), nullptr);
    EXPECT_EQ(module->GetHeldInterfaceCount(), 0);
    module->Finish();
}

TEST(BrainObjectTest, StateTexts) {
    using S = UpdaterBrainImpl::PackageState;
    EXPECT_EQ(UpdaterBrainImpl::StateToString(S::NotStarted), "NotStarted");
    EXPECT_EQ(UpdaterBrainImpl::StateToString(S::DownloadedFailedActivate), "DownloadedFailedActivate");
    EXPECT_EQ(UpdaterBrainImpl::StateToString(S::Failure), "Failure");
    EXPECT_EQ(UpdaterBrainImpl::StateToString(static_cast<S>(14)), "Unknown");
    EXPECT_EQ(UpdaterBrainImpl::StateToString(static_cast<S>(-1)), "Unknown");
}

}  // namespace
}  // namespace Korvane::Updater::Testing
