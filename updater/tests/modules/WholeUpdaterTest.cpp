// The whole updater in one process: every module of the list, the service
// body, a stand-in agent core and a loopback update server. No fixed port is
// used: every listener of the updater is moved to a free loopback port.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "AgentCoreStandin.h"
#include "IndexMaker.h"
#include "UpdateServer.h"
#include "agentcore/TestSupport.h"
#include "modules/Configurator/Configurator.h"
#include "modules/Modules.h"
#include "service/UpdaterService.h"
#include "support/LoopbackListener.h"
#include "support/RawHttpClient.h"
#include "support/WaitFor.h"

namespace Korvane::Updater {
namespace {

using namespace std::chrono_literals;
using Korvane::Test::MakeRequest;
using Korvane::Test::RawHttpClient;
using Korvane::Test::RawResponse;

// Binding to port 0 lets the kernel pick an unused port, which getsockname then reads back. The
// socket is closed before returning so that the updater can bind the port itself.
std::uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// An empty result stands for a refused connection as well as a failed send, so tests can use it to
// check that the updater is not listening. The Authorization header is sent only when a token is
// given.
std::optional<RawResponse> Request(std::uint16_t port, const std::string& method, const std::string& target,
                                   const std::string& token = {}) {
    try {
        RawHttpClient client(port);
        std::vector<std::string> headers;
        if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
        if (!client.Send(MakeRequest(method, target, "", headers))) return std::nullopt;
        return client.Read(60s);
    } catch (const std::runtime_error&) {
        return std::nullopt;  // nothing listens
    }
}

// Member order matters here. The environment override takes its path from dir_, so dir_ comes
// first, and body_ comes after service_ because the body runs on that object.
class WholeUpdaterTest : public ::testing::Test {
protected:
    WholeUpdaterTest()
        : home_("BRIMEL_HOME", dir_.Path() + "/home"), issuer_("AGENT_IDP_NAME", std::nullopt), service_(&RegModules) {}

    void SetUp() override {
        if (!Korvane::Test::LoopbackIsUp()) {
            GTEST_SKIP() << "the loopback interface is down: nothing connects to 127.0.0.1";
        }
    }

    // Also covers a test that ended early with the body still running. The stop has to come before
    // the wait, or the wait might not end. After Stop() has taken the result the future is no
    // longer valid and must not be waited on.
    ~WholeUpdaterTest() override {
        service_.stop();
        if (body_.valid()) body_.wait();
    }

    AgentCoreStandin::Options AgentCoreOptions(bool serveHttp) const {
        AgentCoreStandin::Options options;
        options.home = dir_.Path() + "/home";
        options.serveHttp = serveHttp;
        return options;
    }

    // Settings as main would read them, with every listener on loopback.
    void Configure(std::uint16_t agentCoreHttpPort, const std::string& indexUrl) {
        // Must run before RunBody. GetConfigurator creates the module ahead of the list, and
        // RegModules keeps an existing one, so the settings made here are those the body runs
        // with.
        Configurator* configuration = service_.GetConfigurator();
        configuration->SetWorkingPath({dir_.Path() + "/work", 2});
        configuration->SetConfigPath({dir_.Path() + "/config", 2});
        configuration->Init(nullptr);
        configuration->SetUpdaterMode(Types::UpdaterMode::UpdaterAgent);
        configuration->SetUpdateIndexes({indexUrl});
        configuration->SetBrimelAddress("127.0.0.1:" + std::to_string(agentCoreHttpPort));
        // This port is kept in a member because the tests connect to it; the other two are not
        // needed again.
        configuration->SetUpdaterListen("127.0.0.1:" + std::to_string(listenPort_));
        configuration->SetUpdaterAgentListen("127.0.0.1:" + std::to_string(FreePort()));
        configuration->SetDhtListen("127.0.0.1:" + std::to_string(FreePort()));
    }

    void RunBody() {
        // The explicit launch policy forces a real thread. A deferred call would not start until
        // someone waited for its result, and wait_for would report neither ready nor timeout.
        body_ = std::async(std::launch::async, [this] { return service_(); });
    }

    // True once the health check answers 200; false when it does not within
    // `limit` or the service ended first.
    bool WaitHealthy(std::chrono::seconds limit) {
        bool healthy = false;
        Korvane::Test::WaitFor(
            [&] {
                // The wait also ends when the body has returned, so a failed start does not use up
                // the whole limit. The separate flag tells the two endings apart.
                const auto reply = Request(listenPort_, "GET", "/healthcheck");
                healthy = reply && reply->status == 200;
                return healthy || body_.wait_for(0s) == std::future_status::ready;
            },
            limit, 100ms);
        return healthy;
    }

    // The exit status of the body after a stop; none when it did not end.
    std::optional<int> Stop() {
        // An empty optional is unequal to any number, so comparing the result with 0 fails for a
        // hang as well as for a bad status.
        service_.stop();
        if (body_.wait_for(30s) != std::future_status::ready) return std::nullopt;
        return body_.get();
    }

