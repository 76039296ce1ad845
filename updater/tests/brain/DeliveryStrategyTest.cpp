// The two delivery strategies against fakes of the transport modules.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>

#include <boost/filesystem.hpp>

#include "DeliveryFakes.h"
#include "modules/UpdaterBrain/impl/PackageDeliveryStrategy.h"
#include "support/Files.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "utils/Utils.h"

namespace Korvane::Updater {
namespace {

using namespace std::chrono_literals;
using Testing::LogCapture;
using Testing::Delivery::FakeEngine;
using Testing::Delivery::FakeGateway;
using Testing::Delivery::FakeServerProxy;
using Testing::Delivery::FakeWaits;

constexpr char kChannel[] = "PackageDeliveryStrategy";
const HttpResult kOk{201, ErrorCode::NoError};
const HttpResult kBusy{503, ErrorCode::NoError};

class DeliveryTest : public ::testing::Test {
protected:
    void SetUp() override { waits = std::make_shared<FakeWaits>(); }

    // A cached file as the engine would leave it; returns its SHA-256.
    std::string WriteFile(const std::string& name, const std::string& content) {
        Korvane::Test::WriteFile((folder / name).string(), content);
        char hash[65] = {0};
        Bax::calc_sha256((folder / name).string().c_str(), hash);
        return hash;
    }
    std::string PathOf(const std::string& name) const { return (folder / name).string(); }

    PackageDeliveryUpdaterStrategy Strategy(const std::vector<std::string>& agents, std::chrono::seconds limit = 0s) {
        return PackageDeliveryUpdaterStrategy(&engine, agents, &gateway, waits, limit);
    }

