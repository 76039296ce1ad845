// Transfers of ServerProxy that the network breaks: a server gone silent, a
// transfer cut short, a redirect loop, a redirect away from https, and the
// service's stop in the middle of a transfer.
#include <future>
#include <thread>

#include "ServerProxyFixture.h"
#include "TlsLoopbackServer.h"
#include "support/FaultyHttpServer.h"
#include "support/TricklingHttpServer.h"
#include "support/WaitFor.h"

namespace TransportTest {
namespace {

using namespace std::chrono_literals;
using Korvane::Test::FaultyHttpServer;
using Fault = FaultyHttpServer::Fault;

const std::string kBody(64 * 1024, 'b');

// Shortens the silence that ends a transfer for one test, then puts back the
// product's 60 s.
struct SilenceLimitForTest {
    explicit SilenceLimitForTest(long seconds) { Korvane::Updater::Testing::SetCurlSilenceLimit(seconds); }
    ~SilenceLimitForTest() { Korvane::Updater::Testing::SetCurlSilenceLimit(60); }
};

class TransferFaultTest : public ServerProxyFixture {
protected:
    // The package download on a thread of its own, so that a test can bound
    // its wait for the outcome.
    std::future<ErrorCode> FetchAsync(const std::string& guid, const std::string& url,
                                      const std::string& sha256 = Sha256Hex(kBody)) {
        return std::async(std::launch::async, [this, guid, url, sha256] {
            return proxy_->DownloadNewPackage(guid, sha256, url, path_, size_);
        });
    }

