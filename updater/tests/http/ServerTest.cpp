/*
 * Runs the HTTP server on a real loopback socket and checks what a raw client sees of framing,
 * routing, keep-alive, limits, timeouts and shutdown. The fixture prepares routes and a capturing
 * log but starts nothing: a test first changes the settings it needs, then creates a ServerThread,
 * which serves in the background until it goes out of scope. Handlers run on the server's side
 * while the test thread reads the results, so values shared between them are atomic or locked. The
 * log handler is process-wide, so whoever installs one takes it out again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "http/ConnectionLimits.h"
#include "http/Server.h"
#include "http/ServerLog.h"
#include "support/RawHttpClient.h"
#include "support/WaitFor.h"

namespace Korvane::Bax::Http {
namespace {

using Korvane::Test::Exchange;
using Korvane::Test::MakeRequest;
using Korvane::Test::RawHttpClient;
using Korvane::Test::RawResponse;
using Korvane::Test::WaitFor;
using namespace std::chrono_literals;

// Collects the layer's log lines while installed.
class CapturingLog : public LogHandler {
public:
    // Called from the server's threads while a test may be reading. The level is stored first, the
    // reverse of the parameter order.
    void Log(const std::string& message, LogLevel level) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(level, message);
    }
    // Returns a copy, so the caller can walk the lines without the lock while the server goes on
    // logging.
    std::vector<std::pair<LogLevel, std::string>> Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<LogLevel, std::string>> lines_;
};

// Runs a configured Server on 127.0.0.1 and an ephemeral port.
class ServerThread {
public:
    // Port 0 lets the system pick a free port, so tests do not collide over a fixed one. The
    // constructor returns once the server listens or 10 seconds have passed, so clients can
    // connect right after it.
    explicit ServerThread(Server& server) : server_(server) {
        server_.SetBindAddress("127.0.0.1");
        server_.SetPort(0);
        thread_ = std::thread([this] {
            // An exception that leaves a thread's function terminates the whole process, so a
            // failing Run is caught here.
            try {
                server_.Run();
            } catch (const std::exception& e) {
                error_ = e.what();
            }
        });
        // Stays 0 if the server did not get to listen, which is why tests can check Port() against
        // 0 before they connect.
        port_ = server_.WaitUntilListening(10s);
    }
    ~ServerThread() {
        // Stop has to come before join, since Run keeps the thread busy until it is told to stop.
        // Destroying a thread that was not joined would terminate the process.
        server_.Stop();
        thread_.join();
    }
    uint16_t Port() const { return port_; }

private:
    // Held by reference, so the server has to be declared before this object and outlive it.
    Server& server_;
    std::thread thread_;
    uint16_t port_ = 0;
    std::string error_;
};

// Gives a test two workers and a set of small routes. GoogleTest builds a new fixture for each
// test, so settings changed on server_ do not carry over. A ServerThread declared in a test body
// is destroyed before the fixture, which means that the server has stopped before server_ and log_
// go away.
class ServerTest : public ::testing::Test {
protected:
    ServerTest() {
        SetLogHandler(log_);
        // Debug lets the log lines through that a higher level would drop.
        SetLogLevel(LogLevel::Debug);
        server_.SetWorkers(2);
        server_.Route(Method::Get, "/api_version",
                      [](const Request&, Response& response, const Params&) { response.body = "1"; });
        server_.Route(Method::Get, "/echo/<str>/<str>",
                      [](const Request& request, Response& response, const Params& params) {
                          // Joins with bars what the handler received: both captured segments, the
                          // raw target, the first "lang" value and the number of "indexUrl[]"
                          // entries. One string comparison then shows what was decoded and what
                          // was not.
                          response.body = params.at(0) + "|" + params.at(1) + "|" + request.target + "|" +
                                          request.query.Get("lang").value_or("<none>") + "|" +
                                          std::to_string(request.query.GetList("indexUrl").size());
                      });
        server_.Route(Method::Post, "/body", [](const Request& request, Response& response, const Params&) {
            response.status = 201;
            response.body = "len=" + std::to_string(request.body.size());
        });
        server_.Route(Method::Get, "/retry", [](const Request&, Response& response, const Params&) {
            response.status = 503;
            response.SetHeader("Retry-After", "10");
        });
        server_.Route(Method::Get, "/json", [](const Request&, Response& response, const Params&) {
            response.SetHeader("Content-Type", "application/json");
            response.body = "[]";
        });
        server_.Route(Method::Get, "/throw", [](const Request&, Response& response, const Params&) {
            // Header and body are set before the throw so that tests can see both being discarded.
            response.SetHeader("X-Lost", "1");
            response.body = "partial";
            throw std::runtime_error("boom in handler");
        });
    }
    // Without this the process-wide handler would go on collecting lines from later tests.
    ~ServerTest() override { SetLogHandler(nullptr); }

    // Shared between the logging layer, which writes to it, and the tests, which read the lines
    // back.
    std::shared_ptr<CapturingLog> log_ = std::make_shared<CapturingLog>();
    Server server_;
};

TEST_F(ServerTest, AnswersWithOnlyTheHandlersHeadersPlusFraming) {
    ServerThread running(server_);
    ASSERT_NE(running.Port(), 0);
    struct Case {
        std::string target;
        int status;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    const Case cases[] = {
        {"/api_version", 200, "1", {{"Content-Length", "1"}}},
        {"/retry", 503, "", {{"Retry-After", "10"}, {"Content-Length", "0"}}},
        {"/json", 200, "[]", {{"Content-Type", "application/json"}, {"Content-Length", "2"}}},
        {"/nowhere", 404, "", {{"Content-Length", "0"}}},
        {"/throw", 500, "", {{"Content-Length", "0"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const RawResponse response = Exchange(running.Port(), MakeRequest("GET", c.target));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        // The order counts too: the handler's own headers come first and Content-Length last. A
        // Date or Server header added by the server would fail these cases.
        EXPECT_EQ(response.headers, c.headers);  // exact names, exact case, nothing else
    }
}

TEST_F(ServerTest, RoutesOnRawTargetsAndDecodesOnlyTheQuery) {
    ServerThread running(server_);
    // The body column is the joined text of the echo route. In the first case "abc%2Fdef" stays as
    // sent and counts as one segment, while "de+DE" from the query becomes "de DE".
    const struct {
        std::string method, target;
        int status;
        std::string body;
    } cases[] = {
        {"GET", "/echo/abc%2Fdef/x?lang=de+DE&lang=en&indexUrl[]=a&indexUrl[]=b", 200,
         "abc%2Fdef|x|/echo/abc%2Fdef/x?lang=de+DE&lang=en&indexUrl[]=a&indexUrl[]=b|de DE|2"},
        {"GET", "/echo/a/b?indexUrl=a", 200, "a|b|/echo/a/b?indexUrl=a|<none>|0"},
        {"GET", "/echo//b", 404, ""},
        {"GET", "/echo/a/b/c", 404, ""},
        {"POST", "/echo/a/b", 404, ""},  // wrong method
        {"PUT", "/body", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const RawResponse response = Exchange(running.Port(), MakeRequest(c.method, c.target));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
    }
}

TEST_F(ServerTest, HandlerExceptionIsAnEmpty500AndALogLine) {
    ServerThread running(server_);
    const RawResponse response = Exchange(running.Port(), MakeRequest("GET", "/throw"));
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "");
    // The header set before the throw must not leak into the error answer.
    EXPECT_FALSE(response.HasHeader("X-Lost"));
    bool logged = false;
    for (const auto& [level, line] : log_->Lines()) {
        // Other lines may be logged around it, so one Error line that carries the exception's text
        // is enough.
        logged = logged || (level == LogLevel::Error && line.find("boom in handler") != std::string::npos);
    }
    EXPECT_TRUE(logged);
}

TEST_F(ServerTest, BeforeHandlerRunsBeforeRouting) {
    // Atomic because the before-handler counts on the server's side while the test reads the total
    // here.
    std::atomic<int> seen{0};
    // Installed before the server starts. Returning without End lets the request go on to routing;
    // calling End makes the current response the final one.
    server_.SetBeforeHandler([&seen](const Request& request, Response& response) {
        ++seen;
        if (request.path == "/api_version") {
            return;  // let through
        }
        response.status = 500;
        response.body = R"({"error":"Wrong Token.","error_code":14})";
        response.End();
    });
    ServerThread running(server_);

    RawResponse refused = Exchange(running.Port(), MakeRequest("GET", "/no/such/route"));
    EXPECT_EQ(refused.status, 500);  // refused, not 404
    EXPECT_EQ(refused.body, R"({"error":"Wrong Token.","error_code":14})");

    refused = Exchange(running.Port(), MakeRequest("GET", "/json"));
    EXPECT_EQ(refused.status, 500);
    EXPECT_FALSE(refused.HasHeader("Content-Type"));  // the route never ran

    const RawResponse passed = Exchange(running.Port(), MakeRequest("GET", "/api_version"));
    EXPECT_EQ(passed.status, 200);
    EXPECT_EQ(passed.body, "1");
    // Three requests were sent, and the one without a route counts as well.
    EXPECT_EQ(seen.load(), 3);
}

TEST_F(ServerTest, BeforeHandlerThatThrowsGivesEmpty500) {
    // The target has a working route, so an empty 500 shows that the request did not go on to it
    // after the throw.
    server_.SetBeforeHandler([](const Request&, Response&) { throw std::runtime_error("middleware broke"); });
    ServerThread running(server_);
    const RawResponse response = Exchange(running.Port(), MakeRequest("GET", "/api_version"));
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "");
}

TEST_F(ServerTest, KeepsConnectionsAliveAsHttpSays) {
    ServerThread running(server_);
    {
        RawHttpClient client(running.Port());
        // All three requests go over one connection. Staying open is the default in HTTP/1.1, so
        // the answers need no Connection header.
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(client.Send(MakeRequest("GET", "/api_version")));
            auto response = client.Read();
            ASSERT_TRUE(response);
            EXPECT_EQ(response->body, "1");
            EXPECT_FALSE(response->HasHeader("Connection"));
        }
        // Two requests in one write (pipelined) are answered in order.
        ASSERT_TRUE(client.Send(MakeRequest("GET", "/api_version") + MakeRequest("GET", "/retry")));
        EXPECT_EQ(client.Read()->status, 200);
        EXPECT_EQ(client.Read()->status, 503);
    }
    {
        RawHttpClient client(running.Port());
        // The client asks for the close, and the server both announces it in the answer and
        // carries it out.
        ASSERT_TRUE(client.Send(MakeRequest("GET", "/api_version", "", {"Connection: close"})));
        auto response = client.Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->Header("Connection"), "close");
        EXPECT_TRUE(client.WaitClosed());
    }
    {
        RawHttpClient client(running.Port());
        // HTTP/1.0 closes after the answer unless the client asks to keep the connection, and this
        // request does not.
        ASSERT_TRUE(client.Send("GET /api_version HTTP/1.0\r\n\r\n"));
        auto response = client.Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "1");
        EXPECT_TRUE(client.WaitClosed());
    }
}

TEST_F(ServerTest, ManyIdleClientsDoNotStarveANewOne) {
    // With a single worker, one connection that held on to it would block the request at the end.
    server_.SetWorkers(1);
    ServerThread running(server_);
    std::vector<std::unique_ptr<RawHttpClient>> idle;
    for (int i = 0; i < 64; ++i) {
        idle.push_back(std::make_unique<RawHttpClient>(running.Port()));
        // Half of the 64 clients stay silent and the other half send a head without its closing
        // blank line, so both kinds of waiting are covered.
        if (i % 2 == 0) {
            idle.back()->Send("GET /api_version HTTP/1.1\r\nHost: x\r\n");  // a request never finished
        }
    }
    const RawResponse response = Exchange(running.Port(), MakeRequest("GET", "/api_version"));
    EXPECT_EQ(response.status, 200);
}

TEST_F(ServerTest, BodyRules) {
    ServerThread running(server_);
    // No length: empty body.
    RawResponse response = Exchange(running.Port(), "POST /body HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(response.body, "len=0");
    // Exactly the limit is accepted.
    response = Exchange(running.Port(), MakeRequest("POST", "/body", std::string(Server::kBodyLimit, 'a')));
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, "len=" + std::to_string(Server::kBodyLimit));
    // Chunked within the limit.
    response = Exchange(running.Port(),
                        "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(response.body, "len=3");
    // Expect: 100-continue gets the interim answer, then the final one.
    {
        RawHttpClient client(running.Port());
        // The head goes out alone and the four body bytes follow after the interim answer, as a
        // client that sends this header is expected to do.
        ASSERT_TRUE(client.Send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
        auto interim = client.Read();
        ASSERT_TRUE(interim);
        EXPECT_EQ(interim->status, 100);
        ASSERT_TRUE(client.Send("abcd"));
        auto final = client.Read();
        ASSERT_TRUE(final);
        EXPECT_EQ(final->body, "len=4");
    }
}

TEST_F(ServerTest, OverTheLimitsTheConnectionCloses) {
    ServerThread running(server_);
    {
        // Declared length over the limit: refused before the body is read.
        RawHttpClient client(running.Port());
        // One byte over the limit, and no body follows. A server that waited for the body would
        // not answer here.
        ASSERT_TRUE(client.Send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                std::to_string(Server::kBodyLimit + 1) + "\r\n\r\n"));
        auto response = client.Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 413);
        EXPECT_EQ(response->body, "");
        EXPECT_EQ(response->Header("Connection"), "close");
        EXPECT_TRUE(client.WaitClosed());
    }
    {
        // Chunked body that grows over the limit.
        RawHttpClient client(running.Port());
        std::string request = "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
        const std::string chunk(64 * 1024, 'b');
        // A chunk is 0x10000 = 65536 bytes, so 17 of them make 1114112 bytes, which has to stay
        // above kBodyLimit for this case to work. The closing zero chunk is left out, so the
        // answer cannot come from a completed body.
        for (int i = 0; i < 17; ++i) {
            request += "10000\r\n" + chunk + "\r\n";
        }
        client.Send(request);  // the server may close while we still send
        auto response = client.Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 413);
        EXPECT_TRUE(client.WaitClosed());
    }
    {
        RawHttpClient client(running.Port());
        // The value alone is as long as the whole limit, so together with the request line and the
        // names the head is over it.
        ASSERT_TRUE(client.Send(
            "GET /api_version HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(Server::kHeaderLimit, 'h') + "\r\n\r\n"));
        auto response = client.Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 431);
        EXPECT_TRUE(client.WaitClosed());
    }
    {
        RawHttpClient client(running.Port());
        ASSERT_TRUE(client.Send("NOT HTTP AT ALL\r\n\r\n"));
        auto response = client.Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 400);
        EXPECT_TRUE(client.WaitClosed());
    }
    // The server still serves.
    EXPECT_EQ(Exchange(running.Port(), MakeRequest("GET", "/api_version")).status, 200);
}

TEST_F(ServerTest, IdleConnectionIsClosedAfterTheTimeout) {
    // Set before the server starts. The wait of 10 seconds below is far longer than the timeout,
    // so a slow machine does not fail the test.
    server_.SetIdleTimeout(200ms);
    ServerThread running(server_);
    RawHttpClient client(running.Port());
    EXPECT_TRUE(client.WaitClosed(10s));
}

// The before-handler decides on the head: a refused request is answered
// and closed before its body is read, so a body never sent does not hold
// the answer back, and the handler never sees a body.
TEST_F(ServerTest, BeforeHandlerDecidesOnTheHeadAndARefusalNeverReadsTheBody) {
    // Starts at 1 so that a 0 read later proves that the before-handler ran and stored it.
    std::atomic<size_t> bodySeen{1};
    server_.SetBeforeHandler([&bodySeen](const Request& request, Response& response) {
        bodySeen = request.body.size();
        if (request.GetHeader("Authorization") != "yes") {
            response.status = 500;
            response.body = "refused";
            response.End();
        }
    });
    ServerThread running(server_);
    RawHttpClient client(running.Port());
    // Announces 1000000 bytes but sends 1000, so an answer can arrive only if the server does not
    // wait for the rest.
    ASSERT_TRUE(
        client.Send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'a')));
    auto refused = client.Read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 500);
    EXPECT_EQ(refused->body, "refused");
    EXPECT_EQ(refused->Header("Connection"), "close");
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(bodySeen.load(), 0u);

    const RawResponse passed = Exchange(running.Port(), MakeRequest("POST", "/body", "abc", {"Authorization: yes"}));
    EXPECT_EQ(passed.status, 201);
    EXPECT_EQ(passed.body, "len=3");
    // The route received three bytes, yet the before-handler still saw an empty body, even for a
    // request it let through.
    EXPECT_EQ(bodySeen.load(), 0u);
}

TEST_F(ServerTest, ConnectionsOverACapAreClosedAtOnce) {
    // One cap is set at a time. The other is 0, which does not restrict anything: three
    // connections are served while it is in place.
    const struct {
        const char* what;
        size_t total;
        size_t perAddress;
    } caps[] = {{"total", 3, 0}, {"per address", 0, 3}};
    for (const auto& cap : caps) {
        SCOPED_TRACE(cap.what);
        // A new server per case, with its limits set before the start, so that connections counted
        // in one case cannot affect the next.
        Server server;
        server.Route(Method::Get, "/api_version",
                     [](const Request&, Response& response, const Params&) { response.body = "1"; });
        ServerLimits limits;
        limits.maxConnections = cap.total;
        limits.maxConnectionsPerAddress = cap.perAddress;
        server.SetLimits(limits);
        ServerThread running(server);
        std::vector<std::unique_ptr<RawHttpClient>> held;
        for (int i = 0; i < 3; ++i) {
            held.push_back(std::make_unique<RawHttpClient>(running.Port()));
            // A full exchange on each connection makes sure that the server has counted it before
            // the next one opens. Without it the fourth client might arrive while fewer than three
            // are registered.
            ASSERT_TRUE(held.back()->Send(MakeRequest("GET", "/api_version")));
            ASSERT_TRUE(held.back()->Read());  // accepted and served
        }
        RawHttpClient over(running.Port());
        EXPECT_TRUE(over.WaitClosed());
        held.pop_back();  // a place comes free once the server sees the close
        // The server notices the close at some later moment, so new clients are tried until one is
        // served. A client refused in between is closed and takes up no lasting place.
        EXPECT_TRUE(WaitFor([&] {
            RawHttpClient next(running.Port());
            return next.Send(MakeRequest("GET", "/api_version")) && next.Read(1s).has_value();
        }));
    }
}

TEST_F(ServerTest, AWholeHeadMustArriveWithinTheHeadTimeout) {
    // Just the head timeout is changed; the other limits keep their defaults.
    ServerLimits limits;
    limits.headTimeout = 300ms;
    server_.SetLimits(limits);
    ServerThread running(server_);
    // One client sends nothing and the other an unfinished head, so having sent some bytes does
    // not save a connection.
    RawHttpClient silent(running.Port());
    RawHttpClient partial(running.Port());
    ASSERT_TRUE(partial.Send("GET /api_version HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_TRUE(silent.WaitClosed(10s));
    EXPECT_TRUE(partial.WaitClosed(10s));
}

TEST_F(ServerTest, BodyLimitAndBodyMemoryAreSettings) {
    ServerLimits limits;
    // One body may have 65536 bytes, and the bodies being read may take 102400 bytes together.
    limits.bodyLimit = 64 * 1024;
    limits.bodyMemory = 100 * 1024;
    server_.SetLimits(limits);
    ServerThread running(server_);
    EXPECT_EQ(Exchange(running.Port(), MakeRequest("POST", "/body", std::string(64 * 1024, 'a'))).status, 201);
    EXPECT_EQ(Exchange(running.Port(), MakeRequest("POST", "/body", std::string(64 * 1024 + 1, 'a'))).status, 413);

    // A body being read holds its share until it is answered.
    RawHttpClient holding(running.Port());
    // Announces 60000 bytes but sends 100. The share is taken by the announced length: counted by
    // the bytes received, the 50000 posted below would still fit.
    ASSERT_TRUE(
        holding.Send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n" + std::string(100, 'h')));
    RawResponse refused;
    // The server may not have read the held head yet, and until then a body of 50000 is accepted.
    // Once it has, 60000 + 50000 = 110000 is over 102400 and the answer is 503.
    EXPECT_TRUE(WaitFor([&] {
        refused = Exchange(running.Port(), MakeRequest("POST", "/body", std::string(50000, 'b')));
        return refused.status == 503;
    }));
    EXPECT_EQ(refused.body, "");
    // 60000 + 30000 = 90000 still fits, so a refusal depends on the size of the new body and not
    // on another one being in progress.
    EXPECT_EQ(Exchange(running.Port(), MakeRequest("POST", "/body", std::string(30000, 'c'))).status, 201);
    ASSERT_TRUE(holding.Send(std::string(60000 - 100, 'h')));
    auto held = holding.Read();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->body, "len=60000");
    // The size refused before is accepted now. It is sent without a retry, so the share has to be
    // free by the time the client holds its answer.
    EXPECT_EQ(Exchange(running.Port(), MakeRequest("POST", "/body", std::string(50000, 'b'))).status, 201);
}

TEST(RepeatedFailureLogTest, ReportsAtOnceThenAtMostOncePerIntervalWithACount) {
    // There is no fixture here, so the handler is installed and removed by hand.
    auto log = std::make_shared<CapturingLog>();
    SetLogHandler(log);
    SetLogLevel(LogLevel::Debug);
    RepeatedFailureLog failures("accept failed", 200ms);
    // The first failure is reported at once and the other 999 are just counted, provided that the
    // loop ends within the 200 ms interval.
    for (int i = 0; i < 1000; ++i) {
        failures.Failed("Too many open files");
    }
    ASSERT_EQ(log->Lines().size(), 1u);
    EXPECT_EQ(log->Lines()[0].second, "accept failed: Too many open files");
    EXPECT_EQ(log->Lines()[0].first, LogLevel::Warning);
    // Time alone writes nothing: the second line comes with the first failure reported after the
    // interval has passed, so the loop keeps failing until it appears.
    EXPECT_TRUE(WaitFor([&] {
        failures.Failed("Too many open files");
        return log->Lines().size() == 2;
    }));
    const std::string second = log->Lines()[1].second;
    // rfind with position 0 tests whether the line starts with this text. The number of failures
    // depends on timing, so just the words around it are checked.
    EXPECT_EQ(second.rfind("accept failed: Too many open files (", 0), 0u) << second;
    EXPECT_NE(second.find(" times since the last report)"), std::string::npos) << second;
    SetLogHandler(nullptr);
}

TEST(ConnectionCapTest, AQuarterOfTheDescriptorsWithinBounds) {
    // 1024 / 4 = 256 lies within the bounds. 20 / 4 = 5 is raised to 16, and 1048576 / 4 = 262144
    // is lowered to 4096.
    EXPECT_EQ(ConnectionCapFor(1024), 256u);
    EXPECT_EQ(ConnectionCapFor(20), 16u);
    EXPECT_EQ(ConnectionCapFor(1u << 20), 4096u);
}

TEST(ServerLifecycleTest, StopBeforeRunIsNotLost) {
    Server server;
    server.SetBindAddress("127.0.0.1");
    server.SetPort(0);
    // Comes before Run on purpose: the server has to remember it. If the request were lost, Run
    // would go on serving and the join below would hang.
    server.Stop();
    std::thread runner([&server] { server.Run(); });
    runner.join();  // returns without serving
    // A port of 0 means not listening, and a wait of 0 ms asks without blocking.
    EXPECT_EQ(server.WaitUntilListening(0ms), 0);
}

TEST(ServerLifecycleTest, StopEndsRunWithOpenConnections) {
    Server server;
    server.SetWorkers(3);
    std::atomic<bool> inHandler{false};
    server.Route(Method::Get, "/slow", [&inHandler](const Request&, Response& response, const Params&) {
        inHandler = true;
        std::this_thread::sleep_for(300ms);
        response.body = "done";
    });
    // Held by pointer so that the test can stop the server at a chosen point, while both clients
    // are still open.
    auto running = std::make_unique<ServerThread>(server);
    ASSERT_NE(running->Port(), 0);
    RawHttpClient idle(running->Port());
    RawHttpClient slow(running->Port());
    ASSERT_TRUE(slow.Send(MakeRequest("GET", "/slow")));
    // Stopping earlier could overtake the request, and then no handler would be running when Stop
    // is called.
    ASSERT_TRUE(WaitFor([&inHandler] { return inHandler.load(); }));
    running.reset();  // Stop and join: the request in progress finishes first
    // A connection without a request in progress is closed by the stop instead of holding it up.
    EXPECT_TRUE(idle.WaitClosed());
}

TEST(ServerLifecycleTest, BindFailuresAreExceptions) {
    {
        Server server;
        server.SetBindAddress("localhost");  // names are not bind addresses
        server.SetPort(0);
        // Run is called on the test's own thread, which works because it throws instead of
        // starting to serve.
        EXPECT_THROW(server.Run(), std::exception);
        EXPECT_EQ(server.WaitUntilListening(0ms), 0);
    }
    // Has no routes; it is there to occupy a port.
    Server first;
    ServerThread running(first);
    ASSERT_NE(running.Port(), 0);
    Server second;
    second.SetBindAddress("127.0.0.1");
    // Asks for the very port that the first server holds, so the bind has to fail. Run reports
    // this by throwing, not by returning quietly.
    second.SetPort(running.Port());
    EXPECT_THROW(second.Run(), std::exception);
}

TEST(ServerLogTest, LevelAndHandlerAreProcessWide) {
    auto log = std::make_shared<CapturingLog>();
    SetLogHandler(log);
    // Info ranks below Warning and is dropped before it reaches the handler; Warning itself still
    // passes.
    SetLogLevel(LogLevel::Warning);
    EXPECT_EQ(GetLogLevel(), LogLevel::Warning);
    Log(LogLevel::Info, "dropped");
    Log(LogLevel::Warning, "kept warning");
    Log(LogLevel::Critical, "kept critical");
    SetLogHandler(nullptr);
    // With the handler removed this line must not reach the old one, which is why two lines are
    // expected below and not three.
    Log(LogLevel::Error, "to stderr");
    // The level outlives the test as well, so it is moved off Warning for whatever runs next in
    // the process.
    SetLogLevel(LogLevel::Info);
    const auto lines = log->Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (std::pair<LogLevel, std::string>{LogLevel::Warning, "kept warning"}));
    EXPECT_EQ(lines[1], (std::pair<LogLevel, std::string>{LogLevel::Critical, "kept critical"}));
}

}  // namespace
}  // namespace Korvane::Bax::Http
