// The rig of the local REST API tests: a stand-in agent core on a unix socket
// and 127.0.0.1, the real Configurator, CurlAdapter and BrimelProxy modules,
// a brain and a peer API whose answers the test sets, and the LocalAPI module
// under test serving on a free loopback port.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AgentCoreStandin.h"
#include "agentcore/TestSupport.h"
#include "framework/ModuleManager.h"
#include "framework/ModuleSupport.h"
#include "http/ServerLog.h"
#include "modules/BrimelProxy/impl/BrimelProxy.h"
#include "modules/CurlAdapter/impl/CurlAdapter.h"
#include "modules/InternalAPI/InternalAPI.h"
#include "modules/LocalAPI/LocalAPI.h"
#include "modules/UpdaterBrain/UpdaterBrain.h"
#include "support/ConfiguratorWithoutStartUp.h"
#include "support/FakeBrain.h"
#include "support/FreePort.h"
#include "support/LogCapture.h"
#include "support/RawHttpClient.h"

namespace LocalApiTest {

using namespace std::chrono_literals;
using Korvane::Test::Exchange;
using Korvane::Test::FreeLoopbackPort;
using Korvane::Test::Listening;
using Korvane::Test::MakeRequest;
using Korvane::Test::RawHttpClient;
using Korvane::Test::RawResponse;
using Korvane::Test::WaitListening;
using Korvane::Updater::ErrorCode;
using Korvane::Updater::HttpResult;
using Korvane::Updater::Severity;
using Korvane::Updater::UpdateComponentResult;
using Korvane::Updater::UpdateProductResult;
using Korvane::Updater::UpdateResponse;
using Korvane::Updater::Testing::LogCapture;
using Header = std::pair<std::string, std::string>;

using TestConfigurator = Korvane::Updater::Testing::ConfiguratorWithoutStartUp;

// The real agent-core proxy; it can hand out a token the agent core never
// issued while no renewal is forced, and records the force flags asked for.
class TestBrimelProxy : public Korvane::Bax::BrimelProxy {
public:
    // Records the flag first, so requests answered with the stale token are counted too. A forced
    // call always goes to the real proxy, which lets a test play a refusal followed by a
    // successful renewal.
    std::string GetAuthorizationToken(bool force) override {
        {
            // The inner block releases the lock before the real proxy is called, so Forces never
            // waits for a token to be obtained.
            std::lock_guard lock(mutex_);
            forces_.push_back(force);
        }
        if (staleUnforced && !force) return "stale-token";
        return BrimelProxy::GetAuthorizationToken(force);
    }
    // Returns a copy made under the lock, which stays valid while other threads ask for more
    // tokens.
    std::vector<bool> Forces() {
        std::lock_guard lock(mutex_);
        return forces_;
    }
    // Atomic because the test sets it while module threads may be reading it.
    std::atomic<bool> staleUnforced{false};

private:
    std::mutex mutex_;
    std::vector<bool> forces_;
};

using Korvane::Updater::Testing::FakeBrain;

// A peer API that only counts its reloads.
class FakePeerApi : public Korvane::Bax::Module, public Korvane::Updater::InternalAPI {
public:
    void ReloadSettings() override { ++reloads; }
    // Read directly by the tests, and atomic so that a reload on another thread is counted
    // correctly.
    std::atomic<int> reloads{0};
};

// Factories for CreateFromFunc, which takes a function without parameters. The module manager
// takes over the objects they return.
inline Korvane::Bax::Module* CreateTestBrimelProxy() { return new TestBrimelProxy(); }
inline Korvane::Bax::Module* CreateFakeBrain() { return new FakeBrain(); }
inline Korvane::Bax::Module* CreateFakePeerApi() { return new FakePeerApi(); }

// Header lines other than the framing ones.
inline std::vector<Header> OwnHeaders(const RawResponse& response) {
    // The comparison is case-sensitive and keeps the order of the reply. An empty result means
    // that the route added no header itself.
    std::vector<Header> own;
    for (const auto& header : response.headers) {
        if (header.first != "Content-Length" && header.first != "Connection") own.push_back(header);
    }
    return own;
}

// Find gives a position, negative when no record has both this severity and this text.
inline bool Contains(const LogCapture& log, Severity severity, const std::string& text) {
    return log.Find(severity, text) >= 0;
}

// Brings up the agent core at once but leaves the modules to Register and Boot, so that a test can
// change settings or set hooks between the two.
class LocalApiFixture : public ::testing::Test {
protected:
    // The initialisers run in the order of the member declarations: the temporary folder must
    // exist before BRIMEL_HOME can point to it and before the agent core is given the same folder.
    LocalApiFixture()
        : home_("BRIMEL_HOME", dir_.Path()),
          issuer_("AGENT_IDP_NAME", std::nullopt),
          agentCore_(StandinOptions(dir_.Path())) {
        // Has to come before Register, which reads the HTTP port of the running agent core.
        agentCore_.Start();
    }

