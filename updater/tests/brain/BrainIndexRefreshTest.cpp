// Index refresh of the update brain over the real repository: version
// comparison, the rebuild transaction, staleness after a settings reload and
// the synchronous refresh operations.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>

#include "BrainFixture.h"
#include "support/LogCapture.h"

namespace Korvane::Updater {
namespace {

using namespace std::chrono_literals;
using Testing::FakeServerProxy;
using Testing::IndexText;
using Testing::LogCapture;

constexpr char kChannel[] = "UpdaterBrain";

class IndexRefreshTest : public Testing::BrainFixture {
protected:
    void SetUp() override {
        BrainFixture::SetUp();
        BootRefreshing();
        Config().SetUpdateIndexes({kIndexUrl});
    }

    void Serve(const IndexText& index, const std::string& notModifiedFor = "") {
        Proxy().SetIndex(kIndexUrl, {UpdateIndexStatus::Downloaded, index.Text(), notModifiedFor});
    }
    bool HasProduct(const std::string& version) {
        return !Repository().QueryProduct(IndexText::ProductId(version)).packageId.empty();
    }
    bool HasComponent(const std::string& version) {
        return !Repository().QueryComponent(IndexText::ComponentId(version)).packageId.empty();
    }
    std::string Version() { return Access::IndexVersion(Brain(), kIndexUrl); }
    // The next rebuild fails as a failed write would, once it has deleted
    // the index's old rows; the rebuilds after it (the restore of the old
    // rows among them) run as usual.
    void FailNextRebuild() {
        auto failed = std::make_shared<std::atomic<bool>>(false);
        Access::HoldRebuild(Brain(), [failed] {
            if (!failed->exchange(true)) throw std::runtime_error("disk I/O error");
        });
    }
};

TEST_F(IndexRefreshTest, TheIndexIsRebuiltOnlyWhenItsVersionIsNumericallyHigher) {
    struct Case {
        std::string current, next;
        bool rebuilt;
    };
    const Case cases[] = {
        {"1.2.3.4", "1.2.10.0", true},  // numbers, not texts, are compared
        {"1.2.3", "1.2.3.0", false},    // missing parts count 0: equal
        {"", "0.0.0.1", true},          // nothing loaded yet
        {"2.0.0.0", "1.9.0.0", false},  // lower: kept, yet its version is recorded
    };
    int product = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.current + " -> " + c.next);
        const std::string productVersion = std::to_string(++product) + ".0";
        Access::SetIndexVersion(Brain(), kIndexUrl, c.current);
        Serve({c.next, {productVersion}, {}});
        LogCapture log(kChannel);

        EXPECT_TRUE(Brain().UpdateIndexSync(kIndexUrl, true));
        EXPECT_EQ(Proxy().IndexCalls().back(), std::string(kIndexUrl) + " " + c.current);
        EXPECT_EQ(HasProduct(productVersion), c.rebuilt);
        EXPECT_EQ(Version(), c.next);
        const std::string verdict = c.rebuilt ? "), rebuilding index." : "), no need to rebuild index.";
        EXPECT_GE(log.Find(Severity::debug, "new index ver is " + c.next + " (current is " + c.current + verdict), 0);
        EXPECT_GE(log.Find(Severity::debug, "[++++++++ Update Index (" + std::string(kIndexUrl) + ") sync]: finish"),
                  0);
    }
}

// NotModified takes neither the request lock nor a transaction: it completes
// while another thread holds the request lock.
TEST_F(IndexRefreshTest, NotModifiedKeepsCatalogueAndVersionWithoutProcessing) {
    Serve({"1.0.0.0", {"1.0"}, {"1.0.0.0"}}, "1.0.0.0");
    ASSERT_TRUE(Brain().UpdateIndexSync(kIndexUrl, true));
    ASSERT_TRUE(HasProduct("1.0"));

    LogCapture log(kChannel);
    auto requests = Access::LockRequests(Brain());
    auto refresh = std::async(std::launch::async, [this] { return Brain().UpdateIndexSync(kIndexUrl, true); });
    ASSERT_EQ(refresh.wait_for(30s), std::future_status::ready) << "the refresh waited for the request lock";
    requests.unlock();

    EXPECT_TRUE(refresh.get());
    EXPECT_EQ(Proxy().IndexCalls().back(), std::string(kIndexUrl) + " 1.0.0.0");
    EXPECT_EQ(Version(), "1.0.0.0");
    EXPECT_TRUE(HasProduct("1.0"));
    EXPECT_TRUE(HasComponent("1.0.0.0"));
    EXPECT_GE(log.Find(Severity::debug, "no new update index available"), 0);
    EXPECT_EQ(log.Find(Severity::debug, "processing new index file"), -1);
}

