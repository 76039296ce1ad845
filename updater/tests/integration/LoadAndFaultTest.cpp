// A running updater (agent mode) under faults: a cache folder that fills
// up, an update server that cuts transfers.
#include "integration/E2eSupport.h"
#include "integration/UpdaterHost.h"

#include "AgentCoreStandin.h"
#include "IndexMaker.h"
#include "UpdateServer.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace Korvane::Updater::e2e {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

std::string ProductRoute(const std::string& product) {
    return "/qsm_downloader/api/1/update/" + product + "/1.0.0.0/linux/x64";
}

class LoadAndFault : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef UPDATER_MODULES_BUILT
        GTEST_SKIP() << "the updater's module list (updater_modules) is not part of the build yet, so the updater "
                        "cannot serve requests end to end";
#endif
        root_ = dir_.path() / "server";
        UpdateServerTool::Options options;
        options.root = root_.string();
        server_ = std::make_unique<UpdateServerTool::Server>(options);
        server_->Start();
    }

    // Offers the product `id` as a package of `size` bytes in the index.
    void Offer(const std::string& id, std::uint64_t size) {
        const std::string file = "packages/" + id + "-2.0.0.0.bin";
        const std::string hash =
            UpdateServerTool::WritePackageFile((root_ / file).string(), size, static_cast<std::uint32_t>(size));
        builds_.push_back({id, id, "linux", "x64", "2.0.0.0", server_->BaseUrl() + "/" + file, hash});
        UpdateServerTool::WriteFileAtomically((root_ / "index.json").string(),
                                              UpdateServerTool::MakeIndex("1.0.0.0", builds_));
    }

    HostSettings Settings() {
        HostSettings settings;
        settings.name = "agent";
        settings.indexes = {server_->BaseUrl() + "/index.json"};
        settings.listenPort = FreePort();
        settings.dhtListen = "127.0.0.1:" + std::to_string(FreePort());
        settings.agentListen = "127.0.0.1:" + std::to_string(FreePort());
        return settings;
    }

    void StartHost(HostSettings settings) {
        host_ = std::make_unique<UpdaterHost>(dir_.path(), settings);
        AgentCoreStandin::Options core;
        core.home = host_->home().string();
        agentCore_ = std::make_unique<AgentCoreStandin::Server>(core);
        agentCore_->Start();
        host_->SetAgentCorePort(agentCore_->HttpPort());
        std::filesystem::create_directories(host_->cacheFolder());
        ASSERT_TRUE(host_->StartUpdater()) << host_->Diagnostics();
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
    std::vector<UpdateServerTool::ProductBuild> builds_;
    std::unique_ptr<UpdateServerTool::Server> server_;
    std::unique_ptr<AgentCoreStandin::Server> agentCore_;
    std::unique_ptr<UpdaterHost> host_;
};

// The files in the updater's cache folder, as the updater sees it (its
// cache may be a mount of its own namespace), with their sizes.
std::map<std::string, std::uint64_t> CacheAsSeenBy(UpdaterHost& host) {
    const auto folder =
        std::filesystem::path("/proc") / std::to_string(host.updater()->pid()) / "root" / host.cacheFolder().relative_path();
    std::map<std::string, std::uint64_t> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        files[entry.path().filename().string()] = entry.is_regular_file() ? entry.file_size() : 0;
    }
    return files;
}

std::string Listing(const std::map<std::string, std::uint64_t>& files) {
    std::string text;
    for (const auto& [name, size] : files) {
        text += name + " (" + std::to_string(size) + ") ";
    }
    return text;
}

// A full cache folder (a 6 MiB tmpfs in the updater's own mount namespace)
// and a server that goes away mid-body: each download fails with an error
// code, leaves nothing in the cache and says why in the log; a package that
// fits is then served, which it would not be if the failed ones had left
// their parts behind.
TEST_F(LoadAndFault, FailedDownloadsLeaveNothingInTheCacheAndAPackageThatFitsIsThenServed) {
    if (::geteuid() != 0 || RunCommand({"unshare", "--mount", "true"}) != 0) {
        GTEST_SKIP() << "a tmpfs cache in a private mount namespace needs root and unshare(1)";
    }
    Offer("e2e-big", 8 * kMiB);
    Offer("e2e-cut", 4 * kMiB);
    Offer("e2e-small", 1 * kMiB);
    HostSettings settings = Settings();
    settings.wrapper = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                        "mount -t tmpfs -o size=6m korvane-cache \"$0\" && exec \"$@\"",
                        (dir_.path() / "agent-home/var/qsm-downloader/Cache").string()};
    StartHost(settings);
    if (HasFatalFailure()) {
        return;
    }

    auto failed = host_->PollUpdate(ProductRoute("e2e-big"), 120s, 250ms);
    ASSERT_EQ(failed.back().status, 500) << Statuses(failed) << " " << failed.back().body;
    EXPECT_EQ(nlohmann::json::parse(failed.back().body).value("error_code", 0), 4) << failed.back().body;
    EXPECT_TRUE(CacheAsSeenBy(*host_).empty()) << Listing(CacheAsSeenBy(*host_));
    EXPECT_NE(host_->updater()->Output().find("No space left on device"), std::string::npos);

    server_->SetCutBodiesAfter(2 * kMiB);
    auto cut = host_->PollUpdate(ProductRoute("e2e-cut"), 120s, 250ms);
    ASSERT_EQ(cut.back().status, 500) << Statuses(cut) << " " << cut.back().body;
    EXPECT_EQ(nlohmann::json::parse(cut.back().body).value("error_code", 0), 4) << cut.back().body;
    EXPECT_TRUE(CacheAsSeenBy(*host_).empty()) << Listing(CacheAsSeenBy(*host_));

    auto served = host_->PollUpdate(ProductRoute("e2e-small"), 120s, 250ms);
    ASSERT_EQ(served.back().status, 201) << Statuses(served) << " " << served.back().body;
    const auto cache = CacheAsSeenBy(*host_);
    EXPECT_EQ(cache, (std::map<std::string, std::uint64_t>{{"e2e-smalllinuxx642-0-0-0.bin", 1 * kMiB}})) << Listing(cache);
}

}  // namespace
}  // namespace Korvane::Updater::e2e
