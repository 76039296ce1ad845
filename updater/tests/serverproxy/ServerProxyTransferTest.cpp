// The transfer routine of ServerProxy against real servers on 127.0.0.1.
#include <sys/mount.h>
#include <sys/resource.h>

#include <csignal>
#include <thread>

#include "FtpLoopbackServer.h"
#include "ServerProxyFixture.h"
#include "TlsLoopbackServer.h"

namespace TransportTest {
namespace {

using namespace std::chrono_literals;

// Checks proxy_->DownloadPackage from the outside: tests start loopback servers, fetch through
// Download() and compare the returned pair of status and code with the written file, the log and
// the requests the server saw. An answered HTTP transfer gives the server's status with kNoCode,
// while one that fails inside the transfer library gives 500 with the library's code, so a real
// 500 answer can be told from a broken transfer. The full-disk and no-network tests run themselves
// again in a child process, because the conditions they need would disturb the rest of the test
// program.
class TransferTest : public ServerProxyFixture {
protected:
    // Shortens the calls for tests that do not care about size, headers or time limit. A null
    // `size` is replaced by a local dummy, and the default timeout of -1 selects the configured
    // DownloadTimeout.
    TransferResult Download(const std::string& url, const std::string& target, std::uint64_t* size = nullptr,
                            std::map<std::string, std::string> headers = {}, int timeout = -1) {
        std::uint64_t ignored = 0;
        return proxy_->DownloadPackage(url, target, size != nullptr ? size : &ignored, std::move(headers), timeout);
    }
};

TEST_F(TransferTest, UnescapedPathsArePercentEncodedAndEscapedOnesLeftAlone) {
    LoopbackHttpServer server([](const std::string&) { return Answer("200 OK", "", "x"); });
    const std::string authority = "127.0.0.1:" + std::to_string(server.Port());
    struct Case {
        std::string url;
        std::string target;  // as it reaches the server
    };
    // A path without any escape is encoded, so "/a+b:c(1)" arrives as "/a%2Bb%3Ac%281%29". One
    // that already holds "%20" is left whole, its "+" included, since encoding again would turn
    // "%20" into "%2520". The query is not encoded, a URL without a scheme passes as it stands,
    // and an empty path becomes "/".
    const Case cases[] = {
        {"http://" + authority + "/dir/my file.dmg?x=1&y=a-b_c.d", "/dir/my%20file.dmg?x=1&y=a-b_c.d"},
        {"http://" + authority + "/a+b:c(1)", "/a%2Bb%3Ac%281%29"},
        {"http://" + authority + "/already%20escaped+kept", "/already%20escaped+kept"},
        {authority + "/no+scheme", "/no+scheme"},
        {"http://" + authority, "/"},
        {"http://" + authority + "?q=a+b", "/?q=a+b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // The server is shared by the cases, so its request count is compared with the count
        // before this download.
        const std::size_t before = server.Requests().size();
        EXPECT_EQ(Download(c.url, folder_ / "out"), (TransferResult{200, kNoCode}));
        // Stops the test here if no request arrived, as back() below needs a non-empty list and
        // would otherwise show an earlier case's request.
        ASSERT_EQ(server.Requests().size(), before + 1);
        const std::string request = server.Requests().back();
        EXPECT_EQ(RequestTarget(request), c.target);
        EXPECT_NE(request.find("\r\nHost: " + authority + "\r\n"), std::string::npos) << request;
    }
}

TEST_F(TransferTest, UserAgentIsAlwaysUpdaterAndOtherHeadersGoOutUnchanged) {
    LoopbackHttpServer server([](const std::string&) { return Answer("200 OK", "", "x"); });
    // The caller's User-Agent is replaced, not sent beside the fixed one: the last check looks for
    // its value anywhere in the request.
    EXPECT_EQ(Download(server.Url("/f"), folder_ / "out", nullptr, {{"User-Agent", "Mine/1.0"}, {"X-Extra", "v 1"}}),
              (TransferResult{200, kNoCode}));
    const std::string request = server.Requests().at(0);
    EXPECT_NE(request.find("\r\nUser-Agent: Updater\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nX-Extra: v 1\r\n"), std::string::npos) << request;
    EXPECT_EQ(request.find("Mine/1.0"), std::string::npos) << request;
}

TEST_F(TransferTest, AnswerIsReportedAndTheBodyKeptWhateverTheStatus) {
    LoopbackHttpServer server([](const std::string& request) {
        const std::string target = RequestTarget(request);
        if (target == "/ok") return Answer("200 OK", "", "package bytes");
        if (target == "/broken") return Answer("500 Internal Server Error", "", "<h1>oops</h1>");
        return Answer("404 Not Found", "", "<html>no such file</html>");
    });
    LogCapture log("ServerProxy");
    struct Case {
        std::string path;
        TransferResult result;
        std::string body;
    };
    const Case cases[] = {
        {"/ok", {200, kNoCode}, "package bytes"},
        {"/missing", {404, kNoCode}, "<html>no such file</html>"},
        {"/broken", {500, kNoCode}, "<h1>oops</h1>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string target = folder_ / "out";
        // At 39 characters the old content is longer than any of the bodies (25 at most), so a
        // target that was overwritten without truncation would show a leftover tail.
        WriteFile(target, "old content that must be truncated away");
        std::uint64_t size = 0;
        EXPECT_EQ(Download(server.Url(c.path), target, &size), c.result);
        EXPECT_EQ(ReadFile(target), c.body);
        // The reported size counts error pages too, for example 25 bytes for the 404 page.
        EXPECT_EQ(size, c.body.size());
    }
    EXPECT_GE(log.Find(Severity::info, "successfully downloaded to " + (folder_ / "out") + ", took "), 0);
    // An HTTP error status shows in the log and in the returned status, not as a transfer code, so
    // callers have to look at the status before they use the file.
    EXPECT_GE(log.Find(Severity::error, "HTTP download error 404"), 0);
    EXPECT_GE(log.Find(Severity::error, "HTTP download error 500"), 0);
}

// FTP transfers count as complete on the final reply 226 only. A refused
// RETR already fails inside the transfer library.
TEST_F(TransferTest, FtpTransferIsJudgedByItsFinalReply) {
    struct Case {
        std::string retrReply;
        std::string finalReply;
        TransferResult result;
        std::string body;
    };
    // The final reply 226 is translated to status 200. With 250 the same bytes arrive, yet 250 is
    // returned as the status and logged as an error. With 550 there is no data and so no final
    // reply to script.
    const Case cases[] = {
        {"150", "226", {200, kNoCode}, "ftp bytes"},
        {"150", "250", {250, kNoCode}, "ftp bytes"},
        {"550", "", {500, CURLE_REMOTE_FILE_NOT_FOUND}, ""},
    };
    LogCapture log("ServerProxy");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.retrReply + " " + c.finalReply);
        FtpLoopbackServer server("ftp bytes", c.retrReply, c.finalReply);
        const std::string target = folder_ / "out";
        EXPECT_EQ(Download(server.Url("/pkg.dmg"), target), c.result);
        // The target is shared by the cases, so the empty body expected for 550 also shows that a
        // refused transfer has cleared the bytes of the case before it.
        EXPECT_EQ(ReadFile(target), c.body);
    }
    EXPECT_GE(log.Find(Severity::error, "FTP download error 250"), 0);
}

TEST_F(TransferTest, TargetThatCannotBeCreatedSendsNoRequest) {
    LoopbackHttpServer server([](const std::string&) { return Answer("200 OK", "", "x"); });
    LogCapture log("ServerProxy");
    const std::string target = folder_ / "no-such-folder/out";
    EXPECT_EQ(Download(server.Url("/f"), target), (TransferResult{500, 4}));
    // The target is opened before the server is contacted, so a local failure costs no network
    // traffic.
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_GE(log.Find(Severity::error, "can't open " + target + ", error message: No such file or directory, error: "),
              0);
}

TEST_F(TransferTest, OnlyNetworkProtocolsAreFetchedAlsoAfterARedirect) {
    const std::string secret = folder_ / "local-secret";
    WriteFile(secret, "must not reach the cache");
    // The handler captures `secret` by reference, which must therefore outlive the server; it is
    // declared first for that reason too.
    LoopbackHttpServer server(
        [&](const std::string&) { return Answer("302 Found", "Location: file://" + secret + "\r\n", ""); });
    const std::string target = folder_ / "out";
    // The refusal comes from the transfer library after the target was created, which is why the
    // file exists but is empty.
    EXPECT_EQ(Download("file://" + secret, target), (TransferResult{500, CURLE_UNSUPPORTED_PROTOCOL}));
    EXPECT_EQ(ReadFile(target), "");
    EXPECT_EQ(Download(server.Url("/moved"), target), (TransferResult{500, CURLE_UNSUPPORTED_PROTOCOL}));
    EXPECT_EQ(ReadFile(target), "");
    // The one request is the one answered with the redirect. The direct file URL never came near
    // the server, and the redirect was not followed.
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(TransferTest, RefusedConnectionAndTimeLimits) {
    // A port on which nothing listens makes the connection fail at once instead of running into a
    // time limit.
    const std::string closed = "http://127.0.0.1:" + std::to_string(LoopbackHttpServer::ClosedPort()) + "/f";
    EXPECT_EQ(Download(closed, folder_ / "out"), (TransferResult{500, CURLE_COULDNT_CONNECT}));

    // Answers after 1.5 s.
    LoopbackHttpServer slow([](const std::string&) {
        std::this_thread::sleep_for(1500ms);
        return Answer("200 OK", "", "late");
    });
    // Set below the server's 1.5 s, so that falling back to this setting can be told from having
    // no limit.
    configurator_->SetDownloadTimeout(1);
    struct Case {
        int timeout;
        TransferResult result;
    };
    // The server needs 1.5 s. A limit of 1 s, given directly or taken from the setting, ends the
    // transfer first, while 5 s leaves room. The 0 case succeeds although the setting is 1 s, so 0
    // is not treated as "use the setting".
    const Case cases[] = {
        {1, {500, CURLE_OPERATION_TIMEDOUT}},   // used as given
        {-1, {500, CURLE_OPERATION_TIMEDOUT}},  // the configured DownloadTimeout
        {0, {200, kNoCode}},                    // no overall limit
        {5, {200, kNoCode}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeout);
        EXPECT_EQ(Download(slow.Url("/f"), folder_ / "out", nullptr, {}, c.timeout), c.result);
    }
}

TEST_F(TransferTest, ProgressIsLoggedAtMostEveryThreeSeconds) {
    LoopbackHttpServer quick([](const std::string&) { return Answer("200 OK", "", "x"); });
    LoopbackHttpServer slow([](const std::string&) {
        // Longer than one interval of 3 s and shorter than two, so exactly one progress line is
        // due.
        std::this_thread::sleep_for(3500ms);
        return Answer("200 OK", "", "late");
    });
    LogCapture log("ServerProxy");
    EXPECT_EQ(Download(quick.Url("/f"), folder_ / "out"), (TransferResult{200, kNoCode}));
    // Find gives -1 when no record matches: a transfer that is over within the first interval logs
    // no progress.
    EXPECT_EQ(log.Find(Severity::debug, "Downloading ("), -1);

    EXPECT_EQ(Download(slow.Url("/f"), folder_ / "out"), (TransferResult{200, kNoCode}));
    int lines = 0;
    for (const auto& record : log.Records()) {
        // The server is still sleeping when the line is written, so neither bytes nor a total size
        // are known and both show as 0.
        if (record.message.find("] Downloading (" + slow.Url("/f") + ") - 0 of 0 bytes") != std::string::npos) ++lines;
    }
    EXPECT_EQ(lines, 1);
}

TEST_F(TransferTest, RedirectToHttpsIsFollowedAndVerifiedAgainstTheTrustedCa) {
    TlsLoopbackServer tls([](const std::string& request) { return Answer("200 OK", "", "over tls"); },
                          folder_ / "ca.pem");
    // The plain server merely redirects, so the package can come from the TLS server alone.
    LoopbackHttpServer plain([&](const std::string&) {
        return Answer("301 Moved Permanently", "Location: " + tls.Url("/pkg.dmg") + "\r\n", "");
    });
    const std::string target = folder_ / "out";

    // Without the test CA the server's certificate is not trusted.
    EXPECT_EQ(Download(plain.Url("/pkg.dmg"), target), (TransferResult{500, CURLE_PEER_FAILED_VERIFICATION}));
    EXPECT_EQ(ReadFile(target), "");

    // Set only after the first download, so the same URL is tried once without and once with the
    // CA.
    Korvane::Updater::Testing::SetCurlCaBundle(tls.CaFile());
    std::uint64_t size = 0;
    EXPECT_EQ(Download(plain.Url("/pkg.dmg"), target, &size), (TransferResult{200, kNoCode}));
    EXPECT_EQ(ReadFile(target), "over tls");
    EXPECT_EQ(size, 8u);
    // The first attempt does not count, because the client broke off the handshake on seeing the
    // certificate.
    EXPECT_EQ(tls.Handshakes(), 1);
}

// The disk fills during the transfer: a 256 KiB tmpfs in a mount namespace
// of the child's own where that is permitted, else a file size limit.
TEST_F(TransferTest, FullDiskEndsTheTransferAsAWriteError) {
    // The parent run has no purpose set: it starts this same test in a child, takes the child's
    // exit status as the result and returns. The code below runs in the child alone.
    if (ChildPurpose().empty()) {
        const std::string wrapper = UnshareCommand("-m");
        EXPECT_EQ(RunCurrentTestInChild(wrapper, wrapper.empty() ? "full-disk-rlimit" : "full-disk-tmpfs"), 0);
        return;
    }
    const std::string disk = folder_ / "disk";
    boost::filesystem::create_directory(disk);
    // Mounts only inside the mount namespace made for this child.
    const bool mounted = ChildPurpose() == "full-disk-tmpfs" &&
                         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         mount("korvane-test", disk.c_str(), "tmpfs", 0, "size=256k") == 0;
    // Also reached when the namespace was granted but the mount failed, so the test still gets a
    // limit of the same size.
    if (!mounted) {
        // Going over RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the
        // signal ignored, write() fails with EFBIG instead and the transfer can report it.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{256 * 1024, 256 * 1024};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    std::cout << (mounted ? "tmpfs of 256 KiB" : "RLIMIT_FSIZE of 256 KiB") << std::endl;

    // 4 MiB is 16 times the limit, so the write fails in the middle of the body.
    const std::string body(4 * 1024 * 1024, 'p');
    LoopbackHttpServer server([&](const std::string&) { return Answer("200 OK", "", body); });
    std::uint64_t size = 0;
    EXPECT_EQ(Download(server.Url("/big.dmg"), disk + "/big.dmg", &size), (TransferResult{500, CURLE_WRITE_ERROR}));
    EXPECT_LE(boost::filesystem::file_size(disk + "/big.dmg"), 256u * 1024u);
    // DownloadPackage leaves its partial file in place. It has to go before the next step, which
    // needs the space and checks that no such file remains.
    boost::filesystem::remove(disk + "/big.dmg");

    // The package download removes what it wrote, says why it failed, and a
    // package that fits is served afterwards.
    configurator_->SetCachePath({disk, 0});
    std::string path = "unchanged";
    LogCapture log("ServerProxy");
    // The hash merely has the right length of 64 digits; the transfer breaks off before a complete
    // package exists to compare with it.
    EXPECT_EQ(proxy_->DownloadNewPackage("big", std::string(64, 'a'), server.Url("/big.dmg"), path, size),
              ErrorCode::UnexpectedError);
    EXPECT_EQ(path, "unchanged");
    EXPECT_FALSE(boost::filesystem::exists(disk + "/big.dmg"));
    EXPECT_FALSE(boost::filesystem::exists(disk + "/big.dmg.part"));
    // The log carries the system's reason, which differs by how the limit was made: ENOSPC on the
    // tmpfs, EFBIG under the size limit.
    EXPECT_GE(log.Find(Severity::error, mounted ? "No space left on device" : "File too large"), 0);

    // 64 KiB fits into 256 KiB, but on the tmpfs only if the failed download has given its space
    // back.
    const std::string small(64 * 1024, 's');
    LoopbackHttpServer smallServer([&](const std::string&) { return Answer("200 OK", "", small); });
    EXPECT_EQ(proxy_->DownloadNewPackage("small", Sha256Hex(small), smallServer.Url("/small.dmg"), path, size),
              ErrorCode::NoError);
    EXPECT_EQ(ReadFile(disk + "/small.dmg"), small);
    // Unmounted before the fixture's folder_ is destroyed, as a mount point in use cannot be
    // removed.
    if (mounted) umount(disk.c_str());
}

// Name lookups run in a network namespace of the child's own, which has no
// interface but a loopback that is down: no query can leave the machine.
TEST_F(TransferTest, UnresolvableHostWithoutAnyQueryLeavingTheMachine) {
    if (ChildPurpose().empty()) {
        // Skips rather than fails: in both cases a lookup could leave the machine, which this test
        // must not cause.
        if (LookupsMayLeaveTheNamespace()) GTEST_SKIP() << "host lookups go through a local resolver daemon";
        const std::string wrapper = UnshareCommand("-n");
        if (wrapper.empty()) GTEST_SKIP() << "network namespaces are not permitted here";
        EXPECT_EQ(RunCurrentTestInChild(wrapper, "no-network"), 0);
        return;
    }
    // Confirms the isolation before the first lookup; if another interface is visible, the
    // assertion ends the test with no query made.
    ASSERT_EQ(NetworkInterfaces(), std::vector<std::string>{"lo"});
    // The top-level domain "invalid" is reserved and is never registered, so the name has no
    // address anywhere.
    const std::string url = "http://updates.korvane-test.invalid/pkg.dmg";
    EXPECT_EQ(Download(url, folder_ / "out"), (TransferResult{500, CURLE_COULDNT_RESOLVE_HOST}));

    std::string path = "unchanged";
    // An arbitrary non-zero marker, so that a failed download that reset the size would be
    // noticed.
    std::uint64_t size = 7;
    EXPECT_EQ(proxy_->DownloadNewPackage("pkg", std::string(64, 'a'), url, path, size), ErrorCode::DnsFailure);
    EXPECT_EQ(path, "unchanged");
    EXPECT_EQ(size, 7u);

    // The package download names the DNS failure, whereas the index download reports it as a plain
    // Error.
    EXPECT_EQ(proxy_->DownloadNewUpdateIndex("http://updates.korvane-test.invalid/index.json", "", folder_ / "index"),
              UpdateIndexStatus::Error);
}

}  // namespace
}  // namespace TransportTest
