// Two updaters on two test hosts (network namespaces joined by a veth pair),
// each with its own stand-in agent core on its own loopback: an UpdaterAgent
// that downloads from the update server, and an Updater whose only source is
// that agent. The update server listens on the agent host's link address,
// which both hosts reach.
#include "integration/E2eSupport.h"
#include "integration/UpdaterHost.h"

#include "IndexMaker.h"
#include "UpdateServer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace Korvane::Updater::e2e {
namespace {

constexpr std::uint16_t kServerPort = 8080;
constexpr const char* kProductRoute = "/qsm_downloader/api/1/update/e2e-product/1.0.0.0/linux/x64";
constexpr const char* kPackagePath = "/packages/e2e-product-2.0.0.0.bin";

class TwoHosts : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef UPDATER_MODULES_BUILT
        GTEST_SKIP() << "the updater's module list (updater_modules) is not part of the build yet, so the updater "
                        "cannot serve requests end to end";
#endif
        std::string whyNot;
        pair_ = NetworkPair::Create(whyNot);
        if (!pair_) {
            GTEST_SKIP() << "network namespaces are not permitted here, so two updaters cannot run side by side: "
                         << whyNot;
        }
    }

    // Makes the package and the index, starts the update server on A's link
    // address, then both hosts.
    void StartAll(std::uint64_t packageSize) {
        const auto root = dir_.path() / "server";
        const std::string base = "http://" + pair_->addressA + ":" + std::to_string(kServerPort);
        package_ = root / ("." + std::string(kPackagePath));
        hash_ = UpdateServerTool::WritePackageFile(package_.string(), packageSize, 42);
        UpdateServerTool::ProductBuild build{"e2e-product", "E2E Product", "linux", "x64", "2.0.0.0",
                                             base + kPackagePath, hash_};
        UpdateServerTool::WriteFileAtomically((root / "index.json").string(),
                                              UpdateServerTool::MakeIndex("1.0.0.0", {build}));
        serverLog_ = dir_.path() / "server-requests.log";
        ProcessOptions options;
        options.program = UpdateServerProgram();
        options.arguments = {"--root",       root.string(),      "--host", pair_->addressA,
                             "--port",       std::to_string(kServerPort), "--log", serverLog_.string(),
                             "--ready-file", (dir_.path() / "server-ready").string()};
        options.outputFile = dir_.path() / "server.txt";
        options.netns = pair_->hostA();
        server_ = std::make_unique<Process>(options);
        ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir_.path() / "server-ready"); }, 20s))
            << server_->Output();

        HostSettings agent;
        agent.name = "agent";
        agent.netns = pair_->hostA();
        agent.mode = "UpdaterAgent";
        agent.indexes = {base + "/index.json"};
        agent_ = std::make_unique<UpdaterHost>(dir_.path(), agent);

        HostSettings updater;
        updater.name = "updater";
        updater.netns = pair_->hostB();
        updater.mode = "Updater";
        updater.agents = {pair_->addressA + ":18018"};
        updater.indexes = {base + "/index.json"};
        updater_ = std::make_unique<UpdaterHost>(dir_.path(), updater);

        agent_->StartAgentCore();
        updater_->StartAgentCore();
        ASSERT_TRUE(agent_->StartUpdater()) << agent_->Diagnostics();
        ASSERT_TRUE(updater_->StartUpdater()) << updater_->Diagnostics();
    }

    void TearDown() override {
        if (HasFailure()) {
            for (auto* host : {agent_.get(), updater_.get()}) {
                if (host) {
                    std::cerr << host->Diagnostics() << "\n";
                }
            }
        }
        updater_.reset();
        agent_.reset();
        server_.reset();
    }

    // Requests of the package's bytes that came from `peer`.
    int PackageGetsFrom(const std::string& peer) const {
        int count = 0;
        for (const auto& r : UpdateServerTool::ReadRequestLog(serverLog_.string())) {
            if (r.peer == peer && r.method == "GET" && r.target.rfind(kPackagePath, 0) == 0) {
                ++count;
            }
        }
        return count;
    }

    // The cached file named by a 201 answer; checks it is the package.
    void ExpectServedPackage(const HttpReply& reply) {
        ASSERT_EQ(reply.status, 201) << reply.body;
        auto body = nlohmann::json::parse(reply.body);
        EXPECT_EQ(body["type"], "FULL");
        EXPECT_EQ(body["version"], "2.0.0.0");
        const std::string path = body["path"];
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        EXPECT_EQ(std::filesystem::file_size(path), std::filesystem::file_size(package_));
        EXPECT_EQ(UpdateServerTool::Sha256OfFile(path), hash_) << path;
    }

    TempDir dir_;
    std::unique_ptr<NetworkPair> pair_;
    std::filesystem::path package_;
    std::string hash_;
    std::filesystem::path serverLog_;
    std::unique_ptr<Process> server_;
    std::unique_ptr<UpdaterHost> agent_;
    std::unique_ptr<UpdaterHost> updater_;
};