    // An exception leaving a destructor would end the whole test program, so a failing Destroy is
    // reported as a test failure instead. Tests that destroyed the manager themselves are skipped
    // over.
    ~LocalApiFixture() override {
        try {
            if (!manager_.IsDestroyed()) manager_.Destroy();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "Destroy: " << e.what();
        }
    }

    // Static because it is called from the initialiser list, before the fixture is fully built.
    static AgentCoreStandin::Options StandinOptions(const std::string& home) {
        AgentCoreStandin::Options options;
        options.home = home;
        return options;
    }

    // Registers the modules in the service's order and prepares the settings.
    void Register() {
        using Korvane::Bax::RegisterModule;
        using namespace Korvane::Updater;
        configurator_ = dynamic_cast<TestConfigurator*>(
            RegisterModule<>("Configurator", {typeid(Configurator)}).CreateFromFunc<&TestConfigurator::Create>());
        RegisterModule<>("CurlAdapter", {typeid(CurlAdapterInterface)})
            .CreateFromFunc<&Korvane::Bax::CreateCurlAdapter>();
        // The pointer to the derived type is kept because staleUnforced and Forces are not part of
        // the interface.
        proxy_ =
            dynamic_cast<TestBrimelProxy*>(RegisterModule<>("BrimelProxy", {typeid(Korvane::Bax::BrimelProxyInterface)})
                                               .CreateFromFunc<&CreateTestBrimelProxy>());
        brain_ = dynamic_cast<FakeBrain*>(
            RegisterModule<>("UpdaterBrain", {typeid(UpdaterBrain)}).CreateFromFunc<&CreateFakeBrain>());
        peerApi_ = dynamic_cast<FakePeerApi*>(
            RegisterModule<>("InternalAPI", {typeid(InternalAPI)}).CreateFromFunc<&CreateFakePeerApi>());
        // The module under test comes last and no pointer to it is kept: the tests reach it only
        // through HTTP, its log and its effects on the other modules.
        RegisterModule<>("LocalAPI").CreateFromFunc<&Korvane::Bax::CreateLocalAPI>();

        // The working path has to be set before InitalizePaths is called.
        configurator_->SetWorkingPath({dir_.Path() + "/work", 2});
        configurator_->InitalizePaths();
        configurator_->SetBrimelAddress("127.0.0.1:" + std::to_string(agentCore_.HttpPort()));
        // Picked anew for each test. Another program could still take the port before the server
        // binds it.
        port_ = FreeLoopbackPort();
        configurator_->SetUpdaterListen("127.0.0.1:" + std::to_string(port_));
    }

    // Initialises and starts every module; waits for the server when asked.
    void Boot(bool waitListening = true) {
        // A null configurator means that Register has not run. Tests that prepare something first
        // call it themselves, and the modules are then not registered twice.
        if (configurator_ == nullptr) Register();
        manager_.InitializeAllModules();
        manager_.StartAllModules();
        if (waitListening) {
            // A failed assertion returns from Boot only, so the test continues. Exceptions from
            // starting the modules pass through to the caller.
            ASSERT_TRUE(WaitListening(port_));
        }
    }

    // Issues a new token at each call, directly at the agent core and without the proxy, as
    // another client of the API would hold one.
    std::string Token() { return agentCore_.IssueToken("caller"); }
    std::string Bearer() { return "Authorization: Bearer " + Token(); }

    // One authorised request.
    RawResponse Call(const std::string& method, const std::string& target, const std::string& body = {}) {
        // Authorised by default; a test that wants no token or a wrong one calls Exchange itself.
        return Exchange(port_, MakeRequest(method, target, body, {Bearer()}));
    }

    // Must match the working path given in Register.
    std::string GlobalSettingsFile() const { return dir_.Path() + "/work/qsm-downloader.json"; }

    // The declaration order is also the reverse of destruction: the manager goes before the log
    // captures, the agent core and the environment, and the folder goes last, so nothing is
    // removed while modules still use it.
    AgentCoreTest::TempDir dir_;
    AgentCoreTest::ScopedEnv home_;
    AgentCoreTest::ScopedEnv issuer_;
    AgentCoreStandin::Server agentCore_;
    // Each capture is given one channel, so records of the API and of its middleware can be
    // searched apart.
    LogCapture apiLog_{"LocalAPI"};
    LogCapture middlewareLog_{"LocalMiddleware"};
    Korvane::Bax::ModuleManager manager_;
    // Owned by the manager: null until Register has run, and dangling after Destroy.
    TestConfigurator* configurator_ = nullptr;
    TestBrimelProxy* proxy_ = nullptr;
    FakeBrain* brain_ = nullptr;
    FakePeerApi* peerApi_ = nullptr;
    std::uint16_t port_ = 0;
};

}  // namespace LocalApiTest