    std::string path_ = "unchanged";
    std::uint64_t size_ = 0;
};

// A server that sends half the package and then nothing, its socket open,
// is given up after the silence (1 s here), long before the DownloadTimeout
// (10 minutes here); the attempt counts as a time-out and leaves nothing.
TEST_F(TransferFaultTest, ATransferThatReceivesNothingEndsAsATimeout) {
    const SilenceLimitForTest silence(1);
    configurator_->SetDownloadTimeout(600);
    auto server = std::make_unique<FaultyHttpServer>(kBody, [](int) { return Fault::Stall; });
    const std::string url = server->Url("/silent.dmg");
    LogCapture log("ServerProxy");
    auto outcome = FetchAsync("silent", url);
    if (outcome.wait_for(60s) != std::future_status::ready) {
        server.reset();  // ends the transfer
        FAIL() << "the silent transfer was not given up";
    }
    EXPECT_EQ(outcome.get(), ErrorCode::DownloadTimeout);
    EXPECT_EQ(path_, "unchanged");
    EXPECT_TRUE(CacheHoldsNothing());
    EXPECT_GE(log.Find(Severity::error, "no data received for 1 seconds from " + url), 0);
}

// A transfer that keeps receiving is never cut, however slowly it goes: one
// byte every 300 ms for about 2.4 s, with a silence limit of 1 s.
TEST_F(TransferFaultTest, ASlowTransferThatKeepsReceivingIsNeverCut) {
    const SilenceLimitForTest silence(1);
    Korvane::Test::TricklingHttpServer server(8, 1, 300ms);
    EXPECT_EQ(proxy_->DownloadNewPackage("slow", Sha256Hex(std::string(8, 'x')), server.Url("/slow.dmg"), path_, size_),
              ErrorCode::NoError);
    EXPECT_EQ(ReadFile(cache_ + "/slow.dmg"), std::string(8, 'x'));
}

// A transfer cut short is worth another attempt, as a time-out is: a reset
// half way (curl 56), a close half way (18) and no answer at all (52).
TEST_F(TransferFaultTest, ATransferCutShortCountsAsATimeout) {
    FaultyHttpServer reset(kBody, [](int) { return Fault::Reset; });
    FaultyHttpServer closed(kBody, [](int) { return Fault::Close; });
    LoopbackHttpServer empty([](const std::string&) { return std::string(); });
    struct Case {
        std::string url;
        CURLcode code;
    };
    const Case cases[] = {
        {reset.Url("/reset.dmg"), CURLE_RECV_ERROR},
        {closed.Url("/closed.dmg"), CURLE_PARTIAL_FILE},
        {empty.Url("/empty.dmg"), CURLE_GOT_NOTHING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::uint64_t received = 0;
        EXPECT_EQ(proxy_->DownloadPackage(c.url, folder_ / "out", &received, {}, -1), (TransferResult{500, c.code}));
        EXPECT_EQ(proxy_->DownloadNewPackage("cut", Sha256Hex(kBody), c.url, path_, size_), ErrorCode::DownloadTimeout);
        EXPECT_EQ(path_, "unchanged");
        EXPECT_TRUE(CacheHoldsNothing());
    }
}

// A redirect loop, of a package or an index, ends after 10 redirects (11
// requests) with an error that names the loop.
TEST_F(TransferFaultTest, ARedirectLoopEndsAfterTenRedirects) {
    LoopbackHttpServer looping([](const std::string& request) {
        return Answer("302 Found", "Location: " + RequestTarget(request) + "\r\n", "");
    });
    LogCapture log("ServerProxy");
    EXPECT_EQ(proxy_->DownloadNewPackage("loop", Sha256Hex(kBody), looping.Url("/loop.dmg"), path_, size_),
              ErrorCode::UnexpectedError);
    EXPECT_EQ(looping.Requests().size(), 11u);
    EXPECT_TRUE(CacheHoldsNothing());
    EXPECT_EQ(proxy_->DownloadNewUpdateIndex(looping.Url("/index.json"), "", folder_ / "index"),
              UpdateIndexStatus::Error);
    EXPECT_EQ(looping.Requests().size(), 22u);
    EXPECT_GE(
        log.Find(Severity::error, "redirect loop: more than 10 redirects, the last from " + looping.Url("/loop.dmg")),
        0);
    EXPECT_GE(
        log.Find(Severity::error, "redirect loop: more than 10 redirects, the last from " + looping.Url("/index.json")),
        0);
}

// A transfer that began with https never follows a redirect to plain http:
// neither the index (it carries every package's hash) nor a package.
TEST_F(TransferFaultTest, ARedirectFromHttpsToHttpIsRefused) {
    LoopbackHttpServer plain([](const std::string&) { return Answer("200 OK", "", kBody); });
    TlsLoopbackServer tls(
        [&](const std::string& request) {
            return Answer("302 Found", "Location: " + plain.Url(RequestTarget(request)) + "\r\n", "");
        },
        folder_ / "ca.pem");
    Korvane::Updater::Testing::SetCurlCaBundle(tls.CaFile());
    LogCapture log("ServerProxy");
    EXPECT_EQ(proxy_->DownloadNewPackage("down", Sha256Hex(kBody), tls.Url("/pkg.dmg"), path_, size_),
              ErrorCode::UnexpectedError);
    EXPECT_TRUE(CacheHoldsNothing());
    EXPECT_EQ(proxy_->DownloadNewUpdateIndex(tls.Url("/index.json"), "", folder_ / "index"), UpdateIndexStatus::Error);
    EXPECT_EQ(tls.Handshakes(), 2);
    EXPECT_TRUE(plain.Requests().empty());
    EXPECT_GE(log.Find(Severity::error, "redirect away from https refused: " + plain.Url("/pkg.dmg")), 0);
    EXPECT_GE(log.Find(Severity::error, "redirect away from https refused: " + plain.Url("/index.json")), 0);
}

// The service's stop ends a transfer whose server has gone silent at once,
// whatever its time limits, and the package download removes what it wrote.
TEST_F(TransferFaultTest, TheStopEndsATransferInProgress) {
    configurator_->SetDownloadTimeout(600);
    auto server = std::make_unique<FaultyHttpServer>(kBody, [](int) { return Fault::Stall; });
    auto outcome = FetchAsync("stopped", server->Url("/stopped.dmg"));
    EXPECT_TRUE(Korvane::Test::WaitFor([&] { return server->Stalled() == 1; }));
    manager_.Stop();
    if (outcome.wait_for(30s) != std::future_status::ready) {
        server.reset();  // ends the transfer
        FAIL() << "the stop did not end the transfer";
    }
    EXPECT_EQ(outcome.get(), ErrorCode::UnexpectedError);
    EXPECT_EQ(path_, "unchanged");
    EXPECT_TRUE(CacheHoldsNothing());

    // Once stopped, a transfer does not even begin.
    LoopbackHttpServer other([](const std::string&) { return Answer("200 OK", "", kBody); });
    EXPECT_EQ(proxy_->DownloadNewUpdateIndex(other.Url("/index.json"), "", folder_ / "index"),
              UpdateIndexStatus::Error);
}

}  // namespace
}  // namespace TransportTest
