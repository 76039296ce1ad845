// The package jobs: download with its retry policy, activation and
// deactivation, each driven through the pump.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "BrainFixture.h"
#include "support/LogCapture.h"

namespace Korvane::Updater::Testing {
namespace {

using UpdateResult = UpdaterBrain::UpdateResult;

// Most tests step the pump by hand: one pass starts a job, WaitForJobs lets it end, and the
// following pass takes its result. Without that wait the next poll could still find the job
// running, and the state checks would depend on timing.
class BrainJobsTest : public BrainFixture {
protected:
    // One catalogued product, not cached, registered and brought to
    // NeedDownload.
    std::string ReadyToDownload(bool cached = false) {
        Product product;
        Boot([&] {
            product = AddProduct("prod", {1, 0, 0, 0});
            if (cached) CacheProduct(product);
        });
        // The catalogue has to be usable before the passes begin, or the package would wait in its
        // check state instead of moving on.
        UseCatalogue();
        Access::Register(Brain(), product.packageId);
        url_ = product.url;
        return product.packageId;
    }
    // Runs passes until the package is out of its job, then one more poll.
    void Drive(const std::string& id) {
        // The count is fixed and the state is not looked at. A cached package needs four rounds to
        // be shared: Downloaded, NeedActivate, Activating, then the result; further rounds show
        // whether the end state holds.
        for (int i = 0; i < 6; ++i) {
            Access::Pass(Brain());
            // A failed assertion returns from this helper only, so the calling test goes on to its
            // own checks.
            ASSERT_TRUE(Access::WaitForJobs(Brain()));
        }
    }
    // Counts records, not occurrences: a record that holds the text twice adds one.
    int Count(const LogCapture& log, const std::string& text) {
        int count = 0;
        for (const auto& record : log.Records()) count += record.message.find(text) != std::string::npos;
        return count;
    }
    std::string url_;
};

TEST_F(BrainJobsTest, DownloadRetriesOnlyAfterNetworkFailuresAtMostFiveCalls) {
    using E = ErrorCode;
    // `script` holds one answer per proxy call. `retryLogs` is one less than `calls`, because the
    // first call is no retry. `state` only separates success from failure here, and `error` is
    // compared only for failures.
    struct Case {
        const char* name;
        std::deque<ErrorCode> script;
        std::size_t calls;
        int retryLogs;
        // Tells that the retries were used up, not that the download failed: the first case
        // expects the message although its fifth call succeeds.
        bool maxLog;
        State state;
        ErrorCode error;
    };
    // The numbers in the names are the error codes of the scripts. Connection, timeout and DNS
    // failures lead to another call, while a hash mismatch or a package missing on the CDN ends
    // the job after one. AlreadyDownloaded counts as success and leaves NoError.
    const std::vector<Case> cases = {
        {"four 18 then 0",
         {E::ConnectionFailed, E::ConnectionFailed, E::ConnectionFailed, E::ConnectionFailed, E::NoError},
         5,
         4,
         true,
         State::Downloaded,
         E::NoError},
        {"five 19",
         {E::DownloadTimeout, E::DownloadTimeout, E::DownloadTimeout, E::DownloadTimeout, E::DownloadTimeout},
         5,
         4,
         true,
         State::Failure,
         E::DownloadTimeout},
        {"17 then 13", {E::DnsFailure, E::AlreadyDownloaded}, 2, 1, false, State::Downloaded, E::NoError},
        {"hash mismatch", {E::HashMismatch}, 1, 0, false, State::Failure, E::HashMismatch},
        {"not on the CDN", {E::PackageNotFoundOnCdn}, 1, 0, false, State::Failure, E::PackageNotFoundOnCdn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh brain, proxy and repository, or calls and rows of the previous
        // case would be counted again. The order keeps the pairs matched with the SetUp before the
        // test and the TearDown after it.
        TearDown();
        SetUp();
        const std::string id = ReadyToDownload();
        Proxy().ScriptPackages(c.script);
        LogCapture log("UpdaterBrain");
        Access::Pass(Brain());  // NeedDownload
        Access::Pass(Brain());  // Downloading
        ASSERT_TRUE(Access::WaitForJobs(Brain()));
        Access::Pass(Brain());  // the poll takes the result
        const auto calls = Proxy().Calls();
        ASSERT_EQ(calls.size(), c.calls);
        EXPECT_EQ(calls[0].guid, id);
        EXPECT_EQ(calls[0].url, url_);
        EXPECT_EQ(Count(log, "retrying request '" + id + "' after 1 sec..."), c.retryLogs);
        EXPECT_EQ(Count(log, "maximum amount of retries reached for request '" + id + "'"), c.maxLog ? 1 : 0);
        EXPECT_EQ(Count(log, "start package download in UpdaterAgent mode"), 1);
        // QueryPackage gives a package with an empty id when there is no row, so this checks that
        // a failed download leaves none.
        const bool stored = !Repository().QueryPackage(id).packageId.empty();
        EXPECT_EQ(stored, c.state == State::Downloaded);
        if (c.state == State::Downloaded) {
            EXPECT_GE(log.Find(Severity::debug, "new cached component '" + id + ", path: "), 0);
            // Downloaded, then checked and queued for sharing in the same pass.
            EXPECT_EQ(Access::StateOf(Brain(), id), State::NeedActivate);
        } else {
            EXPECT_EQ(Access::StateOf(Brain(), id), State::Failure);
            EXPECT_EQ(Access::ErrorOf(Brain(), id), c.error);
        }
    }
}

TEST_F(BrainJobsTest, ShutdownDuringARetryableCallEndsTheDownloadWithoutRetry) {
    const std::string id = ReadyToDownload();
    Proxy().ScriptPackages({ErrorCode::DnsFailure, ErrorCode::NoError});
    // The hook runs inside the proxy call, so the shutdown has begun before the job can act on the
    // DnsFailure. The NoError scripted behind it would be used if a retry took place.
    Proxy().OnCall([this] { FinishBrain(); });
    LogCapture log("UpdaterBrain");
    Access::Pass(Brain());
    Access::Pass(Brain());
    ASSERT_TRUE(Access::WaitForJobs(Brain()));
    EXPECT_EQ(Proxy().Calls().size(), 1u);
    EXPECT_EQ(Count(log, "retrying request"), 0);
    EXPECT_EQ(Count(log, "maximum amount of retries"), 0);
    // No pass follows the end of the job, so the error is readable without a poll having taken the
    // result.
    EXPECT_EQ(Access::ErrorOf(Brain(), id), ErrorCode::DnsFailure);
}

TEST_F(BrainJobsTest, MisconfiguredDownloadEndsAtOnceWithoutACall) {
    const std::string id = ReadyToDownload();
    Access::Pass(Brain());
    // Changed between the two passes: the package reaches NeedDownload in the earlier mode, and
    // the job then starts in this one.
    Config().SetMode(Types::UpdaterMode::Misconfigured);
    LogCapture log("UpdaterBrain");
    Access::Pass(Brain());
    ASSERT_TRUE(Access::WaitForJobs(Brain()));
    Access::Pass(Brain());
    EXPECT_TRUE(Proxy().Calls().empty());
    EXPECT_EQ(Access::StateOf(Brain(), id), State::Failure);
    // The job fails without naming an error, so the state alone tells this failure from a success.
    EXPECT_EQ(Access::ErrorOf(Brain(), id), ErrorCode::NoError);
    EXPECT_EQ(Count(log, "start package download"), 0);
}

TEST_F(BrainJobsTest, UpdaterModeAsksTheConfiguredAgentsInOrder) {
    const std::string id = ReadyToDownload();
    Config().SetMode(Types::UpdaterMode::Updater);
    Config().SetAgents({{"10.0.0.5", 18018}, {"10.0.0.6", 80}});
    LogCapture log("UpdaterBrain");
    Access::Pass(Brain());
    Access::Pass(Brain());
    ASSERT_TRUE(Access::WaitForJobs(Brain()));
    Access::Pass(Brain());
    // No agent answers: ConnectionFailed, retried up to five calls.
    const std::vector<std::string> asked = Gateway().ListRequests();
    // Two agents asked in each of five calls make ten requests; the first two entries show the
    // order within one call.
    ASSERT_EQ(asked.size(), 10u);
    EXPECT_EQ(asked[0], "10.0.0.5:18018");
    EXPECT_EQ(asked[1], "10.0.0.6:80");
    // The start is logged once for the job, not once for each of its five calls.
    EXPECT_EQ(Count(log, "start package download in Updater mode"), 1);
    EXPECT_EQ(Access::StateOf(Brain(), id), State::Failure);
    EXPECT_EQ(Access::ErrorOf(Brain(), id), ErrorCode::ConnectionFailed);
}

TEST_F(BrainJobsTest, ActivationOutcomes) {
    struct Case {
        const char* name;
        bool factorySucceeds;
        FakeEngine::Distribute distribute;
        State state;
        ErrorCode error;
        // A fragment of the expected message, cut so that it leaves out the package id.
        const char* log;
    };
    const std::vector<Case> cases = {
        {"factory fails", false, FakeEngine::Distribute::Accept, State::DownloadedFailedActivate, ErrorCode::NoError,
         "distribution creation has failed for '"},
        {"engine refuses", true, FakeEngine::Distribute::Refuse, State::DownloadedFailedActivate,
         ErrorCode::TorrentActivationFailed, "distribution activation has failed for '"},
        {"engine throws", true, FakeEngine::Distribute::Throw, State::DownloadedFailedActivate,
         ErrorCode::TorrentActivationFailed, "' torrent file unreadable"},
        {"shared", true, FakeEngine::Distribute::Accept, State::Active, ErrorCode::NoError, "', activating..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const std::string id = ReadyToDownload(true);
        Factory().SetSucceed(c.factorySucceeds);
        Engine().SetDistribute(c.distribute);
        LogCapture log("UpdaterBrain");
        Drive(id);
        EXPECT_EQ(Access::StateOf(Brain(), id), c.state);
        EXPECT_EQ(Access::ErrorOf(Brain(), id), c.error);
        EXPECT_GE(Count(log, c.log), 1);
        EXPECT_EQ(Factory().Calls(), 1);
        // A failed sharing is not tried again while the file stays valid.
        EXPECT_EQ(Repository().QueryPackage(id).magnet.empty(), c.state != State::Active);
    }
}

TEST_F(BrainJobsTest, ActivationOfAFileThatLostItsHashRecordsMagnetCreationFailure) {
    const std::string id = ReadyToDownload(true);
    Access::Pass(Brain());  // Downloaded
    Access::Pass(Brain());  // NeedActivate
    const Package key = Access::KeyOf(Brain(), id);
    // The check before NeedActivate has already accepted the file, so the activation job is the
    // first to meet the changed content.
    WriteFile(id + ".zip", "changed meanwhile");
    LogCapture log("UpdaterBrain");
    Access::Pass(Brain());  // Activating
    ASSERT_TRUE(Access::WaitForJobs(Brain()));
    Access::Pass(Brain());  // DownloadedFailedActivate, then the check finds the file invalid
    EXPECT_GE(log.Find(Severity::debug, "Magnet can't be formed for invalid file:" + key.filename), 0);
    EXPECT_EQ(Access::ErrorOf(Brain(), id), ErrorCode::MagnetCreationFailed);
    // The error of the failed activation outlasts the move to NeedDownload, which happens in the
    // same pass.
    EXPECT_EQ(Access::StateOf(Brain(), id), State::NeedDownload);
    // The job checks the file before it asks for a torrent, so the factory is not reached.
    EXPECT_EQ(Factory().Calls(), 0);
}

// A stop deletes the torrent file but keeps the magnet and dst_file in the
// record and the row: sharing the package again must make a new torrent
// rather than hand the engine a path that no longer exists.
TEST_F(BrainJobsTest, ATorrentDeletedByAnEarlierStopGetsANewTorrent) {
    const std::string id = ReadyToDownload(true);
    Drive(id);
    ASSERT_EQ(Access::StateOf(Brain(), id), State::Active);
    ASSERT_EQ(Factory().Calls(), 1);
    const Package shared = Access::KeyOf(Brain(), id);
    ASSERT_FALSE(shared.magnet.empty());
    ASSERT_TRUE(std::filesystem::exists(shared.dst_file));

    // A single package stays below the limit of twelve shared ones, so the pump would not stop it
    // by itself; setting the state starts the stop.
    Access::SetState(Brain(), id, State::NeedDeactivate);
    Access::Pass(Brain());
    ASSERT_TRUE(Access::WaitForJobs(Brain()));
    EXPECT_EQ(Engine().Deleted(), std::vector<std::string>{shared.dst_file});
    EXPECT_FALSE(std::filesystem::exists(shared.dst_file));
    EXPECT_EQ(Factory().Calls(), 1);

    // The next passes take the stop's result and share the package again.
    LogCapture log("UpdaterBrain");
    Drive(id);
    EXPECT_EQ(Access::StateOf(Brain(), id), State::Active);
    // The second call comes from the missing torrent file. Where that file still exists, sharing
    // starts again without the factory.
    EXPECT_EQ(Factory().Calls(), 2);
    EXPECT_EQ(Count(log, "magnet link not formed for '" + id + ", requesting..."), 1);
    EXPECT_TRUE(std::filesystem::exists(shared.dst_file));
    EXPECT_EQ(Engine().Active(), std::set<std::string>{shared.dst_file});
    const Package row = Repository().QueryPackage(id);
    // The package file did not change, so the new torrent has the same magnet, and peers holding
    // the earlier one can still use it.
    EXPECT_EQ(row.magnet, shared.magnet);
    EXPECT_EQ(Access::ErrorOf(Brain(), id), ErrorCode::NoError);
}

TEST_F(BrainJobsTest, ATorrentFileThatCannotBeDeletedLeavesThePackageFailedToDeactivate) {
    const std::string id = ReadyToDownload(true);
    Drive(id);
    ASSERT_EQ(Access::StateOf(Brain(), id), State::Active);
    // Set only after the package is Active, so the activation runs normally and just the stop
    // fails.
    Engine().SetDeleteResult(false);
    Access::SetState(Brain(), id, State::NeedDeactivate);
    Access::Pass(Brain());
    ASSERT_TRUE(Access::WaitForJobs(Brain()));
    Access::Pass(Brain());
    EXPECT_EQ(Access::StateOf(Brain(), id), State::DownloadedFailedActivate);
    // A failed stop ends in the same state and error as a refused activation; the two cannot be
    // told apart from these values.
    EXPECT_EQ(Access::ErrorOf(Brain(), id), ErrorCode::TorrentActivationFailed);
    // A product request still gets the file.
    UpdateResult result;
    EXPECT_EQ(Brain().UpdateProduct({"prod", "0.9", "mac", "x64", "en", false}, &result).httpResult,
              (HttpResult{201, ErrorCode::NoError}));
}

}  // namespace
}  // namespace Korvane::Updater::Testing