// The repository commits what was written; a rebuild that fails half way
// must still leave the catalogue as it was, and the version with it.
TEST_F(IndexRefreshTest, ARebuildThatFailsHalfWayKeepsTheOldCatalogue) {
    Serve({"1.0.0.0", {"1.0"}, {"1.0.0.0", "1.1.0.0"}});
    ASSERT_TRUE(Brain().UpdateIndexSync(kIndexUrl, true));

    // A newer index whose rebuild fails once the old rows are deleted.
    Serve({"2.0.0.0", {"2.0"}, {"2.0.0.0"}});
    FailNextRebuild();
    LogCapture log(kChannel);
    EXPECT_FALSE(Brain().UpdateIndexSync(kIndexUrl, true));
    EXPECT_GE(log.Find(Severity::error, ", setting state to INDEX_ERROR"), 0);
    EXPECT_TRUE(HasProduct("1.0"));
    EXPECT_TRUE(HasComponent("1.0.0.0"));
    EXPECT_TRUE(HasComponent("1.1.0.0"));
    EXPECT_FALSE(HasProduct("2.0"));
    EXPECT_FALSE(HasComponent("2.0.0.0"));
    EXPECT_EQ(Version(), "1.0.0.0");
    HttpResult stale;
    EXPECT_FALSE(Access::IsStale(Brain(), stale));  // the old catalogue still serves

    // The next refresh sends the old version again and loads a good index.
    Serve({"3.0.0.0", {"3.0"}, {"3.0.0.0"}});
    EXPECT_TRUE(Brain().UpdateIndexSync(kIndexUrl, true));
    EXPECT_EQ(Proxy().IndexCalls().back(), std::string(kIndexUrl) + " 1.0.0.0");
    EXPECT_TRUE(HasProduct("3.0"));
    EXPECT_FALSE(HasProduct("1.0"));
    EXPECT_EQ(Version(), "3.0.0.0");
}

TEST_F(IndexRefreshTest, AFirstLoadThatFailsHalfWayLeavesNoRowsBehind) {
    Serve({"2.0.0.0", {"2.0"}, {"2.0.0.0"}});
    FailNextRebuild();
    EXPECT_FALSE(Brain().UpdateIndexSync(kIndexUrl, true));
    EXPECT_FALSE(HasProduct("2.0"));
    EXPECT_FALSE(HasComponent("2.0.0.0"));
    EXPECT_EQ(Version(), "");
}

TEST_F(IndexRefreshTest, AfterAReloadRequestsAreToldTheIndexIsPendingUntilTheFirstRefresh) {
    Serve({"1.0.0.0", {"1.0"}, {}});
    ASSERT_TRUE(Brain().UpdateIndexSync(kIndexUrl, true));

    Proxy().indexGate.Close();
    Brain().ReloadSettings();
    ASSERT_TRUE(Proxy().indexGate.WaitForCaller());

    HttpResult stale;
    EXPECT_TRUE(Access::IsStale(Brain(), stale));
    EXPECT_EQ(stale, (HttpResult{404, ErrorCode::IndexesPending}));
    const UpdaterBrain::ProductRequest request("P1", "0.5", "mac", "x64", "", false);
    UpdaterBrain::UpdateResult result;
    EXPECT_EQ(Brain().UpdateProduct(request, &result).httpResult, (HttpResult{404, ErrorCode::IndexesPending}));
    EXPECT_FALSE(HasProduct("1.0"));  // the reload emptied the catalogue

    Proxy().indexGate.Open();
    ASSERT_TRUE(Access::WaitForRefreshes(Brain()));
    EXPECT_FALSE(Access::IsStale(Brain(), stale));
    EXPECT_TRUE(HasProduct("1.0"));
    EXPECT_EQ(Proxy().IndexCalls().back(), std::string(kIndexUrl) + " ");  // the version was forgotten
}

TEST_F(IndexRefreshTest, AfterAReloadWhoseRefreshFailsRequestsAreToldTheServersAreUnavailable) {
    Serve({"1.0.0.0", {"1.0"}, {}});
    ASSERT_TRUE(Brain().UpdateIndexSync(kIndexUrl, true));
    Proxy().SetIndex(kIndexUrl, {UpdateIndexStatus::Error, "", ""});
    Brain().ReloadSettings();
    ASSERT_TRUE(Access::WaitForRefreshes(Brain()));
    HttpResult stale;
    EXPECT_TRUE(Access::IsStale(Brain(), stale));
    EXPECT_EQ(stale, (HttpResult{500, ErrorCode::UpdateServersUnavailable}));
}