    AgentCoreTest::TempDir dir_;
    AgentCoreTest::ScopedEnv home_;
    AgentCoreTest::ScopedEnv issuer_;
    std::uint16_t listenPort_ = FreePort();
    UpdaterService service_;
    std::future<int> body_;
};

// Follows one package from the update server to the updater's disk: the first request is answered
// 503 while the download runs, and later ones are repeated until 201 names the local file.
TEST_F(WholeUpdaterTest, ServesAProductFromTheUpdateServerAndStopsCleanly) {
    AgentCoreStandin::Server agentCore(AgentCoreOptions(true));
    agentCore.Start();
    UpdateServerTool::Server updateServer({dir_.Path() + "/www"});
    updateServer.Start();
    // The size given here comes back as file_size in the 503 reply, and the hash is compared with
    // the delivered file at the end.
    const std::string hash = UpdateServerTool::WritePackageFile(dir_.Path() + "/www/packages/product.zip", 300000, 5);
    UpdateServerTool::ProductBuild build{
        "7e3b9c1a-0000-4000-8000-00000000c0de",           "Product", "mac", "x64", "2.0.0.0",
        updateServer.BaseUrl() + "/packages/product.zip", hash};
    // The index is in place before the body starts, so even the first refresh finds the build.
    UpdateServerTool::WriteFileAtomically(dir_.Path() + "/www/index.json",
                                          UpdateServerTool::MakeIndex("1.0.0.0", {build}));

    Configure(agentCore.HttpPort(), updateServer.BaseUrl() + "/index.json");
    RunBody();
    ASSERT_TRUE(WaitHealthy(120s));
    // The updater has registered its own address with the agent core by the time it reports
    // healthy.
    EXPECT_EQ(agentCore.UnitLocations().at("qsm-downloader"), "http://127.0.0.1:" + std::to_string(listenPort_));

    const std::string token = agentCore.IssueToken("client");
    // Have the index in before asking: the first refresh may still run.
    const auto refreshed = Request(listenPort_, "POST", "/qsm_downloader/api/1/update_indexes", token);
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->status, 200);
    EXPECT_GE(updateServer.Count("GET", "/index.json"), 1);

    const std::string target = "/qsm_downloader/api/1/update/" + build.id + "/1.0.0.0/mac/x64";
    auto reply = Request(listenPort_, "GET", target, token);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 503) << reply->body;
    EXPECT_EQ(reply->Header("Retry-After"), "10");
    EXPECT_EQ(reply->body, R"({"file_size":300000})");

    Korvane::Test::WaitFor(
        [&] {
            // Each round judges the previous reply before asking again, so the last reply stays in
            // the variable for the checks below. If the time runs out it is still a 503 and the
            // status assertion fails with its body.
            if (!reply || reply->status != 503) return true;
            reply = Request(listenPort_, "GET", target, token);
            return false;
        },
        120s, 500ms);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 201) << reply->body;
    EXPECT_EQ(reply->Header("Content-Type"), "application/json");
    const auto body = nlohmann::json::parse(reply->body);
    EXPECT_EQ(body.at("type"), "FULL");
    EXPECT_EQ(body.at("version"), "2.0.0.0");
    EXPECT_EQ(UpdateServerTool::Sha256OfFile(body.at("path").get<std::string>()), hash);

    // 0: every module finished and finalised with no handle left behind.
    EXPECT_EQ(Stop(), 0);
    EXPECT_FALSE(Request(listenPort_, "GET", "/healthcheck"));
}

TEST_F(WholeUpdaterTest, AddressRegistrationUnreachableFailsTheStart) {
    AgentCoreStandin::Server agentCore(AgentCoreOptions(false));  // socket service only
    agentCore.Start();
    Configure(FreePort(), "http://127.0.0.1:1/index.json");
    RunBody();
    // Checked before get(), which would block without limit if the body were still running.
    ASSERT_EQ(body_.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(body_.get(), 1);
    EXPECT_FALSE(Request(listenPort_, "GET", "/healthcheck"));
    EXPECT_GE(agentCore.Count("POST", "/idp/token"), 1);  // the socket service was used
}

// No agent core is started at all. Unlike the failed registration above, this must not end the
// body: it is still running after three seconds, with no listener open yet. Only the fact that it
// ends after the stop is checked, not its status.
TEST_F(WholeUpdaterTest, StartWaitsForTheAgentCoreUntilStopped) {
    Configure(FreePort(), "http://127.0.0.1:1/index.json");
    RunBody();
    EXPECT_EQ(body_.wait_for(3s), std::future_status::timeout);
    EXPECT_FALSE(Request(listenPort_, "GET", "/healthcheck"));
    EXPECT_TRUE(Stop().has_value());  // the wait ends with the stop
    EXPECT_FALSE(Request(listenPort_, "GET", "/healthcheck"));
}

}  // namespace
}  // namespace Korvane::Updater
