// The server thread both REST APIs run on: serving until stopped, a stop
// that comes before the server runs, the server's end with Stop, and where
// a failure is told against the thread's trace.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "http/Server.h"
#include "http/ServerThread.h"
#include "support/FreePort.h"
#include "support/LogCapture.h"
#include "support/LoopbackListener.h"
#include "support/RawHttpClient.h"
#include "support/WaitFor.h"

namespace Korvane::Bax::Http {
namespace {

using namespace Korvane::Test;
using Korvane::Updater::Severity;
using Korvane::Updater::Testing::LogCapture;
using namespace std::chrono_literals;

constexpr char kChannel[] = "ServerThreadTest";

// Sets up a server on 127.0.0.1:`port` with GET /ping; the route holds
// `token` for as long as the server lives.
ServerThread::Configure PingServer(std::uint16_t port, std::shared_ptr<int> token = nullptr) {
    return [port, token](Server& server) {
        server.SetBindAddress("127.0.0.1");
        server.SetPort(port);
        server.Route(Method::Get, "/ping", [token](const Request&, Response& response, const Params&) {
            response.status = 200;
            response.body = "pong";
        });
    };
}

TEST(ServerThreadTest, ServesUntilStoppedAndThenLetsTheServerGo) {
    LogCapture log(kChannel);
    const std::uint16_t port = FreeLoopbackPort();
    auto token = std::make_shared<int>(0);
    ServerThread thread(kChannel, ServerThread::FailureLine::AfterTrace);
    thread.Start(PingServer(port, token));
    ASSERT_TRUE(WaitListening(port));
    EXPECT_EQ(Exchange(port, MakeRequest("GET", "/ping")).body, "pong");
    EXPECT_GT(token.use_count(), 1);

    thread.Stop();
    EXPECT_FALSE(Listening(port));
    EXPECT_EQ(token.use_count(), 1);  // the server and its routes are gone
    EXPECT_GE(log.Find(Severity::info, "RunningThread() started."), 0);
    EXPECT_GE(log.Find(Severity::info, "RunningThread() finished. Elapsed "), 0);
    EXPECT_LT(log.Find(Severity::error, "Failed: "), 0);

    // Started again, it serves again; a second Stop is harmless.
    thread.Start(PingServer(port));
    ASSERT_TRUE(WaitListening(port));
    thread.Stop();
    thread.Stop();
    EXPECT_FALSE(Listening(port));
}

TEST(ServerThreadTest, StopRightAfterStartIsNotLost) {
    const std::uint16_t port = FreeLoopbackPort();
    ServerThread thread(kChannel, ServerThread::FailureLine::AfterTrace);
    for (int i = 0; i < 50; ++i) {
        thread.Start(PingServer(port));
        thread.Stop();  // may come before the server is made or runs; returns all the same
        EXPECT_FALSE(Listening(port)) << i;
    }
}

TEST(ServerThreadTest, DestroyingARunningThreadStopsIt) {
    const std::uint16_t port = FreeLoopbackPort();
    {
        ServerThread thread(kChannel, ServerThread::FailureLine::WithinTrace);
        thread.Start(PingServer(port));
        ASSERT_TRUE(WaitListening(port));
    }
    EXPECT_FALSE(Listening(port));
}

// The local API tells a failure after its trace has ended, the peer API
// within it; each keeps its order.
TEST(ServerThreadTest, FailureLineStandsWhereItsOwnerWantsIt) {
    struct Case {
        ServerThread::FailureLine line;
        bool failureFirst;
    };
    for (const Case& c :
         {Case{ServerThread::FailureLine::AfterTrace, false}, Case{ServerThread::FailureLine::WithinTrace, true}}) {
        SCOPED_TRACE(c.failureFirst ? "WithinTrace" : "AfterTrace");
        LogCapture log(kChannel);
        ServerThread thread(kChannel, c.line);
        thread.Start([](Server& server) {
            server.SetBindAddress("localhost");  // a host name: Run fails
            server.SetPort(FreeLoopbackPort());
        });
        ASSERT_TRUE(WaitFor(
            [&] {
                return log.Find(Severity::info, "RunningThread() finished.") >= 0 &&
                       log.Find(Severity::error, "] Failed: ") >= 0;
            },
            10s));
        const int failed = log.Find(Severity::error, "] Failed: ");
        const int finished = log.Find(Severity::info, "RunningThread() finished.");
        EXPECT_EQ(failed < finished, c.failureFirst);
        EXPECT_EQ(log.Records()[failed].message.find("RunningThread()["), 0u) << log.Records()[failed].message;
        thread.Stop();
    }
}

TEST(ServerThreadTest, ASetUpThatThrowsIsToldAndStopReturns) {
    LogCapture log(kChannel);
    ServerThread thread(kChannel, ServerThread::FailureLine::WithinTrace);
    thread.Start([](Server&) { throw std::runtime_error("no routes today"); });
    ASSERT_TRUE(WaitFor([&] { return log.Find(Severity::error, "Failed: no routes today") >= 0; }, 10s));
    thread.Stop();
}

// The owner learns whether its server listens, and why not, before it tells
// anyone the address.
TEST(ServerThreadTest, WaitUntilListeningTellsThePortOrWhyNot) {
    LogCapture log(kChannel);
    std::uint16_t taken = 0;
    const int holder = ListenOnLoopback(taken);
    struct Case {
        const char* what;
        ServerThread::Configure configure;
        std::uint16_t port;
        std::string failure;
    };
    const std::uint16_t free = FreeLoopbackPort();
    const Case cases[] = {
        {"free port", PingServer(free), free, ""},
        {"taken port", PingServer(taken), 0, "bind: Address already in use"},
        {"set-up throws", [](Server&) { throw std::runtime_error("no routes today"); }, 0, "no routes today"},
    };
    for (const auto line : {ServerThread::FailureLine::AfterTrace, ServerThread::FailureLine::WithinTrace}) {
        for (const Case& c : cases) {
            ServerThread thread(kChannel, line);
            thread.Start(c.configure);
            std::string failure;
            EXPECT_EQ(thread.WaitUntilListening(30s, failure), c.port) << c.what;
            EXPECT_EQ(failure, c.failure) << c.what;
            thread.Stop();
        }
    }
    ::close(holder);
}

}  // namespace
}  // namespace Korvane::Bax::Http