// A reload that comes while a refresh runs wipes the catalogue and leaves
// that URL to the running refresh, which must then fetch for the new,
// empty catalogue instead of recording the version it began with.
TEST_F(IndexRefreshTest, AReloadDuringARefreshIsFollowedByAFullRefresh) {
    Serve({"1.0.0.0", {"1.0"}, {}}, "1.0.0.0");
    ASSERT_TRUE(Brain().UpdateIndexSync(kIndexUrl, true));

    Proxy().indexGate.Close();
    Access::UpdateIndexes(Brain());
    ASSERT_TRUE(Proxy().indexGate.WaitForCaller());  // sent 1.0.0.0; the answer will be NotModified
    Brain().ReloadSettings();
    Proxy().indexGate.Open();
    ASSERT_TRUE(Access::WaitForRefreshes(Brain()));

    const std::string url(kIndexUrl);
    EXPECT_EQ(Proxy().IndexCalls(), (std::vector<std::string>{url + " ", url + " 1.0.0.0", url + " "}));
    EXPECT_TRUE(HasProduct("1.0"));
    EXPECT_EQ(Version(), "1.0.0.0");
    HttpResult stale;
    EXPECT_FALSE(Access::IsStale(Brain(), stale));
}

TEST_F(IndexRefreshTest, AUrlOutsideTheConfigurationIsRefused) {
    for (const std::string& url : {std::string(kIndexUrl) + "/", std::string("HTTP://127.0.0.1/index.json")}) {
        LogCapture log(kChannel);
        EXPECT_FALSE(Brain().UpdateIndexSync(url, true));
        EXPECT_GE(log.Find(Severity::error, "Index (" + url + ") not found in service configuration"), 0);
        EXPECT_EQ(Access::IndexVersion(Brain(), url), "<none>");
    }
    EXPECT_TRUE(Proxy().IndexCalls().empty());
}

TEST_F(IndexRefreshTest, ASyncRefreshWaitsForARunningOneAndDownloadsAgainOnlyWhenForced) {
    Serve({"1.0.0.0", {"1.0"}, {}});
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "forced" : "not forced");
        const std::size_t before = Proxy().IndexCalls().size();
        Proxy().indexGate.Close();
        Access::UpdateIndexes(Brain());
        ASSERT_TRUE(Proxy().indexGate.WaitForCaller());
        auto sync = std::async(std::launch::async, [this, force] { return Brain().UpdateIndexSync(kIndexUrl, force); });
        EXPECT_EQ(sync.wait_for(100ms), std::future_status::timeout);  // waits for the running refresh
        Proxy().indexGate.Open();
        EXPECT_TRUE(sync.get());
        EXPECT_EQ(Proxy().IndexCalls().size(), before + (force ? 2 : 1));
    }
}

TEST_F(IndexRefreshTest, ShutdownEndsTheWaitForARunningRefresh) {
    Serve({"1.0.0.0", {"1.0"}, {}});
    Proxy().indexGate.Close();
    Access::UpdateIndexes(Brain());
    ASSERT_TRUE(Proxy().indexGate.WaitForCaller());
    LogCapture log(kChannel);
    auto sync = std::async(std::launch::async, [this] { return Brain().UpdateIndexSync(kIndexUrl, false); });
    Brain().Finish();
    EXPECT_FALSE(sync.get());
    EXPECT_GE(log.Find(Severity::info, "Shutdown required. Index (" + std::string(kIndexUrl) + ") update aborted."), 0);
    Proxy().indexGate.Open();
    ASSERT_TRUE(Access::WaitForRefreshes(Brain()));
}

TEST_F(IndexRefreshTest, AUrlListedTwiceIsFetchedOnceInTheBackgroundAndTwiceSynchronously) {
    Config().SetUpdateIndexes({kIndexUrl, kIndexUrl});
    Serve({"1.0.0.0", {"1.0"}, {}});
    Proxy().indexGate.Close();
    Access::UpdateIndexes(Brain());
    ASSERT_TRUE(Proxy().indexGate.WaitForCaller());
    Proxy().indexGate.Open();
    ASSERT_TRUE(Access::WaitForRefreshes(Brain()));
    EXPECT_EQ(Proxy().IndexCalls().size(), 1u);

    Brain().UpdateIndexesSync(true);
    EXPECT_EQ(Proxy().IndexCalls().size(), 3u);
}

// The refresh of all indexes tells whether every one refreshed; an index
// the server reports unchanged counts as refreshed.
TEST_F(IndexRefreshTest, TheRefreshOfAllIndexesReportsWhetherEveryOneRefreshed) {
    const std::string other = "http://127.0.0.1/other.json";
    Config().SetUpdateIndexes({kIndexUrl, other});
    Serve({"1.0.0.0", {"1.0"}, {}}, "1.0.0.0");
    EXPECT_FALSE(Brain().UpdateIndexesSync(true));  // nothing serves the other one
    EXPECT_TRUE(HasProduct("1.0"));
    Proxy().SetIndex(other, {UpdateIndexStatus::Downloaded, IndexText{"1.0.0.0", {"2.0"}, {}}.Text(), "1.0.0.0"});
    EXPECT_TRUE(Brain().UpdateIndexesSync(true));
    EXPECT_TRUE(Brain().UpdateIndexesSync(true));  // both unchanged now
    EXPECT_EQ(Proxy().IndexCalls().back(), other + " 1.0.0.0");
}

