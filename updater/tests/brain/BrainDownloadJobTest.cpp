// The download job's use of the delivery strategies: which one the mode
// picks, and how often a failed download is repeated.
#include <gtest/gtest.h>

#include "BrainFixture.h"
#include "support/LogCapture.h"

namespace Korvane::Updater {
namespace {

using Testing::LogCapture;

// Runs the brain's download job directly against a scripted server proxy and checks what it leaves
// behind. Each test starts with one registered package, sets the proxy's failures or the updater
// mode, then calls the job on the test's own thread. The outcome is read from four places: the
// job's return value, the proxy's call count, the error kept for the package and the repository
// row. The retry messages in the log show how often the job went round.
constexpr char kChannel[] = "UpdaterBrain";

class DownloadJobTest : public Testing::BrainFixture {
protected:
    void SetUp() override {
        BrainFixture::SetUp();
        BootRefreshing();
        // The package must be registered before its key can be read back; the URL and hash are
        // then filled in by hand, as no catalogue supplies them here.
        Access::Register(Brain(), "pkg1");
        package = Access::KeyOf(Brain(), "pkg1");
        package.url = "http://127.0.0.1/pkg1.zip";
        package.hash = "00";
    }
    int Count(const LogCapture& log, const std::string& text) {
        int count = 0;
        // Searching on from one past the last hit counts each hit once; a negative position ends
        // the loop.
        for (int at = log.Find(Severity::debug, text); at >= 0; at = log.Find(Severity::debug, text, at + 1)) ++count;
        return count;
    }

    Package package;
};

TEST_F(DownloadJobTest, RetryableFailuresAreRepeatedUntilTheFifthCallSucceeds) {
    // Four failures are scripted, so the fifth call finds the script used up and succeeds: five
    // calls with four retries between them.
    Proxy().ScriptPackages(
        {ErrorCode::DownloadTimeout, ErrorCode::ConnectionFailed, ErrorCode::DnsFailure, ErrorCode::DownloadTimeout});
    LogCapture log(kChannel);
    EXPECT_TRUE(Access::DownloadJob(Brain(), package));
    EXPECT_EQ(Proxy().PackageCalls(), 5);
    EXPECT_EQ(Count(log, "retrying request 'pkg1' after 1 sec..."), 4);
    EXPECT_EQ(Repository().QueryPackage("pkg1").packageId, "pkg1");
    // The job writes the path into the caller's package, so the fixture's copy changes.
    EXPECT_EQ(package.filename, folder_ + "/pkg1.zip");
}

TEST_F(DownloadJobTest, FiveRetryableFailuresEndTheDownloadWithTheLastCode) {
    // The last code differs from the four before it, which lets the check below tell the last
    // error from the first.
    Proxy().ScriptPackages({ErrorCode::DownloadTimeout, ErrorCode::DownloadTimeout, ErrorCode::DownloadTimeout,
                            ErrorCode::DownloadTimeout, ErrorCode::ConnectionFailed});
    LogCapture log(kChannel);
    EXPECT_FALSE(Access::DownloadJob(Brain(), package));
    EXPECT_EQ(Proxy().PackageCalls(), 5);
    EXPECT_EQ(Count(log, "retrying request 'pkg1' after 1 sec..."), 4);
    EXPECT_EQ(Count(log, "maximum amount of retries reached for request 'pkg1'"), 1);
    EXPECT_EQ(Access::ErrorOf(Brain(), "pkg1"), ErrorCode::ConnectionFailed);
    EXPECT_TRUE(Repository().QueryPackage("pkg1").packageId.empty());
}

TEST_F(DownloadJobTest, ANonRetryableFailureEndsTheDownloadAtOnce) {
    Proxy().ScriptPackages({ErrorCode::PackageNotFoundOnCdn});
    LogCapture log(kChannel);
    EXPECT_FALSE(Access::DownloadJob(Brain(), package));
    EXPECT_EQ(Proxy().PackageCalls(), 1);
    EXPECT_EQ(Count(log, "retrying request"), 0);
    EXPECT_EQ(Access::ErrorOf(Brain(), "pkg1"), ErrorCode::PackageNotFoundOnCdn);
}

TEST_F(DownloadJobTest, AlreadyDownloadedCountsAsSuccess) {
    Proxy().ScriptPackages({ErrorCode::AlreadyDownloaded});
    EXPECT_TRUE(Access::DownloadJob(Brain(), package));
    EXPECT_EQ(Proxy().PackageCalls(), 1);
    // The row is stored even though the proxy answered with a code other than NoError.
    EXPECT_EQ(Repository().QueryPackage("pkg1").packageId, "pkg1");
}

TEST_F(DownloadJobTest, MisconfiguredModeDownloadsNothingAndRecordsNoError) {
    Config().SetUpdaterMode(Types::UpdaterMode::Misconfigured);
    EXPECT_FALSE(Access::DownloadJob(Brain(), package));
    EXPECT_EQ(Proxy().PackageCalls(), 0);
    EXPECT_EQ(Access::ErrorOf(Brain(), "pkg1"), ErrorCode::NoError);
}

TEST_F(DownloadJobTest, UpdaterModeFetchesFromTheAgentsNotTheServer) {
    Config().SetUpdaterMode(Types::UpdaterMode::Updater);
    // No agent is configured: the peer strategy fails at once with 18,
    // which is repeated like any connection failure.
    EXPECT_FALSE(Access::DownloadJob(Brain(), package));
    EXPECT_EQ(Proxy().PackageCalls(), 0);
    EXPECT_EQ(Access::ErrorOf(Brain(), "pkg1"), ErrorCode::ConnectionFailed);
}

}  // namespace
}  // namespace Korvane::Updater