TEST_F(TwoHosts, UpdaterGetsThePackageFromTheAgentOverBitTorrent) {
    StartAll(4 * 1024 * 1024);
    if (HasFatalFailure()) {
        return;
    }

    auto agentReplies = agent_->PollUpdate(kProductRoute, 180s);
    ASSERT_EQ(agentReplies.front().status, 503) << Statuses(agentReplies);
    ExpectServedPackage(agentReplies.back());
    EXPECT_EQ(PackageGetsFrom(pair_->addressA), 1);

    auto updaterReplies = updater_->PollUpdate(kProductRoute, 240s);
    ASSERT_EQ(updaterReplies.front().status, 503) << Statuses(updaterReplies);
    EXPECT_EQ(updaterReplies.front().headers["retry-after"], "10");
    ExpectServedPackage(updaterReplies.back());
    if (HasFatalFailure()) {
        return;
    }
    const std::string path = nlohmann::json::parse(updaterReplies.back().body)["path"];
    EXPECT_EQ(std::filesystem::path(path).parent_path(), updater_->cacheFolder());

    // The bytes came over BitTorrent by magnet link, never from the update server.
    EXPECT_EQ(PackageGetsFrom(pair_->addressB), 0);
    EXPECT_NE(updater_->updater()->Output().find("magnet:?xt=urn:btih:"), std::string::npos);

    // A later request is answered from the cache at once.
    ExpectServedPackage(updater_->Call("GET", kProductRoute));
}

TEST_F(TwoHosts, AgentKilledMidTransferEndsInAnErrorAndTheUpdaterKeepsServing) {
    // 24 MiB over a link held to 8 Mbit/s: about 25 seconds of transfer.
    StartAll(24 * 1024 * 1024);
    if (HasFatalFailure()) {
        return;
    }
    ExpectServedPackage(agent_->PollUpdate(kProductRoute, 180s).back());
    if (!pair_->ShapeLinkOfB("tbf rate 8mbit burst 32kbit latency 400ms")) {
        GTEST_SKIP() << "the link between the hosts cannot be slowed down here (tc tbf), so no transfer lasts long "
                        "enough to be interrupted";
    }

    ASSERT_EQ(updater_->Call("GET", kProductRoute).status, 503);
    // Wait until the transfer is under way, then kill the agent.
    ASSERT_TRUE(WaitFor([&] { return updater_->updater()->Output().find(" progress: ") != std::string::npos; }, 120s))
        << "the transfer never started";
    std::this_thread::sleep_for(2s);
    agent_->KillUpdater();

    auto replies = updater_->PollUpdate(kProductRoute, 300s, 2s);
    const HttpReply& last = replies.back();
    ASSERT_EQ(last.status, 500) << Statuses(replies) << " " << last.body;
    auto body = nlohmann::json::parse(last.body);
    EXPECT_EQ(body["error_code"], 18) << last.body;
    EXPECT_EQ(body["error"], "Could not establish connection to download server.");

    // The updater goes on serving, and never served a half file.
    EXPECT_EQ(updater_->Call("GET", "/healthcheck", {}, false).status, 200);
    auto status = updater_->Call("GET", "/qsm_downloader/api/1/status");
    EXPECT_EQ(status.status, 200) << status.body;
    for (const auto& reply : replies) {
        EXPECT_NE(reply.status, 201) << reply.body;
    }
    EXPECT_EQ(PackageGetsFrom(pair_->addressB), 0);
}

}  // namespace
}  // namespace Korvane::Updater::e2e
