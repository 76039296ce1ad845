/*
 * Runs the real InternalAPI module against a fake brain and a test configurator, and judges it by
 * raw HTTP replies on a loopback port and by captured log records. Starting the modules brings up
 * no server yet: a test changes mode or address on the configurator, then calls ReloadSettings,
 * which starts, restarts, stops or leaves the server. The server runs on its own thread, so a
 * start is waited for with WaitListening, while a stop is joined inside ReloadSettings and can be
 * checked at once. The last test needs no module and drives the log handler directly.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "framework/ModuleManager.h"
#include "framework/ModuleSupport.h"
#include "http/ServerLog.h"
#include "modules/InternalAPI/InternalAPI.h"
#include "modules/InternalAPI/impl/CrowLogHandler.h"
#include "modules/UpdaterBrain/UpdaterBrain.h"
#include "support/ConfiguratorWithoutStartUp.h"
#include "support/FakeBrain.h"
#include "support/FreePort.h"
#include "support/LogCapture.h"
#include "support/RawHttpClient.h"
#include "support/WaitFor.h"

namespace Korvane::Updater {
namespace {

using Korvane::Test::Exchange;
using Korvane::Test::Listening;
using Korvane::Test::MakeRequest;
using Korvane::Test::RawHttpClient;
using Korvane::Test::RawResponse;
using Korvane::Test::WaitFor;
using Korvane::Test::WaitListening;
using namespace std::chrono_literals;
using Header = std::pair<std::string, std::string>;

// ------------------------------------------------------------ log capture

using Testing::LogCapture;
constexpr Severity kDebug = Severity::debug, kInfo = Severity::info, kWarning = Severity::warning,
                   kError = Severity::error;

// ------------------------------------------------------------ modules

using TestConfigurator = Testing::ConfiguratorWithoutStartUp;

using Testing::FakeBrain;

// Answers "throw" by throwing.
Korvane::Bax::Module* CreateFakeBrain() {
    // The factory is a template argument and takes no parameters, so the preset answer has to be
    // made here. The module manager owns the returned object and deletes it in Destroy.
    auto* brain = new FakeBrain();
    brain->SetMagnet("throw", {{}, "", true});
    return brain;
}

// The server under test binds fixed ports: it is given one that was free a moment ago.
using Korvane::Test::FreeLoopbackPort;

// Holds one set of modules for each test. The manager owns them; the fixture keeps typed pointers
// only to steer them, and these dangle once the manager is destroyed.
class InternalAPITest : public ::testing::Test {
protected:
    // The order matters: modules are registered first, the listen address is set on the
    // configurator next, and only then are the modules initialised and started.
    InternalAPITest() {
        using Korvane::Bax::RegisterModule;
        // Registration hands back the common Module base, so dynamic_cast recovers the test type
        // whose setters the tests use.
        configurator_ = dynamic_cast<TestConfigurator*>(
            RegisterModule<>("Configurator", {typeid(Configurator)}).CreateFromFunc<&TestConfigurator::Create>());
        brain_ = dynamic_cast<FakeBrain*>(
            RegisterModule<>("UpdaterBrain", {typeid(UpdaterBrain)}).CreateFromFunc<&CreateFakeBrain>());
        api_ = dynamic_cast<InternalAPI*>(RegisterModule<>("InternalAPI", {typeid(InternalAPI)})
                                              .CreateFromFunc<&Korvane::Bax::CreateUpdateAPIController>());
        port_ = FreeLoopbackPort();
        configurator_->SetUpdaterAgentListen("127.0.0.1:" + std::to_string(port_));
        manager_.InitializeAllModules();
        manager_.StartAllModules();
    }
    // The modules go first, which ends the server thread; only then is the log handler removed
    // from the HTTP layer, which would otherwise keep it for the next test.
    ~InternalAPITest() override {
        manager_.Destroy();
        Korvane::Bax::Http::SetLogHandler(nullptr);
    }

    // This and the next helper change settings only. The server follows them at the next
    // ReloadSettings call.
    void AgentMode() { configurator_->SetUpdaterMode(Types::UpdaterMode::UpdaterAgent); }
    // The agent list is essential here: Updater mode with an empty list acts as UpdaterAgent and
    // would run the server.
    void UpdaterModeWithAgents() {
        configurator_->SetUpdaterMode(Types::UpdaterMode::Updater);
        configurator_->SetUpdaterAgents({"10.0.0.1:18018"});
    }
    // ASSERT_TRUE leaves this helper only, not the calling test, so after a failed start the test
    // goes on and reports further failures.
    void StartAgent() {
        AgentMode();
        api_->ReloadSettings();
        ASSERT_TRUE(WaitListening(port_, true));
    }

    // Declared before the manager and so destroyed after it: records written while the modules
    // shut down still find a live capture.
    LogCapture log_;
    Korvane::Bax::ModuleManager manager_;
    TestConfigurator* configurator_ = nullptr;
    FakeBrain* brain_ = nullptr;
    InternalAPI* api_ = nullptr;
    uint16_t port_ = 0;
};

// Sends twelve bodies to the package route and compares status, body and the full header list,
// then checks which of them reached the brain.
TEST_F(InternalAPITest, PackageRouteAnswersByTheBrainsStatus) {
    StartAgent();
    const std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=pkg.zip";
    // Three ids get a preset answer. "fetching" gets none, and the reply expected for it is 503
    // with a Retry-After of 10.
    brain_->SetMagnet("seeded", {{201, ErrorCode::NoError}, magnet});
    brain_->SetMagnet("failed", {{500, ErrorCode::HashMismatch}, ""});
    brain_->SetMagnet("refused", {{403, ErrorCode::UnexpectedError}, ""});

    struct Case {
        std::string body;
        int status;
        std::string responseBody;
        std::vector<Header> headers;
    };
    // A magnet is returned as plain text, while a failure becomes a small JSON object:
    // {"error_code":5} has 16 characters, hence the Content-Length. A trailing newline after the
    // JSON is accepted but other trailing text is a parse failure with 400. JSON that parses but
    // has no string "guid" gives 500 with an empty body.
    const Case cases[] = {
        {R"({"guid":"seeded"})", 201, magnet, {{"Content-Length", std::to_string(magnet.size())}}},
        {R"({"guid":"fetching"})", 503, "", {{"Retry-After", "10"}, {"Content-Length", "0"}}},
        {R"({"guid":"failed"})", 500, R"({"error_code":5})", {{"Content-Length", "16"}}},
        {R"({"guid":"refused"})", 403, R"({"error_code":4})", {{"Content-Length", "16"}}},
        {"{\"guid\":\"seeded\"}\n", 201, magnet, {{"Content-Length", std::to_string(magnet.size())}}},
        {"not json", 400, "", {{"Content-Length", "0"}}},
        {"", 400, "", {{"Content-Length", "0"}}},
        {R"({"guid":"seeded"} x)", 400, "", {{"Content-Length", "0"}}},
        {R"({"guid":42})", 500, "", {{"Content-Length", "0"}}},
        {R"({"id":"seeded"})", 500, "", {{"Content-Length", "0"}}},
        {R"(["seeded"])", 500, "", {{"Content-Length", "0"}}},
        {R"({"guid":"throw"})", 500, "", {{"Content-Length", "0"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const RawResponse response = Exchange(port_, MakeRequest("POST", "/api/1/package", c.body));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.responseBody);
        // The whole vector is compared, so an additional header, a missing one or a changed order
        // fails the case.
        EXPECT_EQ(response.headers, c.headers);
    }
    // Six of the twelve bodies reach the brain. Those that do not parse or have no usable guid are
    // answered before it is asked.
    EXPECT_EQ(brain_->AskedIds(),
              (std::vector<std::string>{"seeded", "fetching", "failed", "refused", "seeded", "throw"}));

    // The parse failure and the unhandled exception reach the service log.
    EXPECT_FALSE(log_.FindAll("Failed to parse request body.").empty());
    // The exception text goes to the log at error severity, while the client sees only an empty
    // 500.
    const auto thrown = log_.FindAll("brain broke");
    ASSERT_FALSE(thrown.empty());
    EXPECT_EQ(thrown[0].channel, "InternalAPI");
    EXPECT_EQ(thrown[0].severity, kError);
    // Replies are logged with their status; only the "fetching" case produces a 503.
    EXPECT_FALSE(log_.FindAll("[ <<<<<<<<< InternalREST ]: HTTP 503: ").empty());
}

// Covers the two GET routes and shows that a known path with the wrong method is answered 404,
// just like an unknown path.
TEST_F(InternalAPITest, ListAndVersionRoutes) {
    StartAgent();
    RawResponse response = Exchange(port_, MakeRequest("GET", "/api/1/packages"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "[]");
    EXPECT_EQ(response.headers, (std::vector<Header>{{"Content-Type", "application/json"}, {"Content-Length", "2"}}));

    // The ids are deliberately not in alphabetical order, so a server that sorted them would fail
    // the comparison below.
    brain_->SetPackages({"b-id", "a-id"});
    response = Exchange(port_, MakeRequest("GET", "/api/1/packages?ignored=1"));
    EXPECT_EQ(response.body, R"(["b-id","a-id"])");

    // Unlike the package list, this reply carries no Content-Type.
    response = Exchange(port_, MakeRequest("GET", "/api_version"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "1");
    EXPECT_EQ(response.headers, (std::vector<Header>{{"Content-Length", "1"}}));

    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/1/package"}, {"POST", "/api/1/packages"}, {"GET", "/api/2/packages"}}) {
        SCOPED_TRACE(method + " " + target);
        response = Exchange(port_, MakeRequest(method, target));
        EXPECT_EQ(response.status, 404);
        EXPECT_EQ(response.body, "");
    }
}

// Walks one module through the modes in sequence; each step relies on the server state left by the
// one before.
TEST_F(InternalAPITest, ModeDecidesWhetherTheServerRuns) {
    // Updater mode with agents on a first address starts nothing: once the
    // agent mode on the second address listens, no server on the first was
    // ever started or stopped.
    const uint16_t firstPort = FreeLoopbackPort();
    configurator_->SetUpdaterAgentListen("127.0.0.1:" + std::to_string(firstPort));
    UpdaterModeWithAgents();
    api_->ReloadSettings();

    configurator_->SetUpdaterAgentListen("127.0.0.1:" + std::to_string(port_));
    AgentMode();
    api_->ReloadSettings();
    EXPECT_TRUE(WaitListening(port_, true));
    EXPECT_FALSE(Listening(firstPort));
    EXPECT_TRUE(log_.FindAll("Stopping internal api.").empty());
    EXPECT_TRUE(log_.FindAll("Starting internal API on '127.0.0.1:" + std::to_string(firstPort) + "'").empty());

    // The agents are set again, so this mode no longer calls for a server and the running one is
    // stopped.
    UpdaterModeWithAgents();
    api_->ReloadSettings();  // stops and joins before returning
    EXPECT_FALSE(Listening(port_));

    // Updater mode without agents acts as UpdaterAgent.
    configurator_->SetUpdaterAgents({});
    api_->ReloadSettings();
    EXPECT_TRUE(WaitListening(port_, true));

    configurator_->SetUpdaterMode(Types::UpdaterMode::Misconfigured);
    api_->ReloadSettings();
    EXPECT_FALSE(Listening(port_));
    // Two stops are expected: one on entering Updater mode with agents, one on Misconfigured. The
    // reloads that started the server add none.
    EXPECT_EQ(log_.FindAll("Stopping internal api.").size(), 2u);
}

// ReloadSettings compares the wanted state with the running one: equal settings leave the server
// alone, a different address replaces it.
TEST_F(InternalAPITest, UnchangedReloadDoesNothingAndNewAddressRestarts) {
    StartAgent();
    api_->ReloadSettings();
    // Two reloads have run by now, one of them in StartAgent, yet only one start is logged.
    EXPECT_EQ(log_.FindAll("Starting internal API on '127.0.0.1:" + std::to_string(port_) + "'").size(), 1u);
    EXPECT_TRUE(log_.FindAll("Stopping internal api.").empty());

    // The old server still holds its port while this one is picked, so the two differ and the
    // restart is real.
    const uint16_t newPort = FreeLoopbackPort();
    configurator_->SetUpdaterAgentListen("127.0.0.1:" + std::to_string(newPort));
    api_->ReloadSettings();
    EXPECT_TRUE(WaitListening(newPort, true));
    EXPECT_FALSE(Listening(port_));
    EXPECT_EQ(Exchange(newPort, MakeRequest("GET", "/api_version")).body, "1");
    EXPECT_EQ(log_.FindAll("Starting internal API on '127.0.0.1:" + std::to_string(newPort) + "'").size(), 1u);
}

// The bind address must be numeric. Even "localhost" is refused, and the failure is thrown out of
// ReloadSettings to the caller as well as logged.
TEST_F(InternalAPITest, HostNameAsBindAddressFailsUntilTheAddressChanges) {
    configurator_->SetUpdaterAgentListen("localhost:" + std::to_string(port_));
    AgentMode();
    EXPECT_THROW(api_->ReloadSettings(), PeerServerCannotListen);
    const auto failed = log_.FindAll("Failed: ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].severity, kError);
    EXPECT_EQ(failed[0].channel, "InternalAPI");
    EXPECT_FALSE(Listening(port_));

    // Not counted as running: the same address is tried again.
    EXPECT_THROW(api_->ReloadSettings(), PeerServerCannotListen);
    // One start record for each attempt. Had the failed start been remembered as running, the
    // second reload would have changed nothing and logged nothing.
    EXPECT_EQ(log_.FindAll("Starting internal API on").size(), 2u);

    configurator_->SetUpdaterAgentListen("127.0.0.1:" + std::to_string(port_));
    api_->ReloadSettings();
    EXPECT_TRUE(WaitListening(port_, true));
}

// Repeats start and stop twenty times without waiting, since the moment at which the stop meets
// the starting thread varies from round to round.
TEST_F(InternalAPITest, StopRightAfterStartDoesNotHang) {
    for (int i = 0; i < 20; ++i) {
        AgentMode();
        api_->ReloadSettings();
        configurator_->SetUpdaterMode(Types::UpdaterMode::Misconfigured);
        api_->ReloadSettings();  // may come before the server thread built its server
    }
    EXPECT_FALSE(Listening(port_));
    AgentMode();
    api_->ReloadSettings();  // and Finish/Finalize in the fixture end it
}

// The HTTP layer's log handler must stay usable after the module that installed it is deleted.
TEST_F(InternalAPITest, LogBridgeOutlivesTheModule) {
    StartAgent();
    // From here on the fixture's module pointers must not be used. The fixture's destructor calls
    // Destroy once more.
    manager_.Destroy();  // Finish, Finalize and delete with the server running
    EXPECT_FALSE(Listening(port_));
    // The layer still holds the bridge; logging through it is safe.
    Korvane::Bax::Http::SetLogLevel(Korvane::Bax::Http::LogLevel::Debug);
    // The record must still arrive on the module's channel, which shows that the bridge needs
    // nothing from the deleted module.
    Korvane::Bax::Http::Log(Korvane::Bax::Http::LogLevel::Warning, "after the module");
    const auto records = log_.FindAll("after the module");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].channel, "InternalAPI");
}

// Checks the handler alone. Error and Critical share one severity, so they cannot be told apart in
// the service log.
TEST(CrowLogHandlerTest, MapsLevelsToSeverities) {
    using Korvane::Bax::Http::LogLevel;
    LogCapture log;
    CrowLogHandler handler;
    const std::pair<LogLevel, Severity> cases[] = {
        {LogLevel::Debug, kDebug}, {LogLevel::Info, kInfo},      {LogLevel::Warning, kWarning},
        {LogLevel::Error, kError}, {LogLevel::Critical, kError},
    };
    for (const auto& [level, severity] : cases) {
        // The level's number makes each text different, so the search finds only the record of the
        // current round.
        const std::string text = "line at " + std::to_string(static_cast<int>(level));
        handler.Log(text, level);
        const auto records = log.FindAll(text);
        ASSERT_EQ(records.size(), 1u) << text;
        EXPECT_EQ(records[0].severity, severity);
        EXPECT_EQ(records[0].channel, "InternalAPI");
    }
    // A value outside the enumeration is dropped, not logged at some default severity.
    handler.Log("out of range", static_cast<LogLevel>(17));
    EXPECT_TRUE(log.FindAll("out of range").empty());
}

}  // namespace
}  // namespace Korvane::Updater