    Korvane::Test::TempFolder temp{"brain-delivery-"};
    const boost::filesystem::path folder{temp.Path()};
    FakeEngine engine;
    FakeGateway gateway;
    std::shared_ptr<FakeWaits> waits;
};

TEST_F(DeliveryTest, AgentStrategyHandsOnTheServerProxyResultUnchanged) {
    for (ErrorCode code : {ErrorCode::NoError, ErrorCode::AlreadyDownloaded, ErrorCode::HashMismatch,
                           ErrorCode::PackageNotFoundOnCdn, ErrorCode::DownloadTimeout}) {
        LogCapture log(kChannel);
        FakeServerProxy proxy;
        proxy.answer = code;
        proxy.answerPath = "/cache/p1.dmg";
        proxy.answerSize = 42;
        PackageDeliveryUpdaterAgentStrategy strategy(&proxy);
        std::string path;
        std::uint64_t size = 0;
        EXPECT_EQ(strategy.DownloadPackage("p1", "abc", "http://cdn/p1.dmg", path, size), code);
        EXPECT_EQ(proxy.calls, std::vector<std::string>{"p1 abc http://cdn/p1.dmg"});
        EXPECT_GE(log.Find(Severity::debug, "p1 requested"), 0);
        const bool success = code == ErrorCode::NoError || code == ErrorCode::AlreadyDownloaded;
        EXPECT_EQ(path, success ? "/cache/p1.dmg" : "");
        EXPECT_EQ(size, success ? 42u : 0u);
    }
}

TEST_F(DeliveryTest, NoAgentConfiguredFailsAtOnceWithoutRequests) {
    LogCapture log(kChannel);
    auto strategy = Strategy({});
    std::string path;
    std::uint64_t size = 0;
    EXPECT_EQ(strategy.DownloadPackage("p1", "00", "http://cdn/p1.dmg", path, size), ErrorCode::ConnectionFailed);
    EXPECT_TRUE(gateway.listCalls.empty());
    EXPECT_TRUE(gateway.packageCalls.empty());
    EXPECT_GE(log.Find(Severity::error, "could not connect to all available updater agents"), 0);
}

TEST_F(DeliveryTest, NoAgentAnsweringTheListFailsWithConnectionFailed) {
    gateway.agents["a:1"].list = {500, ErrorCode::ConnectionFailed};
    gateway.agents["b:1"].list = {500, ErrorCode::DnsFailure};
    auto strategy = Strategy({"a:1", "b:1"});
    std::string path;
    std::uint64_t size = 0;
    EXPECT_EQ(strategy.DownloadPackage("p1", "00", "u", path, size), ErrorCode::ConnectionFailed);
    EXPECT_EQ(gateway.listCalls, (std::vector<std::string>{"a:1", "b:1"}));
    EXPECT_TRUE(gateway.packageCalls.empty());
}

// First agent down, second reachable without the package, third holds it:
// the holder is tried first, then (wrapping past the unreachable first one)
// the second; the first is never asked for the package.
TEST_F(DeliveryTest, ThreeAgentDiscoveryTriesTheHolderFirstThenWrapsToReachableOnes) {
    const std::string hash = WriteFile("p1.dmg", "package one");
    gateway.agents["a:1"].list = {500, ErrorCode::ConnectionFailed};
    gateway.agents["b:2"].held = {"other"};
    gateway.agents["b:2"].package = {{kOk, "magnet:?xt=urn:btih:b"}};
    gateway.agents["c:3"].held = {"x", "p1"};
    gateway.agents["c:3"].package = {{{500, ErrorCode::PackageNotFoundOnCdn}, ""}};
    waits->onPause = [&](long long) { engine.Deliver("p1.dmg", PathOf("p1.dmg"), 11); };
    LogCapture log(kChannel);
    auto strategy = Strategy({"a:1", "b:2", "c:3"});
    std::string path;
    std::uint64_t size = 0;
    EXPECT_EQ(strategy.DownloadPackage("p1", hash, "http://cdn/p1.dmg", path, size), ErrorCode::NoError);
    EXPECT_EQ(path, PathOf("p1.dmg"));
    EXPECT_EQ(size, 11u);
    EXPECT_EQ(gateway.listCalls, (std::vector<std::string>{"a:1", "b:2", "c:3"}));
    EXPECT_EQ(gateway.packageCalls, (std::vector<std::string>{"c:3", "b:2"}));
    EXPECT_EQ(engine.magnetCalls, std::vector<std::string>{"p1.dmg magnet:?xt=urn:btih:b"});
    EXPECT_GE(log.Find(Severity::error, "a:1 status: 500"), 0);
    EXPECT_GE(log.Find(Severity::debug, "found 'p1' on c:3"), 0);
    const int failed = log.Find(Severity::debug, "failed to download 'p1' from updater agent 'c:3', continue");
    EXPECT_GE(failed, 0);
    EXPECT_GT(log.Find(Severity::debug, "successfully downloaded 'p1' from updater agent 'b:2'"), failed);
}

// A holder that fails does not end the download: the search goes on with
// the agents after it, and every holder is tried before the agents that do
// not list the package. When all fail, the last attempt's code is the result.
TEST_F(DeliveryTest, AFailedHolderLetsTheSearchGoOnAndHoldersComeFirst) {
    const std::string hash = WriteFile("p1.dmg", "package one");
    const HttpResult notOnCdn{500, ErrorCode::PackageNotFoundOnCdn};
    struct Case {
        std::string name;
        HttpResult c;  // the second holder's answer to the package request
        HttpResult b;  // the agent without the package
        std::vector<std::string> listCalls, packageCalls;
        ErrorCode expected;
    };
    const Case cases[] = {
        // The second holder serves it; d is never asked for its list.
        {"second holder serves", kOk, kOk, {"a:1", "b:2", "c:3"}, {"a:1", "c:3"}, ErrorCode::NoError},
        // Every holder fails, then the agents without it from the first
        // holder on: the code of the last one tried is the result.
        {"all fail",
         {500, ErrorCode::ConnectionFailed},
         {500, ErrorCode::HttpError},
         {"a:1", "b:2", "c:3", "d:4"},
         {"a:1", "c:3", "b:2", "d:4"},
         ErrorCode::PackageNotFoundOnCdn},
    };
    for (const Case& c : cases) {
        FakeEngine engine;
        FakeGateway gateway;
        gateway.agents["a:1"].held = {"p1"};
        gateway.agents["a:1"].package = {{{500, ErrorCode::HttpError}, ""}};
        gateway.agents["b:2"].package = {{c.b, "magnet:?xt=urn:btih:b"}};
        gateway.agents["c:3"].held = {"p1"};
        gateway.agents["c:3"].package = {{c.c, "magnet:?xt=urn:btih:c"}};
        gateway.agents["d:4"].package = {{notOnCdn, ""}};
        waits->onPause = [&](long long) {
            if (engine.Registered("p1.dmg")) engine.Deliver("p1.dmg", PathOf("p1.dmg"), 11);
        };
        LogCapture log(kChannel);
        PackageDeliveryUpdaterStrategy strategy(&engine, {"a:1", "b:2", "c:3", "d:4"}, &gateway, waits);
        std::string path = "untouched";
        std::uint64_t size = 7;
        EXPECT_EQ(strategy.DownloadPackage("p1", hash, "u.dmg", path, size), c.expected) << c.name;
        EXPECT_EQ(gateway.listCalls, c.listCalls) << c.name;
        EXPECT_EQ(gateway.packageCalls, c.packageCalls) << c.name;
        const bool success = c.expected == ErrorCode::NoError;
        EXPECT_EQ(path, success ? PathOf("p1.dmg") : "untouched") << c.name;
        const int noLuck =
            log.Find(Severity::error, "'p1' cannot be downloaded on this network, 4 agents tried with no luck.");
        EXPECT_EQ(noLuck >= 0, !success) << c.name;
    }
}

// When nobody holds the package the first agent tried moves on by one with
// every such download, process-wide.
TEST_F(DeliveryTest, RotationSpreadsDownloadsThatNoAgentHolds) {
    const std::vector<std::string> agents{"a:1", "b:2", "c:3"};
    for (const auto& agent : agents) gateway.agents[agent].package = {{{500, ErrorCode::HttpError}, ""}};
    const std::int32_t before = PackageDeliveryUpdaterStrategy::lastUaIndex.load();
    std::vector<std::string> firstTried;
    for (int i = 0; i < 3; ++i) {
        gateway.packageCalls.clear();
        auto strategy = Strategy(agents);
        std::string path;
        std::uint64_t size = 0;
        EXPECT_EQ(strategy.DownloadPackage("p1", "00", "u", path, size), ErrorCode::HttpError);
        ASSERT_EQ(gateway.packageCalls.size(), 3u);  // every reachable agent tried
        firstTried.push_back(gateway.packageCalls.front());
    }
    std::vector<std::string> expected;
    for (int i = 1; i <= 3; ++i) expected.push_back(agents[(before + i) % 3]);
    EXPECT_EQ(firstTried, expected);
    // After the start of the service the counter is 0: positions 1, 2, 0.
    if (before == 0) {
        EXPECT_EQ(firstTried, (std::vector<std::string>{"b:2", "c:3", "a:1"}));
    }
}

TEST_F(DeliveryTest, BusyAgentIsAskedAgainEveryFiveSecondsUntilItAnswers) {
    const std::string hash = WriteFile("p1.dmg", "payload");
    gateway.agents["a:1"].held = {"p1"};
    gateway.agents["a:1"].package = {{kBusy, ""}, {kBusy, ""}, {kBusy, ""}, {kBusy, ""}, {kOk, "magnet:1"}};
    waits->onPause = [&](long long) {
        if (engine.Registered("p1.dmg")) engine.Deliver("p1.dmg", PathOf("p1.dmg"), 7);
    };
    auto strategy = Strategy({"a:1"});
    std::string path;
    std::uint64_t size = 0;
    EXPECT_EQ(strategy.DownloadPackage("p1", hash, "http://x/p1.dmg", path, size), ErrorCode::NoError);
    EXPECT_EQ(gateway.packageCalls.size(), 5u);
    // Four pauses of 5 s between the requests, then one progress check.
    std::vector<DeliveryWaits::Clock::duration> expected(4, 5s);
    expected.push_back(1s);
    EXPECT_EQ(waits->pauses, expected);
}

// An agent that answers 503 for ever is waited for at most 60 seconds while
// another agent that lists the package is untried; without one it keeps the
// remaining time (asking the others would make them fetch the package too).
TEST_F(DeliveryTest, ABusyHolderIsLeftAfterSixtySecondsOnlyForAnotherHolder) {
    struct Case {
        std::string name;
        std::vector<std::string> bHolds;
        std::size_t busyRequests;  // requests to a:1
        ErrorCode expected;
    };
    const Case cases[] = {
        // At 0, 5, ..., 60 s; then b:2 at 60 s.
        {"another holder", {"p1"}, 13, ErrorCode::NoError},
        // b:2 does not list it: a:1 keeps the whole time, at 0, 5, ..., 295 s.
        {"no other holder", {}, 60, ErrorCode::DownloadTimeout},
    };
    for (const Case& c : cases) {
        FakeEngine engine;
        FakeGateway gateway;
        auto waits = std::make_shared<FakeWaits>();
        const std::string hash = WriteFile("p1.dmg", "busy");
        gateway.agents["a:1"].held = {"p1"};
        gateway.agents["a:1"].package = {{kBusy, ""}};
        gateway.agents["b:2"].held = c.bHolds;
        long long bAskedAt = -1;
        waits->onPause = [&](long long seconds) {
            if (bAskedAt < 0 && !gateway.packageCalls.empty() && gateway.packageCalls.back() == "b:2") {
                bAskedAt = seconds - 1;  // one progress pause has passed since
            }
            if (engine.Registered("p1.dmg")) engine.Deliver("p1.dmg", PathOf("p1.dmg"), 4);
        };
        LogCapture log(kChannel);
        PackageDeliveryUpdaterStrategy strategy(&engine, {"a:1", "b:2"}, &gateway, waits, 300s);
        std::string path;
        std::uint64_t size = 0;
        EXPECT_EQ(strategy.DownloadPackage("p1", hash, "u.dmg", path, size), c.expected) << c.name;
        EXPECT_EQ(std::count(gateway.packageCalls.begin(), gateway.packageCalls.end(), "a:1"),
                  static_cast<long>(c.busyRequests))
            << c.name;
        const bool moved = c.expected == ErrorCode::NoError;
        EXPECT_EQ(std::count(gateway.packageCalls.begin(), gateway.packageCalls.end(), "b:2"), moved ? 1 : 0) << c.name;
        if (moved) {
            EXPECT_EQ(bAskedAt, 60) << c.name;
            EXPECT_GE(
                log.Find(Severity::info, "a:1 answered 503 for 60 sec for 'p1', trying the next agent that lists it"),
                0);
        }
    }
}

// Progress stands at 10.0: every 31 seconds the agent is asked again (the
// answer 201 restarts the period); the transfer goes on and finishes.
TEST_F(DeliveryTest, StalledTransferReasksTheAgentEveryThirtyOneSeconds) {
    const std::string hash = WriteFile("p1.dmg", "stalled payload");
    gateway.agents["a:1"].held = {"p1"};
    engine.startProgress = 10.0;
    waits->onPause = [&](long long seconds) {
        if (seconds == 70) {
            engine.SetProgress("p1.dmg", 100.0);
            engine.Deliver("p1.dmg", PathOf("p1.dmg"), 15);
        }
    };
    LogCapture log(kChannel);
    auto strategy = Strategy({"a:1"});
    std::string path;
    std::uint64_t size = 0;
    EXPECT_EQ(strategy.DownloadPackage("p1", hash, "http://x/p1.dmg", path, size), ErrorCode::NoError);
    EXPECT_EQ(path, PathOf("p1.dmg"));
    EXPECT_EQ(size, 15u);
    EXPECT_EQ(gateway.packageCalls.size(), 3u);  // the magnet, then two pokes (at 31 s and 62 s)
    EXPECT_EQ(engine.magnetCalls.size(), 1u);    // the running transfer goes on
    const int first = log.Find(Severity::debug, "no progress during last 31 sec for 'p1', poking a:1");
    EXPECT_GE(first, 0);
    EXPECT_GE(log.Find(Severity::debug, "no progress during last 31 sec for 'p1', poking a:1", first + 1), 0);
    EXPECT_EQ(waits->pauses, std::vector<DeliveryWaits::Clock::duration>(70, 1s));
}

// Movement is relative: 50.0 -> 50.0004 is standing still, 50.0 -> 50.001 moves.
TEST_F(DeliveryTest, ProgressCountsAsMovementAboveARelativeToleranceOnly) {
    struct Case {
        double step;
        std::size_t packageCalls;  // the magnet request plus pokes within 40 seconds
    };
    for (const Case& c : {Case{0.0004, 2}, Case{0.001, 1}}) {
        FakeEngine engine;
        FakeGateway gateway;
        auto waits = std::make_shared<FakeWaits>();
        const std::string hash = WriteFile("p1.dmg", "tolerance");
        gateway.agents["a:1"].held = {"p1"};
        engine.startProgress = 50.0;
        waits->onPause = [&](long long seconds) {
            // Each second the progress creeps from 50.0 by the step and back.
            engine.SetProgress("p1.dmg", seconds % 2 ? 50.0 + c.step : 50.0);
            if (seconds == 40) {
                engine.SetProgress("p1.dmg", 100.0);
                engine.Deliver("p1.dmg", PathOf("p1.dmg"), 1);
            }
        };
        PackageDeliveryUpdaterStrategy strategy(&engine, {"a:1"}, &gateway, waits);
        std::string path;
        std::uint64_t size = 0;
        EXPECT_EQ(strategy.DownloadPackage("p1", hash, "u.dmg", path, size), ErrorCode::NoError);
        EXPECT_EQ(gateway.packageCalls.size(), c.packageCalls) << "step " << c.step;
    }
}

TEST_F(DeliveryTest, FailedPokeEndsTheAttemptWithItsCodeAndNeverWithSuccess) {
    struct Case {
        HttpResult poke;
        ErrorCode expected;
    };
    for (const Case& c : {Case{{500, ErrorCode::PackageNotFoundOnCdn}, ErrorCode::PackageNotFoundOnCdn},
                          // A failure that carries no code must not read as success.
                          Case{{500, ErrorCode::NoError}, ErrorCode::UnexpectedError}}) {
        FakeEngine engine;
        FakeGateway gateway;
        auto waits = std::make_shared<FakeWaits>();
        gateway.agents["a:1"].held = {"p1"};
        gateway.agents["a:1"].package = {{kOk, "magnet:1"}, {c.poke, ""}};
        engine.startProgress = 0.0;
        LogCapture log(kChannel);
        PackageDeliveryUpdaterStrategy strategy(&engine, {"a:1"}, &gateway, waits);
        std::string path = "untouched";
        std::uint64_t size = 3;
        EXPECT_EQ(strategy.DownloadPackage("p1", "00", "u.dmg", path, size), c.expected);
        EXPECT_EQ(path, "untouched");
        EXPECT_EQ(size, 3u);
        EXPECT_GE(log.Find(Severity::error, "re-requesting magent link for guid: 'p1' failed with error: 500"), 0);
    }
}

TEST_F(DeliveryTest, AFailedOrEmptyMagnetMovesOnToTheNextAgentWithoutATransfer) {
    struct Case {
        std::pair<HttpResult, std::string> answer;
        bool engineAccepts;
        ErrorCode expected;
    };
    const Case cases[] = {
        {{{500, ErrorCode::UnexpectedError}, ""}, true, ErrorCode::UnexpectedError},  // 201 with empty body
        {{kOk, ""}, true, ErrorCode::TorrentActivationFailed},
        {{kOk, "not a magnet"}, false, ErrorCode::TorrentActivationFailed},
        {{{500, ErrorCode::NoError}, ""}, true, ErrorCode::UnexpectedError},
    };
    for (const Case& c : cases) {
        FakeEngine engine;
        FakeGateway gateway;
        engine.accept = c.engineAccepts;
        gateway.agents["a:1"].held = {"p1"};
        gateway.agents["a:1"].package = {c.answer};
        gateway.agents["b:2"].package = {c.answer};
        PackageDeliveryUpdaterStrategy strategy(&engine, {"a:1", "b:2"}, &gateway, waits);
        std::string path;
        std::uint64_t size = 0;
        EXPECT_EQ(strategy.DownloadPackage("p1", "00", "u.dmg", path, size), c.expected);
        // a holds it and fails; the search goes on to b, which fails alike.
        EXPECT_EQ(gateway.packageCalls, (std::vector<std::string>{"a:1", "b:2"}));
        EXPECT_EQ(engine.magnetCalls.size(), c.answer.second.empty() ? 0u : 2u);
        EXPECT_EQ(engine.Registered("p1.dmg"), nullptr);
    }
}

// The engine ends a transfer because its file cannot be written here (a full
// disk): the download ends at once with 4, and no other agent is asked,
// since the disk is this machine's.
TEST_F(DeliveryTest, ATransferWhoseFileCannotBeWrittenEndsTheDownloadAtOnce) {
    gateway.agents["b:2"].held = {"p1"};
    const std::string reason =
        "'p1.dmg' cannot be downloaded: file_write of '/cache/p1.dmg' failed: No space left on device";
    waits->onPause = [&](long long) {
        if (engine.Registered("p1.dmg")) engine.Fail("p1.dmg", std::make_exception_ptr(BTLocalFileError(reason)));
    };
    LogCapture log(kChannel);
    auto strategy = Strategy({"a:1", "b:2"});
    std::string path = "untouched";
    std::uint64_t size = 7;
    EXPECT_EQ(strategy.DownloadPackage("p1", "00", "u.dmg", path, size), ErrorCode::UnexpectedError);
    EXPECT_EQ(gateway.packageCalls, std::vector<std::string>{"b:2"});
    EXPECT_EQ(path, "untouched");
    EXPECT_EQ(size, 7u);
    EXPECT_GE(log.Find(Severity::error, "'p1' cannot be stored on this machine, no other agent is tried"), 0);
    EXPECT_LT(log.Find(Severity::error, "No space left on device"), 0);  // the engine's line says it
}

// The engine ends a transfer for another reason (here its only peer was
// banned for corrupt data): that agent failed (11), and the next one is tried.
TEST_F(DeliveryTest, ATransferTheEngineEndsIsThatAgentsFailure) {
    const std::string hash = WriteFile("p1.dmg", "package one");
    gateway.agents["b:2"].held = {"p1"};
    int transfers = 0;
    waits->onPause = [&](long long) {
        if (!engine.Registered("p1.dmg")) return;
        if (transfers++ == 0) {
            engine.Fail("p1.dmg", std::make_exception_ptr(std::runtime_error(
                                      "'p1.dmg': its only peer 10.0.0.2 was banned for sending corrupt data")));
        } else {
            engine.Deliver("p1.dmg", PathOf("p1.dmg"), 11);
        }
    };
    LogCapture log(kChannel);
    auto strategy = Strategy({"a:1", "b:2"});
    std::string path;
    std::uint64_t size = 0;
    EXPECT_EQ(strategy.DownloadPackage("p1", hash, "u.dmg", path, size), ErrorCode::NoError);
    EXPECT_EQ(gateway.packageCalls, (std::vector<std::string>{"b:2", "a:1"}));
    EXPECT_EQ(path, PathOf("p1.dmg"));
    EXPECT_GE(log.Find(Severity::error,
                       "the transfer of 'p1' from updater agent 'b:2' failed: 'p1.dmg': its "
                       "only peer 10.0.0.2 was banned for sending corrupt data"),
              0);

    // With no agent left, the download ends with that failure.
    FakeEngine lone;
    FakeGateway one;
    one.agents["b:2"].held = {"p1"};
    waits->onPause = [&](long long) {
        if (lone.Registered("p1.dmg")) lone.Fail("p1.dmg", std::make_exception_ptr(std::runtime_error("banned")));
    };
    PackageDeliveryUpdaterStrategy alone(&lone, {"b:2"}, &one, waits);
    EXPECT_EQ(alone.DownloadPackage("p1", hash, "u.dmg", path, size), ErrorCode::TorrentActivationFailed);
}

// The engine ends a transfer it cannot finish (a magnet for another file, a
// rebuilt session) with a runtime_error: that agent failed (11), the next
// one is tried. A broken promise still reaches the download job.
TEST_F(DeliveryTest, ATransferTheEngineEndsWithAnErrorIsThatAgentsFailure) {
    const std::string hash = WriteFile("p1.dmg", "refused first");
    gateway.agents["a:1"].held = {"p1"};
    gateway.agents["a:1"].package = {{kOk, "magnet:?xt=urn:btih:aa"}};
    gateway.agents["b:2"].held = {"p1"};
    gateway.agents["b:2"].package = {{kOk, "magnet:?xt=urn:btih:bb"}};
    waits->onPause = [&](long long) {
        if (!engine.Registered("p1.dmg")) return;
        if (engine.magnetCalls.size() == 1) {
            engine.Fail("p1.dmg", std::make_exception_ptr(std::runtime_error(
                                      "magnet for 'p1.dmg' refused: it names 'other.dmg', not 'p1.dmg'")));
        } else {
            engine.Deliver("p1.dmg", PathOf("p1.dmg"), 13);
        }
    };
    LogCapture log(kChannel);
    auto strategy = Strategy({"a:1", "b:2"});
    std::string path;
    std::uint64_t size = 0;
    EXPECT_EQ(strategy.DownloadPackage("p1", hash, "u.dmg", path, size), ErrorCode::NoError);
    EXPECT_EQ(gateway.packageCalls, (std::vector<std::string>{"a:1", "b:2"}));
    EXPECT_EQ(path, PathOf("p1.dmg"));
    EXPECT_GE(log.Find(Severity::error,
                       "the transfer of 'p1' from updater agent 'a:1' failed: magnet for 'p1.dmg' "
                       "refused: it names 'other.dmg', not 'p1.dmg'"),
              0);

    // The only agent fails so: 11 is the result.
    FakeEngine alone;
    FakeGateway one;
    one.agents["a:1"].held = {"p1"};
    waits->onPause = [&](long long) {
        if (!alone.Registered("p1.dmg")) return;
        alone.Fail("p1.dmg", std::make_exception_ptr(std::runtime_error("the BitTorrent session was rebuilt")));
    };
    PackageDeliveryUpdaterStrategy single(&alone, {"a:1"}, &one, waits);
    EXPECT_EQ(single.DownloadPackage("p1", hash, "u.dmg", path, size), ErrorCode::TorrentActivationFailed);

    FakeEngine abandoning;
    waits->onPause = [&](long long) {
        if (abandoning.Registered("p1.dmg")) abandoning.Abandon("p1.dmg");
    };
    PackageDeliveryUpdaterStrategy broken(&abandoning, {"a:1"}, &one, waits);
    EXPECT_THROW(broken.DownloadPackage("p1", hash, "u.dmg", path, size), std::future_error);
}

TEST_F(DeliveryTest, AFileThatDoesNotMatchTheIndexHashIsDeleted) {
    WriteFile("p1.dmg", "tampered");
    const std::string expected = WriteFile("good.dmg", "genuine");
    gateway.agents["a:1"].held = {"p1"};
    engine.startProgress = 0.0;
    waits->onPause = [&](long long seconds) {
        if (seconds == 2) {
            engine.SetProgress("p1.dmg", 100.0);
            engine.Deliver("p1.dmg", PathOf("p1.dmg"), 8);
        }
    };
    LogCapture log(kChannel);
    auto strategy = Strategy({"a:1"});
    std::string path;
    std::uint64_t size = 0;
    EXPECT_EQ(strategy.DownloadPackage("p1", expected, "u.dmg", path, size), ErrorCode::HashMismatch);
    // The engine is asked to throw the torrent away; it has none here, so
    // the strategy deletes the file itself.
    EXPECT_EQ(engine.discarded, std::vector<std::string>{"magnet:?xt=urn:btih:1"});
    EXPECT_FALSE(boost::filesystem::exists(PathOf("p1.dmg")));
    EXPECT_EQ(path, "");
    EXPECT_GE(log.Find(Severity::error, "'p1' hash mismatch"), 0);
}

TEST_F(DeliveryTest, TheHashIsComparedWithoutRegardToLetterCase) {
    std::string hash = WriteFile("p1.dmg", "case");
    for (char& ch : hash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    gateway.agents["a:1"].held = {"p1"};
    engine.startProgress = 0.0;
    waits->onPause = [&](long long) { engine.Deliver("p1.dmg", PathOf("p1.dmg"), 4); };
    auto strategy = Strategy({"a:1"});
    std::string path;
    std::uint64_t size = 0;
    EXPECT_EQ(strategy.DownloadPackage("p1", hash, "u.dmg", path, size), ErrorCode::NoError);
    EXPECT_TRUE(boost::filesystem::exists(PathOf("p1.dmg")));
}

TEST_F(DeliveryTest, TheTimeLimitBoundsTheWholeDownloadIncludingRepeatedCalls) {
    gateway.agents["a:1"].held = {"p1"};
    gateway.agents["a:1"].package = {{kBusy, ""}};  // busy for ever
    auto strategy = Strategy({"a:1"}, 60s);
    std::string path;
    std::uint64_t size = 0;
    EXPECT_EQ(strategy.DownloadPackage("p1", "00", "u.dmg", path, size), ErrorCode::DownloadTimeout);
    EXPECT_EQ(gateway.packageCalls.size(), 12u);  // at 0, 5, ..., 55 s: none at or past the limit
    gateway.listCalls.clear();
    gateway.packageCalls.clear();
    EXPECT_EQ(strategy.DownloadPackage("p1", "00", "u.dmg", path, size), ErrorCode::DownloadTimeout);
    EXPECT_TRUE(gateway.listCalls.empty());
    EXPECT_TRUE(gateway.packageCalls.empty());
}

TEST_F(DeliveryTest, AStalledTransferEndsAtTheTimeLimitEvenWhileTheAgentAnswers) {
    gateway.agents["a:1"].held = {"p1"};
    engine.startProgress = 10.0;
    auto strategy = Strategy({"a:1"}, 100s);
    std::string path;
    std::uint64_t size = 0;
    EXPECT_EQ(strategy.DownloadPackage("p1", "00", "u.dmg", path, size), ErrorCode::DownloadTimeout);
    EXPECT_EQ(gateway.packageCalls.size(), 4u);  // the magnet and pokes at 31, 62 and 93 s
}

TEST_F(DeliveryTest, AStopEndsTheWaitsAtOnce) {
    gateway.agents["a:1"].package = {{kBusy, ""}};
    gateway.agents["b:2"].package = {{kBusy, ""}};
    waits->onPause = [&](long long seconds) {
        if (seconds >= 10) waits->stop = true;
    };
    auto strategy = Strategy({"a:1", "b:2"});
    std::string path;
    std::uint64_t size = 0;
    EXPECT_EQ(strategy.DownloadPackage("p1", "00", "u.dmg", path, size), ErrorCode::UnexpectedError);
    // Two requests to the first agent tried (at 0 and 5 s); the other one
    // is not tried after the stop.
    ASSERT_EQ(gateway.packageCalls.size(), 2u);
    EXPECT_EQ(gateway.packageCalls[0], gateway.packageCalls[1]);
}

TEST_F(DeliveryTest, TheSteadyClockPauseEndsWhenTheShutdownFlagIsSet) {
    std::atomic<bool> shutdown{false};
    gateway.agents["a:1"].held = {"p1"};
    gateway.agents["a:1"].package = {{kBusy, ""}};
    gateway.onPackageCall = [&] { shutdown = true; };
    PackageDeliveryUpdaterStrategy strategy(&engine, {"a:1"}, &gateway,
                                            std::make_shared<SteadyDeliveryWaits>(&shutdown));
    std::string path;
    std::uint64_t size = 0;
    EXPECT_EQ(strategy.DownloadPackage("p1", "00", "u.dmg", path, size), ErrorCode::UnexpectedError);
    EXPECT_EQ(gateway.packageCalls.size(), 1u);
}

// An attempt that gave up leaves its record with the engine; the next
// attempt for the same file uses that record, so the engine's result reaches it.
TEST_F(DeliveryTest, ARecordLeftWithTheEngineIsTakenOverByTheNextAttempt) {
    const std::string hash = WriteFile("p9.dmg", "late");
    gateway.agents["a:1"].held = {"p9"};
    gateway.agents["a:1"].package = {{kOk, "magnet:9"}, {{500, ErrorCode::ConnectionFailed}, ""}};
    engine.startProgress = 0.0;
    {
        auto strategy = Strategy({"a:1"});
        std::string path;
        std::uint64_t size = 0;
        EXPECT_EQ(strategy.DownloadPackage("p9", hash, "u.dmg", path, size), ErrorCode::ConnectionFailed);
    }
    BTDownloadInfo* first = engine.Registered("p9.dmg");
    ASSERT_NE(first, nullptr);

    gateway.agents["a:1"].package = {{kOk, "magnet:9"}};
    waits->onPause = [&](long long) { engine.Deliver("p9.dmg", PathOf("p9.dmg"), 4); };
    auto strategy = Strategy({"a:1"});
    std::string path;
    std::uint64_t size = 0;
    EXPECT_EQ(strategy.DownloadPackage("p9", hash, "u.dmg", path, size), ErrorCode::NoError);
    ASSERT_EQ(engine.offered.size(), 2u);
    EXPECT_EQ(engine.offered[1], first);
    EXPECT_EQ(path, PathOf("p9.dmg"));
}

TEST_F(DeliveryTest, APackageIdThatCannotNameACacheFileIsRefused) {
    auto strategy = Strategy({"a:1"});
    std::string path;
    std::uint64_t size = 0;
    EXPECT_EQ(strategy.DownloadPackage("../p1", "00", "u.dmg", path, size), ErrorCode::UnexpectedError);
    EXPECT_TRUE(gateway.listCalls.empty());
}

}  // namespace
}  // namespace Korvane::Updater