TEST_F(IndexRefreshTest, TheScratchFileIsGoneAfterTheRefresh) {
    Serve({"1.0.0.0", {"1.0"}, {}});
    ASSERT_TRUE(Brain().UpdateIndexSync(kIndexUrl, true));
    Proxy().SetIndex(kIndexUrl, {UpdateIndexStatus::Downloaded, "not json", ""});
    EXPECT_FALSE(Brain().UpdateIndexSync(kIndexUrl, true));
    const std::string scratch = folder_ + "/" + std::to_string(std::hash<std::string>{}(kIndexUrl));
    EXPECT_FALSE(std::filesystem::exists(scratch));
    EXPECT_TRUE(HasProduct("1.0"));  // a file that does not parse changes nothing
}

TEST(IndexRetryDelay, DoublesFromTheFirstDelayUpToTheInterval) {
    using std::chrono::minutes;
    using std::chrono::seconds;
    struct Case {
        std::chrono::steady_clock::duration previous, first, cap, expected;
    };
    const Case cases[] = {
        {seconds(0), seconds(10), minutes(15), seconds(10)},  // the first failure
        {seconds(10), seconds(10), minutes(15), seconds(20)},
        {seconds(320), seconds(10), minutes(15), seconds(640)},
        {seconds(640), seconds(10), minutes(15), minutes(15)},  // capped by the interval
        {minutes(15), seconds(10), minutes(15), minutes(15)},
        {seconds(0), seconds(10), minutes(0), seconds(10)},  // no interval: never faster than the first delay
        {seconds(10), seconds(10), minutes(0), seconds(10)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UpdaterBrainTestAccess::NextRetryDelay(c.previous, c.first, c.cap), c.expected)
            << std::chrono::duration_cast<seconds>(c.previous).count() << " s";
    }
}

// A restart while the update server is down: the failed refresh is tried
// again after a growing delay, not one refresh interval (15 minutes) later,
// and the catalogue comes back by itself once the server answers. A success
// and a settings reload start the back-off from its first delay again.
class IndexRetryTest : public Testing::BrainFixture {
protected:
    void SetUp() override {
        BrainFixture::SetUp();
        BootRefreshing([this] { Access::SetIndexRetryFirst(Brain(), 50ms); });
        Config().SetUpdateIndexes({kIndexUrl});
    }
    bool Logged(const LogCapture& log, const std::string& text, int from = 0) {
        return Korvane::Test::WaitFor([&] { return log.Find(Severity::warning, text, from) >= 0; }, 60s);
    }
};

TEST_F(IndexRetryTest, AFailedRefreshIsTriedAgainSoonUntilTheServerAnswers) {
    const std::string next = "Index (" + std::string(kIndexUrl) + ") refresh failed, next try in ";
    LogCapture log(kChannel);
    Access::UpdateIndexes(Brain());  // nothing serves the index yet
    ASSERT_TRUE(Logged(log, next + "50 ms"));
    ASSERT_TRUE(Logged(log, next + "100 ms"));
    ASSERT_TRUE(Logged(log, next + "200 ms"));
    EXPECT_GE(Proxy().IndexCalls().size(), 3u);

    Proxy().SetIndex(kIndexUrl, {UpdateIndexStatus::Downloaded, IndexText{"1.0.0.0", {"1.0"}, {}}.Text(), ""});
    ASSERT_TRUE(Korvane::Test::WaitFor(
        [&] { return !Repository().QueryProduct(IndexText::ProductId("1.0")).packageId.empty(); }, 60s));
    ASSERT_TRUE(Korvane::Test::WaitFor([&] { return Access::IndexVersion(Brain(), kIndexUrl) == "1.0.0.0"; }, 60s));

    // After the success the back-off starts from its first delay again.
    Proxy().SetIndex(kIndexUrl, {UpdateIndexStatus::ServiceUnavailable, "", ""});
    log.Clear();
    EXPECT_FALSE(Brain().UpdateIndexSync(kIndexUrl, true));
    ASSERT_TRUE(Logged(log, next + "50 ms"));
    ASSERT_TRUE(Logged(log, next + "100 ms"));
    // So does it after a settings reload.
    log.Clear();
    Brain().ReloadSettings();
    ASSERT_TRUE(Logged(log, next + "50 ms"));
    Brain().Finish();
}

}  // namespace
}  // namespace Korvane::Updater
