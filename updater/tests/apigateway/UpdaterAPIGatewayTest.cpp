// UpdaterAPIGateway against loopback agents: canned answers from a raw
// server, and the real peer server (InternalAPI) over a brain of the test.
#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "framework/ModuleManager.h"
#include "framework/ModuleSupport.h"
#include "http/ServerLog.h"
#include "modules/CurlAdapter/impl/CurlAdapter.h"
#include "modules/CurlAdapter/impl/CurlTestSeam.h"
#include "modules/InternalAPI/InternalAPI.h"
#include "modules/UpdaterAPIGateway/UpdaterAPIGateway.h"
#include "modules/UpdaterBrain/UpdaterBrain.h"
#include "serverproxy/TransportTestSupport.h"
#include "support/FakeBrain.h"
#include "support/LogCapture.h"
#include "support/LoopbackHttpServer.h"
#include "support/RawHttpClient.h"
#include "support/TricklingHttpServer.h"

namespace TransportTest {
namespace {

using namespace std::chrono_literals;
using CurlTest::LoopbackHttpServer;
using Korvane::Updater::ErrorCode;
using Korvane::Updater::HttpResult;
using Korvane::Updater::Severity;
using Korvane::Updater::UpdaterAPIGateway;
using Korvane::Updater::UpdateResponse;
using Korvane::Updater::Testing::LogCapture;

// Joins the pieces as they stand, so fields must be empty or hold whole header lines that each end
// in CRLF; without that ending, Content-Length would run into the last field. The length is
// counted from body, which lets the client know where the answer ends. RawAnswer(503,
// "Retry-After: 10\r\n", "") gives the status line, Retry-After, "Content-Length: 0", "Connection:
// close" and a blank line.
std::string RawAnswer(int status, const std::string& fields, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " Status\r\n" + fields +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Gives host and port without a scheme, the form in which the tests name an agent to the gateway.
// The log checks build their expected URLs from the same text.
std::string Agent(const LoopbackHttpServer& server) { return "127.0.0.1:" + std::to_string(server.Port()); }

class GatewayTest : public ::testing::Test {
protected:
    // Only registers the modules and sets the time limits. Nothing is initialized until a test
    // calls StartModules, which leaves the test room to change settings or register further
    // modules first.
    GatewayTest() {
        using Korvane::Bax::RegisterModule;
        configurator_ =
            dynamic_cast<TestConfigurator*>(RegisterModule<>("Configurator", {typeid(Korvane::Updater::Configurator)})
                                                .CreateFromFunc<&TestConfigurator::Create>());
        RegisterModule<>("CurlAdapter", {typeid(Korvane::Updater::CurlAdapterInterface)})
            .CreateFromFunc<&Korvane::Bax::CreateCurlAdapter>();
        gateway_ = dynamic_cast<UpdaterAPIGateway*>(RegisterModule<>("UpdaterAPIGateway", {typeid(UpdaterAPIGateway)})
                                                        .CreateFromFunc<&Korvane::Bax::CreateUpdaterAPIGateway>());
        configurator_->SetConnectionTimeout(5);
        configurator_->SetIndexDownloadTimeout(10);
    }
    // Runs after the locals of the test body are gone, so loopback servers and log captures no
    // longer exist when the modules are destroyed. The log handler is set outside the fixture and
    // would outlast it, so it is cleared here for the next test.
    ~GatewayTest() override {
        manager_.Destroy();
        Korvane::Bax::Http::SetLogHandler(nullptr);
    }

    // Modules a test adds go between the gateway and Initialize.
    void StartModules() {
        // Every module is initialized before the first one is started.
        manager_.InitializeAllModules();
        manager_.StartAllModules();
    }

    Korvane::Bax::ModuleManager manager_;
    // Both pointers are filled by the constructor from the registration result. The fixture does
    // not delete them; teardown goes through manager_.Destroy().
    TestConfigurator* configurator_ = nullptr;
    UpdaterAPIGateway* gateway_ = nullptr;
};

TEST_F(GatewayTest, RequestsGoToTheAgentTextOverPlainHttp) {
    StartModules();
    // rfind with position 0 can match only at the start, so this is a prefix test. POST is the
    // package request and gets a magnet; anything else is the list request and gets an empty JSON
    // array.
    LoopbackHttpServer server([](const std::string& request) {
        return request.rfind("POST", 0) == 0 ? RawAnswer(201, "", "magnet:?xt=urn:btih:00") : RawAnswer(200, "", "[]");
    });
    std::string magnet;
    // The quotes in the guid show that it is escaped when put into the JSON body, which is
    // compared byte for byte below.
    EXPECT_EQ(gateway_->RequestPackage(Agent(server), "pkg \"1\"", magnet), (HttpResult{201, ErrorCode::NoError}));
    EXPECT_EQ(magnet, "magnet:?xt=urn:btih:00");
    std::vector<std::string> ids;
    // The agent answered 200 here, yet the expected result is 201: the gateway reports success
    // with that one status, whatever success status came over the wire.
    EXPECT_EQ(gateway_->RequestListOfAvailiblePackages(Agent(server), ids), (HttpResult{201, ErrorCode::NoError}));

    const auto requests = server.Requests();
    // An ASSERT, because the lines below index both entries. The exact count also shows that
    // neither call sent a second request.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].rfind("POST /api/1/package HTTP/1.1\r\n", 0), 0u) << requests[0];
    // The offset of 4 skips the CRLF CRLF that ends the header, leaving only the body.
    EXPECT_EQ(requests[0].substr(requests[0].find("\r\n\r\n") + 4), R"({"guid":"pkg \"1\""})");
    EXPECT_EQ(requests[1].rfind("GET /api/1/packages HTTP/1.1\r\n", 0), 0u) << requests[1];
    EXPECT_EQ(requests[1].find("Content-Length"), std::string::npos) << requests[1];
    for (const std::string& request : requests) {
        EXPECT_EQ(request.find("Authorization"), std::string::npos) << request;
    }
}

// Pins how a status and body become a result. 200, 201 and 230 with a body count as success and
// give 201, while 231 and 299 are already handled as errors, so the border lies between 230 and
// 231. A success status with an empty body, as with 204, is an UnexpectedError. 503 is passed on
// as 503 with NoError. The other statuses become 500, with the error code taken from the JSON body
// where it can be read.
TEST_F(GatewayTest, PackageAnswersMapToResults) {
    StartModules();
    struct Case {
        std::string answer;
        HttpResult result;
        // For a 503 answer this is not a link but the retry delay in seconds, as text.
        std::string magnet;  // checked when not "-"
    };
    const std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=p.dmg";
    // The 503 rows fix how the delay is found. The name is matched with its exact case, blanks
    // including tab, \v and \f may precede the digits, and nothing may follow them on the line, so
    // "10 " falls back to "5". The digits stay text: "0012" keeps its zeros, and is found behind
    // "X-Retry-After". With 1x, 3 and 4 in turn, the first line that fits wins, giving "3". In the
    // error rows, 5.7 and true are converted to a code, while a string, 1e300, an array or a
    // missing error_code gives UnexpectedError.
    const Case cases[] = {
        {RawAnswer(201, "", magnet), {201, ErrorCode::NoError}, magnet},
        {RawAnswer(200, "", magnet + "\n"), {201, ErrorCode::NoError}, magnet + "\n"},
        {RawAnswer(230, "", magnet), {201, ErrorCode::NoError}, magnet},
        {RawAnswer(204, "", ""), {500, ErrorCode::UnexpectedError}, ""},
        {RawAnswer(231, "", R"({"error_code":9})"), {500, ErrorCode::PackageNotInIndex}, "-"},
        {RawAnswer(299, "", "<html>odd</html>"), {500, ErrorCode::UnexpectedError}, "-"},
        {RawAnswer(503, "Retry-After: 10\r\n", ""), {503, ErrorCode::NoError}, "10"},
        {RawAnswer(503, "Retry-After:7\r\n", ""), {503, ErrorCode::NoError}, "7"},
        {RawAnswer(503, "", ""), {503, ErrorCode::NoError}, "5"},
        {RawAnswer(503, "retry-after: 10\r\n", ""), {503, ErrorCode::NoError}, "5"},
        {RawAnswer(503, "Retry-After: Wed, 21 Oct 2026 07:28:00 GMT\r\n", ""), {503, ErrorCode::NoError}, "5"},
        {RawAnswer(503, "Retry-After: 10 \r\n", ""), {503, ErrorCode::NoError}, "5"},
        {RawAnswer(503, "Retry-After:\t\v\f 42\r\n", ""), {503, ErrorCode::NoError}, "42"},
        {RawAnswer(503, "Retry-After: x\r\nX-Retry-After: 0012\r\n", ""), {503, ErrorCode::NoError}, "0012"},
        {RawAnswer(503, "Retry-After: 1x\r\nRetry-After: 3\r\nRetry-After: 4\r\n", ""), {503, ErrorCode::NoError}, "3"},
        {RawAnswer(404, "", R"({"error_code":9})"), {500, ErrorCode::PackageNotInIndex}, "-"},
        {RawAnswer(404, "", "<html>not here</html>"), {500, ErrorCode::UnexpectedError}, "-"},
        {RawAnswer(500, "", R"({"error_code":5.7})"), {500, ErrorCode::HashMismatch}, "-"},
        {RawAnswer(500, "", R"({"error_code":true})"), {500, ErrorCode::NetworkError}, "-"},
        {RawAnswer(500, "", R"({"error_code":"9"})"), {500, ErrorCode::UnexpectedError}, "-"},
        {RawAnswer(500, "", R"({"error_code":1e300})"), {500, ErrorCode::UnexpectedError}, "-"},
        {RawAnswer(500, "", R"([9])"), {500, ErrorCode::UnexpectedError}, "-"},
        {RawAnswer(403, "", R"({"code":4})"), {500, ErrorCode::UnexpectedError}, "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // Each case gets its own server, and so its own address. The handler refers to c, which
        // outlives the server because both end with the iteration.
        LoopbackHttpServer server([&](const std::string&) { return c.answer; });
        // The old content shows that the output is overwritten: the 204 row expects an empty
        // string, not "previous".
        std::string reply = "previous";
        EXPECT_EQ(gateway_->RequestPackage(Agent(server), "p", reply), c.result);
        if (c.magnet != "-") {
            EXPECT_EQ(reply, c.magnet);
        }
    }
}

TEST_F(GatewayTest, AnswersAreLogged) {
    StartModules();
    // Must exist before the requests are made, since the checks below search what it has recorded
    // by then.
    LogCapture log("UpdaterAPIGateway");
    const std::string noRetry = RawAnswer(503, "X-Other: 1\r\n", "");
    LoopbackHttpServer unready([&](const std::string&) { return noRetry; });
    std::string reply;
    gateway_->RequestPackage(Agent(unready), "p", reply);
    const std::string url = Agent(unready) + "/api/1/package";
    EXPECT_GE(log.Find(Severity::debug, "SendRequest()["), 0);
    EXPECT_GE(log.Find(Severity::debug, "formed request " + url), 0);
    // Find gives the index of a matching record, or a negative number if there is none. The index
    // is kept to look at the same message again.
    const int line =
        log.Find(Severity::error, url + " 503, but header is invalid:HTTP/1.1 503 Status\r\nX-Other: 1\r\n");
    // Stops the test here if nothing matched, because a negative index must not reach Records().
    ASSERT_GE(line, 0);
    // The header is logged whole, with its closing blank line, so the CRLF CRLF comes directly
    // before the comma.
    EXPECT_NE(log.Records()[line].message.find("\r\n\r\n, forcing to 5s"), std::string::npos);

    LoopbackHttpServer empty([](const std::string&) { return RawAnswer(204, "", ""); });
    gateway_->RequestPackage(Agent(empty), "p", reply);
    EXPECT_GE(log.Find(Severity::error, "RequestPackage()["), 0);
    EXPECT_GE(log.Find(Severity::error, "response status is ok, but magnet is empty"), 0);

    // The body is not JSON, so two records are expected: an error for the refused request and a
    // warning for the failed parse.
    LoopbackHttpServer refusing([](const std::string&) { return RawAnswer(404, "", "<html>"); });
    gateway_->RequestPackage(Agent(refusing), "p", reply);
    EXPECT_GE(log.Find(Severity::error, "request: " + Agent(refusing) + "/api/1/package status: 404"), 0);
    EXPECT_GE(log.Find(Severity::warning, "parse error"), 0);
}

// Replies that once brought the updater down, with the channel at debug so
// that every debug line is written too.
TEST_F(GatewayTest, HostileRepliesFailLikeMalformedOnes) {
    StartModules();
    LogCapture log("UpdaterAPIGateway");
    // 60000 blanks with no digit after them. The value has no number to find, so the result is the
    // same default of 5 as for a missing header.
    const std::string spaces = RawAnswer(503, "Retry-After:" + std::string(60000, ' ') + "\r\n", "");
    LoopbackHttpServer retry([&](const std::string&) { return spaces; });
    std::string reply;
    EXPECT_EQ(gateway_->RequestPackage(Agent(retry), "p", reply), (HttpResult{503, ErrorCode::NoError}));
    EXPECT_EQ(reply, "5");

    // The brackets are never closed, so this text is malformed as well as too deep.
    const std::string deepList = RawAnswer(200, "", std::string(400000, '['));
    LoopbackHttpServer list([&](const std::string&) { return deepList; });
    std::vector<std::string> ids;
    EXPECT_EQ(gateway_->RequestListOfAvailiblePackages(Agent(list), ids),
              (HttpResult{500, ErrorCode::UnexpectedError}));

    // Here the brackets balance, so the text is well-formed JSON and only its depth can make it
    // fail. The error code is then unreadable and the result falls back to UnexpectedError.
    const std::string deepCode =
        RawAnswer(404, "", R"({"error_code":)" + std::string(400000, '[') + std::string(400000, ']') + "}");
    LoopbackHttpServer code([&](const std::string&) { return deepCode; });
    EXPECT_EQ(gateway_->RequestPackage(Agent(code), "p", reply), (HttpResult{500, ErrorCode::UnexpectedError}));

    // The limit is 128 levels: a list nested that deep is still read.
    const std::string atLimit = RawAnswer(200, "", std::string(127, '[') + R"(["id"])" + std::string(127, ']'));
    LoopbackHttpServer limit([&](const std::string&) { return atLimit; });
    // 127 brackets around ["id"] make exactly 128 levels. The call still fails, because the
    // element of the outer list is another list and not a string.
    EXPECT_EQ(gateway_->RequestListOfAvailiblePackages(Agent(limit), ids),
              (HttpResult{500, ErrorCode::UnexpectedError}));
    // A list refused for its depth would give the same result as this one, so the debug output is
    // checked for the 128 brackets and the id as well.
    EXPECT_GE(log.Find(Severity::debug, std::string(128, '[') + "\"id\""), 0);
}

// Ids are added to the caller's vector one at a time. null counts as an empty list, an object
// gives its values in order, and a lone string is one id. An element of another type ends the
// reading with an error but keeps what was added before it: ["a-id",7,"c-id"] leaves "a-id" and
// never reaches "c-id".
TEST_F(GatewayTest, ListAnswersAreAppendedInDocumentOrder) {
    StartModules();
    struct Case {
        std::string body;
        HttpResult result;
        std::vector<std::string> appended;
    };
    const HttpResult ok{201, ErrorCode::NoError};
    const HttpResult bad{500, ErrorCode::UnexpectedError};
    const Case cases[] = {
        {"[]", ok, {}},
        {"null", ok, {}},
        {R"(["b-id","a-id"])", ok, {"b-id", "a-id"}},
        {R"({"first":"x-id","second":"y-id"})", ok, {"x-id", "y-id"}},
        {R"("only-id")", ok, {"only-id"}},
        {R"(["a-id",7,"c-id"])", bad, {"a-id"}},
        {"42", bad, {}},
        {"not json", bad, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        LoopbackHttpServer server([&](const std::string&) { return RawAnswer(200, "", c.body); });
        // The entry already present shows that the call appends and does not clear the vector,
        // even when it fails.
        std::vector<std::string> ids{"kept"};
        EXPECT_EQ(gateway_->RequestListOfAvailiblePackages(Agent(server), ids), c.result);
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), c.appended.begin(), c.appended.end());
        EXPECT_EQ(ids, expected);
    }

    // The body holds a valid list, yet nothing may be taken from it when the status is 503. The
    // delay is not returned either, as this call has only the id list as output.
    LoopbackHttpServer unready([](const std::string&) { return RawAnswer(503, "Retry-After: 3\r\n", "[\"x\"]"); });
    std::vector<std::string> ids;
    EXPECT_EQ(gateway_->RequestListOfAvailiblePackages(Agent(unready), ids), (HttpResult{503, ErrorCode::NoError}));
    EXPECT_TRUE(ids.empty());
}

TEST_F(GatewayTest, TransferFailuresMapToErrorCodes) {
    configurator_->SetIndexDownloadTimeout(1);
    StartModules();
    // Sleeps 1.5 s against a limit of 1 s, so the client gives up before the empty answer is
    // returned.
    LoopbackHttpServer silent([](const std::string&) {
        std::this_thread::sleep_for(1500ms);
        return std::string();
    });
    // Returns no bytes at all, not even a status line, which must read as a network error and not
    // as an empty answer.
    LoopbackHttpServer hangingUp([](const std::string&) { return std::string(); });
    // Larger than any reply the module accepts from an agent.
    const std::string huge(17 * 1024 * 1024, 'x');
    LoopbackHttpServer flooding([&](const std::string&) { return RawAnswer(200, "", huge); });
    struct Case {
        std::string agent;
        HttpResult result;
    };
    const Case cases[] = {
        {"127.0.0.1:" + std::to_string(LoopbackHttpServer::ClosedPort()), {500, ErrorCode::ConnectionFailed}},
        {Agent(silent), {500, ErrorCode::DownloadTimeout}},
        {Agent(hangingUp), {500, ErrorCode::NetworkError}},
        {Agent(flooding), {500, ErrorCode::NetworkError}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.agent);
        // Only the silent agent needs the short limit; the others get room
        // for a slow build (a sanitizer one copies the flood slowly).
        configurator_->SetIndexDownloadTimeout(c.agent == Agent(silent) ? 1 : 10);
        std::string magnet;
        EXPECT_EQ(gateway_->RequestPackage(c.agent, "p", magnet), c.result);
        std::vector<std::string> ids;
        // The silent agent is asked for a package only; the other agents must fail in the same way
        // for both kinds of request.
        if (c.agent != Agent(silent)) {
            EXPECT_EQ(gateway_->RequestListOfAvailiblePackages(c.agent, ids), c.result);
        }
    }
}

using Korvane::Test::TricklingHttpServer;

// Lowers the low-speed limit for one test and restores the product's.
struct LowSpeedLimitForTest {
    // The limit is set for the whole process and not for one gateway, which is why it has to be
    // put back.
    LowSpeedLimitForTest(long bytesPerSecond, long seconds) {
        Korvane::Updater::Testing::SetCurlLowSpeedLimit(bytesPerSecond, seconds);
    }
    // Runs also when a failed ASSERT leaves the test early. The values are written out here, not
    // saved beforehand, so they must be kept equal to the product's own limit.
    ~LowSpeedLimitForTest() { Korvane::Updater::Testing::SetCurlLowSpeedLimit(1024, 30); }
};

// An agent that answers 5 bytes a second is cut off once the low-speed limit
// (lowered here from 30 s to 2 s below 1 KiB/s) runs out, long before the
// whole-request limit (40 s here), and the attempt reads as a time-out.
TEST_F(GatewayTest, AnAgentThatTricklesItsAnswerIsCutOffByTheLowSpeedLimit) {
    configurator_->SetIndexDownloadTimeout(40);
    StartModules();
    // The object needs a name: an unnamed temporary would be destroyed at the end of this line and
    // restore the limit before any request was made.
    const LowSpeedLimitForTest lowSpeed(1024, 2);
    // One byte every 200 ms is 5 bytes a second, at which rate 100000 bytes would take over five
    // hours.
    TricklingHttpServer agent(100000, 1, 200ms);
    const std::string address = "127.0.0.1:" + std::to_string(agent.Port());
    // Hands the duration back through took, so that the result itself can be compared inside
    // EXPECT_EQ. took is valid only once that statement has ended. The steady clock does not jump
    // when the system time is changed.
    const auto timed = [](const std::function<HttpResult()>& request, std::chrono::steady_clock::duration& took) {
        const auto start = std::chrono::steady_clock::now();
        const HttpResult result = request();
        took = std::chrono::steady_clock::now() - start;
        return result;
    };
    std::chrono::steady_clock::duration took{};
    std::string magnet;
    EXPECT_EQ(timed([&] { return gateway_->RequestPackage(address, "p", magnet); }, took),
              (HttpResult{500, ErrorCode::DownloadTimeout}));
    // 20 s leaves a slow machine ample room above the 2 s limit, yet stays below the 30 s after
    // which any request ends, so a pass cannot come from that longer limit.
    EXPECT_LT(took, 20s);
    std::vector<std::string> ids;
    EXPECT_EQ(timed([&] { return gateway_->RequestListOfAvailiblePackages(address, ids); }, took),
              (HttpResult{500, ErrorCode::DownloadTimeout}));
    EXPECT_LT(took, 20s);
    EXPECT_TRUE(ids.empty());
}

// A request never takes longer than 30 s, however long IndexDownloadTimeout
// is (600 s by default): here the agent sends 2 KiB/s, above the low-speed
// limit, for a reply that would take minutes.
TEST_F(GatewayTest, ARequestEndsAfterThirtySecondsWhateverTheIndexTimeLimit) {
    configurator_->SetIndexDownloadTimeout(600);
    StartModules();
    // 205 bytes every 100 ms is 2050 bytes a second, about twice the low-speed floor of 1024. At
    // that rate 4 MiB would take some 34 minutes, so the answer cannot finish first.
    TricklingHttpServer agent(4 * 1024 * 1024, 205, 100ms);
    std::string magnet;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(gateway_->RequestPackage("127.0.0.1:" + std::to_string(agent.Port()), "p", magnet),
              (HttpResult{500, ErrorCode::DownloadTimeout}));
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound rules out an earlier failure that merely looks like a time-out. The upper
    // one allows for a slow machine but is far below the 600 s configured above.
    EXPECT_GE(took, 29s);
    EXPECT_LT(took, 60s);
    std::cout << "request answered after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms" << std::endl;
}

// Name lookups run in a network namespace of the child's own, which has no
// interface but a loopback that is down: no query can leave the machine.
TEST_F(GatewayTest, UnresolvableAgentWithoutAnyQueryLeavingTheMachine) {
    // The test runs twice. The first run has no purpose set and only starts the second one in a
    // child process; the child has a purpose, skips this block and makes the real checks.
    if (ChildPurpose().empty()) {
        // A resolver daemon runs outside the child's namespace and could send queries on its
        // behalf, so the isolation would not hold.
        if (LookupsMayLeaveTheNamespace()) GTEST_SKIP() << "host lookups go through a local resolver daemon";
        const std::string wrapper = UnshareCommand("-n");
        if (wrapper.empty()) GTEST_SKIP() << "network namespaces are not permitted here";
        EXPECT_EQ(RunCurrentTestInChild(wrapper, "no-network"), 0);
        return;
    }
    // Confirms the isolation before the first lookup. As an ASSERT it ends the test before any
    // name is resolved if another interface is present.
    ASSERT_EQ(NetworkInterfaces(), std::vector<std::string>{"lo"});
    StartModules();
    std::string magnet;
    // The top-level domain "invalid" is reserved and never resolves.
    EXPECT_EQ(gateway_->RequestPackage("agent.korvane-test.invalid:18018", "p", magnet),
              (HttpResult{500, ErrorCode::DnsFailure}));
    // A host name starting with "ftp." is still asked over HTTP.
    std::vector<std::string> ids;
    // Without a scheme, libcurl guesses the protocol from the host name and would choose FTP for
    // this one.
    EXPECT_EQ(gateway_->RequestListOfAvailiblePackages("ftp.korvane-test.invalid:18018", ids),
              (HttpResult{500, ErrorCode::DnsFailure}));
}

// ------------------------------------------------------------ pairing

using Korvane::Updater::Testing::FakeBrain;

constexpr const char* kMagnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=seeded.dmg";

// A brain that seeds "seeded", failed "failed", refuses "refused" and lists
// "seeded" and "other-id".
Korvane::Bax::Module* CreateFakeBrain() {
    auto* brain = new FakeBrain();
    // A guid without an entry, such as "fetching" in the pairing test, stands for a package that
    // is not ready: the peer answers 503 with a delay of 10.
    brain->SetMagnet("seeded", {{201, ErrorCode::NoError}, kMagnet});
    brain->SetMagnet("failed", {{500, ErrorCode::HashMismatch}, ""});
    brain->SetMagnet("refused", {{403, ErrorCode::UnexpectedError}, ""});
    brain->SetPackages({"seeded", "other-id"});
    return brain;
}

// Sends requests through the real code on both sides: gateway, curl adapter, peer server and fake
// brain, then back. It shows that the two ends agree on paths, bodies, the retry header and error
// codes, which canned answers cannot.
TEST_F(GatewayTest, PairedWithTheRealPeerServer) {
    using Korvane::Bax::RegisterModule;
    RegisterModule<>("UpdaterBrain", {typeid(Korvane::Updater::UpdaterBrain)}).CreateFromFunc<&CreateFakeBrain>();
    auto* peer = dynamic_cast<Korvane::Updater::InternalAPI*>(
        RegisterModule<>("InternalAPI", {typeid(Korvane::Updater::InternalAPI)})
            .CreateFromFunc<&Korvane::Bax::CreateUpdateAPIController>());
    // The port has no listener at this point, so the peer server can take it.
    const std::uint16_t port = LoopbackHttpServer::ClosedPort();
    configurator_->SetUpdaterAgentListen("127.0.0.1:" + std::to_string(port));
    configurator_->SetUpdaterMode(Korvane::Updater::Types::UpdaterMode::UpdaterAgent);
    StartModules();
    peer->ReloadSettings();
    // Requests sent before the server listens would fail with ConnectionFailed, so the test waits
    // here and stops if the port never opens.
    ASSERT_TRUE(Korvane::Test::WaitListening(port));

    const std::string agent = "127.0.0.1:" + std::to_string(port);
    struct Case {
        std::string guid;
        HttpResult result;
        std::string magnet;  // checked when not "-"
    };
    // HashMismatch survives the trip because the peer sends it as an error code and the gateway
    // reads it back. The 403 of "refused" does not: the gateway turns it into 500.
    const Case cases[] = {
        {"seeded", {201, ErrorCode::NoError}, kMagnet},
        {"fetching", {503, ErrorCode::NoError}, "10"},
        {"failed", {500, ErrorCode::HashMismatch}, "-"},
        {"refused", {500, ErrorCode::UnexpectedError}, "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.guid);
        std::string magnet;
        EXPECT_EQ(gateway_->RequestPackage(agent, c.guid, magnet), c.result);
        if (c.magnet != "-") {
            EXPECT_EQ(magnet, c.magnet);
        }
    }
    std::vector<std::string> ids;
    EXPECT_EQ(gateway_->RequestListOfAvailiblePackages(agent, ids), (HttpResult{201, ErrorCode::NoError}));
    // The order must match the one in which the brain lists its packages.
    EXPECT_EQ(ids, (std::vector<std::string>{"seeded", "other-id"}));
}

}  // namespace
}  // namespace TransportTest
