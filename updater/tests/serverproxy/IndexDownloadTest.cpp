// ServerProxy::DownloadNewUpdateIndex against a loopback update server.
#include <chrono>
#include <deque>

#include "ServerProxyFixture.h"
#include "support/TricklingHttpServer.h"

namespace TransportTest {
namespace {

std::string HeaderValue(const std::string& request, const std::string& name) {
    const std::size_t start = request.find("\r\n" + name + ": ");
    if (start == std::string::npos) return "<none>";
    const std::size_t value = start + name.size() + 4;
    return request.substr(value, request.find("\r\n", value) - value);
}

// An update server answering with the statuses it is given, in turn (200
// once they run out).
class UpdateServer {
public:
    // The handler reads statuses_ and mutex_, so both are declared before server_ and exist by the
    // time it can be called.
    explicit UpdateServer(std::deque<int> statuses)
        : statuses_(std::move(statuses)), server_([this](const std::string&) { return Next(); }) {}

    std::string Url(const std::string& path) const { return server_.Url(path); }
    std::vector<std::string> Requests() const { return server_.Requests(); }

private:
    // Takes one status from the front for each request, under the lock. With {401, 200}, the first
    // request gets 401 and the second 200, as does each later one, because an empty queue also
    // means 200.
    std::string Next() {
        std::lock_guard<std::mutex> lock(mutex_);
        const int status = statuses_.empty() ? 200 : statuses_.front();
        if (!statuses_.empty()) statuses_.pop_front();
        switch (status) {
            case 200: return Answer("200 OK", "Content-Type: application/json\r\n", R"({"products":[]})");
            case 304: return Answer("304 Not Modified", "", "");
            case 401: return Answer("401 Unauthorized", "", "");
            case 404: return Answer("404 Not Found", "", "nope");
            default: return Answer(std::to_string(status) + " Whatever", "", "");
        }
    }

