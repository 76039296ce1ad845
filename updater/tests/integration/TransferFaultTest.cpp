// The real updater (agent mode, root namespace) against update servers that
// fail mid-transfer: a package transfer reset half way is tried again within
// the client's request, and SIGTERM ends the process promptly while a
// package or an index download hangs on a server that went silent.
#include "integration/E2eSupport.h"
#include "integration/UpdaterHost.h"

#include "AgentCoreStandin.h"
#include "IndexMaker.h"
#include "UpdateServer.h"
#include "support/FaultyHttpServer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>

namespace Korvane::Updater::e2e {
namespace {

using Korvane::Test::FaultyHttpServer;
using Fault = FaultyHttpServer::Fault;

constexpr const char* kProductRoute = "/qsm_downloader/api/1/update/e2e-product/1.0.0.0/linux/x64";
constexpr std::uint64_t kPackageSize = 256 * 1024;

class TransferFault : public ::testing::Test {
protected:
    // The package's bytes, served by `package` (made by the test with them);
    // the index, naming its URL, by an update server.
    std::string MakePackage() {
        const std::string file = (dir_.path() / "package.bin").string();
        hash_ = UpdateServerTool::WritePackageFile(file, kPackageSize, 7);
        return ReadFile(file);
    }

    // Starts the update server with an index that offers the package at
    // `packageUrl`, the agent core and the updater, whose index is at
    // `indexUrl` (the update server's when empty).
    void Start(const std::string& packageUrl, const std::string& indexUrl = {}) {
        root_ = dir_.path() / "server";
        server_ = std::make_unique<UpdateServerTool::Server>(UpdateServerTool::Options{root_.string()});
        server_->Start();
        const UpdateServerTool::ProductBuild build{"e2e-product", "E2E Product", "linux", "x64",
                                                   "2.0.0.0",     packageUrl,    hash_};
        UpdateServerTool::WriteFileAtomically((root_ / "index.json").string(),
                                              UpdateServerTool::MakeIndex("1.0.0.0", {build}));

        HostSettings settings;
        settings.name = "agent";
        settings.indexes = {indexUrl.empty() ? server_->BaseUrl() + "/index.json" : indexUrl};
        settings.listenPort = FreePort();
        settings.dhtListen = "127.0.0.1:" + std::to_string(FreePort());
        settings.agentListen = "127.0.0.1:" + std::to_string(FreePort());
        host_ = std::make_unique<UpdaterHost>(dir_.path(), settings);

        AgentCoreStandin::Options core;
        core.home = host_->home().string();
        agentCore_ = std::make_unique<AgentCoreStandin::Server>(core);
        agentCore_->Start();
        host_->SetAgentCorePort(agentCore_->HttpPort());
        ASSERT_TRUE(host_->StartUpdater()) << host_->Diagnostics();
    }

    // SIGTERM, then the exit status once the process ended; none when it
    // did not end within a bound far above the few seconds a stop takes
    // (a stalled transfer held it for its whole time limit: an hour).
    std::optional<int> Terminate() {
        host_->updater()->Signal(SIGTERM);
        return host_->updater()->Wait(20s);
    }

    // Regular files below the cache folder: what a transfer left there.
    std::vector<std::string> FilesInCache() {
        std::vector<std::string> files;
        if (!std::filesystem::exists(host_->cacheFolder())) return files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(host_->cacheFolder())) {
            if (entry.is_regular_file()) files.push_back(entry.path().string());
        }
        return files;
    }

    void TearDown() override {
        if (HasFailure() && host_) {
            std::cerr << host_->Diagnostics() << "\n";
        }
        host_.reset();
        agentCore_.reset();
        server_.reset();
    }

    TempDir dir_;
    std::filesystem::path root_;
    std::string hash_;
    std::unique_ptr<UpdateServerTool::Server> server_;
    std::unique_ptr<AgentCoreStandin::Server> agentCore_;
    std::unique_ptr<UpdaterHost> host_;
};

// The first transfer of the package is reset half way, the second one gets
// it whole: the client's polling ends in 201 (before, in 500 with the
// unexpected error 4), with no new update request needed.
TEST_F(TransferFault, APackageTransferResetHalfWayIsTriedAgain) {
    FaultyHttpServer package(MakePackage(),
                             [](int connection) { return connection == 0 ? Fault::Reset : Fault::Whole; });
    Start(package.Url("/e2e-product-2.0.0.0.bin"));
    if (HasFatalFailure()) return;
    const auto replies = host_->PollUpdate(kProductRoute, 120s, 250ms);
    ASSERT_EQ(replies.back().status, 201) << Statuses(replies) << " " << replies.back().body;
    const std::string path = nlohmann::json::parse(replies.back().body)["path"];
    EXPECT_EQ(UpdateServerTool::Sha256OfFile(path), hash_);
    EXPECT_EQ(package.Transfers(), 2);
    EXPECT_EQ(host_->StopUpdater(), 0);
}

// SIGTERM while the package download hangs on a silent server: the process
// ends with 0, and nothing of the transfer stays in the cache.
TEST_F(TransferFault, SigtermEndsAStalledPackageDownload) {
    auto package = std::make_unique<FaultyHttpServer>(MakePackage(), [](int) { return Fault::Stall; });
    Start(package->Url("/e2e-product-2.0.0.0.bin"));
    if (HasFatalFailure()) return;
    std::vector<HttpReply> replies;
    ASSERT_TRUE(WaitFor(
        [&] {
            replies.push_back(host_->Call("GET", kProductRoute));
            return package->Stalled() > 0;
        },
        120s, 250ms))
        << "the download never started: " << Statuses(replies);
    const std::optional<int> status = Terminate();
    package.reset();  // a process that did not stop has its transfer ended here
    ASSERT_TRUE(status.has_value()) << "the updater did not stop";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(FilesInCache(), std::vector<std::string>{});
}

// SIGTERM while the index download hangs on a silent server.
TEST_F(TransferFault, SigtermEndsAStalledIndexDownload) {
    auto index = std::make_unique<FaultyHttpServer>(std::string(64 * 1024, '{'), [](int) { return Fault::Stall; });
    MakePackage();
    Start("http://127.0.0.1:1/unused.bin", index->Url("/index.json"));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return index->Stalled() > 0; }, 60s)) << "the index was never asked for";
    const std::optional<int> status = Terminate();
    index.reset();
    ASSERT_TRUE(status.has_value()) << "the updater did not stop";
    EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace Korvane::Updater::e2e