    std::mutex mutex_;
    std::deque<int> statuses_;  // protected by mutex_
    LoopbackHttpServer server_;
};

class IndexDownloadTest : public ServerProxyFixture {
protected:
    std::string target_ = folder_ / "index.scratch";
};

TEST_F(IndexDownloadTest, VersionHeldIsSentAsAgentVersion) {
    // With no statuses queued every request is answered 200, so the cases differ only in the URL
    // and version.
    UpdateServer server({});
    struct Case {
        std::string path;
        std::string version;
        std::string target;
    };
    const Case cases[] = {
        {"/index.json", "", "/index.json"},
        {"/index.json", "1.2.3.4", "/index.json?agent_version=1.2.3.4"},
        // A URL that holds a query keeps one query: the version joins it.
        {"/index.json?channel=beta", "7", "/index.json?channel=beta&agent_version=7"},
        {"/index.json?sig=ab%2Fcd&exp=9999999999", "1.0.0.1",
         "/index.json?sig=ab%2Fcd&exp=9999999999&agent_version=1.0.0.1"},
        {"/index.json?sig=abc", "", "/index.json?sig=abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.version);
        EXPECT_EQ(proxy_->DownloadNewUpdateIndex(server.Url(c.path), c.version, target_),
                  UpdateIndexStatus::Downloaded);
        // The server is shared by all cases, so the newest request is the one this case made.
        EXPECT_EQ(RequestTarget(server.Requests().back()), c.target);
    }
    EXPECT_EQ(ReadFile(target_), R"({"products":[]})");
    const std::string request = server.Requests().front();
    EXPECT_EQ(HeaderValue(request, "Authorization"), std::string("Bearer ") + FakeBrimelProxy::kCached);
    EXPECT_EQ(HeaderValue(request, "User-Agent"), "Updater");
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(request.rfind("GET ", 0), 0u);
}

TEST_F(IndexDownloadTest, OutcomeFollowsTheLastAnswer) {
    struct Case {
        std::deque<int> answers;
        UpdateIndexStatus outcome;
        std::size_t requests;
        std::vector<bool> tokenRequests;  // the `force` of each token request
    };
    // Only a 401 leads to a second request, made after a forced token request; a second 401 ends
    // as an error instead of a third try.
    const Case cases[] = {
        {{200}, UpdateIndexStatus::Downloaded, 1, {false}},
        {{304}, UpdateIndexStatus::NotModified, 1, {false}},
        {{401, 200}, UpdateIndexStatus::Downloaded, 2, {false, true}},
        {{401, 304}, UpdateIndexStatus::NotModified, 2, {false, true}},
        {{401, 401}, UpdateIndexStatus::Error, 2, {false, true}},
        {{404}, UpdateIndexStatus::Error, 1, {false}},
        {{500}, UpdateIndexStatus::Error, 1, {false}},
    };
    // The fixture's brimel_ collects calls across all cases, so this marks where the current
    // case's calls begin. After the first two cases it is 2, and the third case's {false, true} is
    // read from index 2 on.
    std::size_t tokenCalls = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answers.front());
        UpdateServer server(c.answers);
        LogCapture log("ServerProxy");
        EXPECT_EQ(proxy_->DownloadNewUpdateIndex(server.Url("/index.json"), "", target_), c.outcome);
        const auto requests = server.Requests();
        // An ASSERT, because requests[1] below must not be read if the second request was never
        // made.
        ASSERT_EQ(requests.size(), c.requests);
        const auto calls = brimel_->Calls();
        EXPECT_EQ(std::vector<bool>(calls.begin() + tokenCalls, calls.end()), c.tokenRequests);
        tokenCalls = calls.size();
        if (c.requests == 2) {
            EXPECT_EQ(HeaderValue(requests[0], "Authorization"), std::string("Bearer ") + FakeBrimelProxy::kCached);
            EXPECT_EQ(HeaderValue(requests[1], "Authorization"), std::string("Bearer ") + FakeBrimelProxy::kFresh);
            EXPECT_GE(log.Find(Severity::warning,
                               "Couldn't download new update index due authorization issues. "
                               "Trying to refresh auth token."),
                      0);
        }
        if (c.outcome == UpdateIndexStatus::Error) {
            EXPECT_GE(log.Find(Severity::error, "error while downloading update index"), 0);
        }
        // The status logged is that of the last answer: for {401, 304} it is 304.
        EXPECT_GE(log.Find(Severity::debug,
                           "req: '" + server.Url("/index.json") + "' status: " + std::to_string(c.answers.back())),
                  0);
    }
}

TEST_F(IndexDownloadTest, FailingTokenRequestEndsAsError) {
    // Just one 401 is queued, so a retry would be answered 200 and end as Downloaded. The error
    // and the single request together show that the failed token request stopped the download.
    UpdateServer server({401});
    brimel_->ThrowOnForce();
    LogCapture log("ServerProxy");
    EXPECT_EQ(proxy_->DownloadNewUpdateIndex(server.Url("/index.json"), "", target_), UpdateIndexStatus::Error);
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_GE(log.Find(Severity::error, "Error while downloading package:agent core unreachable"), 0);
    EXPECT_GE(log.Find(Severity::debug, "' status: 401"), 0);
}

TEST_F(IndexDownloadTest, TokensNeverReachTheLog) {
    // The 401 brings the refreshed token into use too, so the logs cover both the first request
    // and the retry.
    UpdateServer server({401, 200});
    LogCapture proxyLog("ServerProxy");
    LogCapture curlLog("CurlAdapter");
    EXPECT_EQ(proxy_->DownloadNewUpdateIndex(server.Url("/index.json"), "2.0", target_), UpdateIndexStatus::Downloaded);
    // Finding the request line first shows that the proxy's log was captured, so the search below
    // does not pass on an empty one.
    EXPECT_GE(proxyLog.Find(Severity::debug, "REQUEST: " + server.Url("/index.json") + "?agent_version=2.0"), 0);
    for (const LogCapture* log : {&proxyLog, &curlLog}) {
        for (const auto& record : log->Records()) {
            EXPECT_EQ(record.message.find("token-"), std::string::npos) << record.message;
        }
    }
}

using namespace std::chrono_literals;
using Korvane::Test::TricklingHttpServer;

// Lowers the low-speed limit for one test and restores the product's.
struct LowSpeedLimitForTest {
    LowSpeedLimitForTest(long bytesPerSecond, long seconds) {
        Korvane::Updater::Testing::SetCurlLowSpeedLimit(bytesPerSecond, seconds);
    }
    // Puts back fixed values, not the ones in force before, so these must stay equal to the
    // product's defaults. As a destructor it also runs when a test returns early.
    ~LowSpeedLimitForTest() { Korvane::Updater::Testing::SetCurlLowSpeedLimit(1024, 30); }
};

// An update server that sends the index at 5 bytes a second is cut off once
// the low-speed limit (lowered here from 30 s to 2 s below 1 KiB/s) runs out,
// not after the whole IndexDownloadTimeout (40 s here). A package download
// at the same kind of rate is not cut off: packages keep their own limits.
TEST_F(IndexDownloadTest, AServerThatTricklesIsCutOffButAPackageDownloadIsNot) {
    configurator_->SetIndexDownloadTimeout(40);
    // Declared outside the block below so that the lowered limit still holds during the package
    // download.
    const LowSpeedLimitForTest lowSpeed(1024, 2);
    {
        // One byte every 200 ms is 5 bytes a second; 100000 bytes would take over five hours, so
        // the transfer can only end by being cut off.
        TricklingHttpServer server(100000, 1, 200ms);
        LogCapture log("ServerProxy");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(proxy_->DownloadNewUpdateIndex(server.Url("/index.json"), "", target_), UpdateIndexStatus::Error);
        // 20 s lies well above the 2 s limit and well below the 40 s timeout, so it tells which of
        // the two ended the transfer, with room for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        // A transfer cut off for slowness is not tried again.
        EXPECT_EQ(server.Connections(), 1);
        EXPECT_GE(log.Find(Severity::error, "Operation too slow"), 0);
    }

    // About 800 bytes a second for three seconds: below the limit throughout.
    const std::size_t length = 2400;
    // 2400 bytes in pieces of 200 make 12 pieces, 250 ms apart: about 3 s at 800 bytes a second.
    // That is under 1024 for longer than the 2 s allowed, so the index limit would have cut it
    // off.
    TricklingHttpServer server(length, 200, 250ms);
    std::string path;
    std::uint64_t size = 0;
    EXPECT_EQ(
        proxy_->DownloadNewPackage("slow", Sha256Hex(std::string(length, 'x')), server.Url("/slow.dmg"), path, size),
        ErrorCode::NoError);
    // Together with the matching hash, the full length shows that the package arrived whole.
    EXPECT_EQ(size, length);
}

}  // namespace
}  // namespace TransportTest
