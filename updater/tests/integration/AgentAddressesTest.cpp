// An UpdaterAgent and an Updater on two test hosts (network namespaces joined
// by a veth pair) that reach each other in the ways sites are built: over
// IPv6 only, with every address written as a bracketed IPv6 literal, and
// through an agent name that resolves to an IPv6 and an IPv4 address.
//
// Each host reads the index from an update server of its own on its own
// loopback, so the link between them carries only what passes between agent
// and updater: the peer API and BitTorrent.
#include "integration/E2eSupport.h"
#include "integration/UpdaterHost.h"

#include "IndexMaker.h"
#include "UpdateServer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <utility>

namespace Korvane::Updater::e2e {
namespace {

constexpr std::uint16_t kServerPort = 8080;
constexpr const char* kProductRoute = "/qsm_downloader/api/1/update/e2e-product/1.0.0.0/linux/x64";
constexpr const char* kPackagePath = "/packages/e2e-product-2.0.0.0.bin";
constexpr const char* kAgentName = "agent.korvane.test";

class AgentAddresses : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        pair_ = NetworkPair::Create(whyNot);
        if (!pair_) {
            GTEST_SKIP() << "network namespaces are not permitted here, so two updaters cannot run side by side: "
                         << whyNot;
        }
    }

    void TearDown() override {
        if (HasFailure()) {
            for (auto* host : {agent_.get(), updater_.get()}) {
                if (host) std::cerr << host->Diagnostics() << "\n";
            }
        }
        updater_.reset();
        agent_.reset();
        servers_.clear();
    }

    // The package and the index, served on 127.0.0.1 of both hosts.
    void StartServers(std::uint64_t packageSize) {
        const auto root = dir_.path() / "server";
        package_ = root / ("." + std::string(kPackagePath));
        hash_ = UpdateServerTool::WritePackageFile(package_.string(), packageSize, 42);
        const std::string base = "http://127.0.0.1:" + std::to_string(kServerPort);
        UpdateServerTool::ProductBuild build{"e2e-product", "E2E Product",       "linux", "x64",
                                             "2.0.0.0",     base + kPackagePath, hash_};
        UpdateServerTool::WriteFileAtomically((root / "index.json").string(),
                                              UpdateServerTool::MakeIndex("1.0.0.0", {build}));
        index_ = base + "/index.json";
        for (const std::string& netns : {pair_->hostA(), pair_->hostB()}) {
            const auto ready = dir_.path() / (netns + "-server-ready");
            ProcessOptions options;
            options.program = UpdateServerProgram();
            options.arguments = {"--root",       root.string(),
                                 "--host",       "127.0.0.1",
                                 "--port",       std::to_string(kServerPort),
                                 "--log",        (dir_.path() / (netns + "-requests.log")).string(),
                                 "--ready-file", ready.string()};
            options.outputFile = dir_.path() / (netns + "-server.txt");
            options.netns = netns;
            servers_.push_back(std::make_unique<Process>(options));
            ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(ready); }, 20s)) << servers_.back()->Output();
        }
    }

    // Starts the agent on host A and waits until it holds the package.
    void StartAgent(const std::string& agentListen, const std::string& dhtListen) {
        HostSettings agent;
        agent.name = "agent";
        agent.netns = pair_->hostA();
        agent.mode = "UpdaterAgent";
        agent.indexes = {index_};
        agent.agentListen = agentListen;
        agent.dhtListen = dhtListen;
        agent_ = std::make_unique<UpdaterHost>(dir_.path(), agent);
        agent_->StartAgentCore();
        ASSERT_TRUE(agent_->StartUpdater()) << agent_->Diagnostics();
        ExpectServedPackage(agent_->PollUpdate(kProductRoute, 180s).back());
    }

    // Starts an updater on host B whose only source is the agent.
    void StartUpdater(HostSettings updater) {
        updater.netns = pair_->hostB();
        updater.mode = "Updater";
        updater.indexes = {index_};
        updater_ = std::make_unique<UpdaterHost>(dir_.path(), updater);
        updater_->StartAgentCore();
        ASSERT_TRUE(updater_->StartUpdater()) << updater_->Diagnostics();
    }

    // Asks the updater for the product until it answers other than 503 and
    // checks that the answer is the package; returns how long that took.
    std::chrono::milliseconds TimeToPackage() {
        const auto start = std::chrono::steady_clock::now();
        auto replies = updater_->PollUpdate(kProductRoute, 240s, 250ms);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_EQ(replies.front().status, 503) << Statuses(replies);
        ExpectServedPackage(replies.back());
        return took;
    }

    void ExpectServedPackage(const HttpReply& reply) {
        ASSERT_EQ(reply.status, 201) << reply.body;
        auto body = nlohmann::json::parse(reply.body);
        const std::string path = body["path"];
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        EXPECT_EQ(UpdateServerTool::Sha256OfFile(path), hash_) << path;
    }

    // Requests of the package's bytes made to host B's update server.
    int PackageGetsOnB() const {
        int count = 0;
        const auto log = dir_.path() / (pair_->hostB() + "-requests.log");
        for (const auto& r : UpdateServerTool::ReadRequestLog(log.string())) {
            if (r.method == "GET" && r.target.rfind(kPackagePath, 0) == 0) ++count;
        }
        return count;
    }

    TempDir dir_;
    std::unique_ptr<NetworkPair> pair_;
    std::filesystem::path package_;
    std::string hash_;
    std::string index_;
    std::vector<std::unique_ptr<Process>> servers_;
    std::unique_ptr<UpdaterHost> agent_;
    std::unique_ptr<UpdaterHost> updater_;
};

// Every address is an IPv6 literal: the agent's peer API and BitTorrent
// listen on [::], the updater names the agent by its IPv6 address and finds
// its own agent core at [::1]. Once "[::]:18018" read as 0.0.0.0:18018, the
// agent's address as ":18018" and the agent core's as 127.0.0.1:9999.
TEST_F(AgentAddresses, UpdaterGetsThePackageFromAnAgentOverIpv6Only) {
    std::string whyNot;
    if (!pair_->AddIpv6(true, whyNot)) GTEST_SKIP() << whyNot;
    StartServers(4 * 1024 * 1024);
    if (HasFatalFailure()) return;
    StartAgent("[::]:18018", "[::]:6888");
    if (HasFatalFailure()) return;
    EXPECT_NE(agent_->updater()->Output().find("Starting internal API on '[::]:18018'"), std::string::npos);

    HostSettings updater;
    updater.name = "updater";
    updater.agents = {"[" + pair_->addressA6 + "]:18018"};
    updater.dhtListen = "[::]:6888";
    updater.agentCoreHost = "::1";
    StartUpdater(updater);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(WaitFor(
        [&] {
            return updater_->updater()->Output().find("successfully update location for brimel") != std::string::npos;
        },
        30s))
        << "the updater did not register its address with the agent core at [::1]";

    TimeToPackage();
    EXPECT_NE(updater_->updater()->Output().find("magnet:?xt=urn:btih:"), std::string::npos);
    EXPECT_EQ(PackageGetsOnB(), 0) << "the bytes came from the update server, not from the agent";
}

// The agent's name resolves to its IPv6 address first and its IPv4 address
// second (a hosts file in the updater's own mount namespace), and the agent
// listens on IPv4 only, its peer API and its BitTorrent: the peer API client
// and the dialling of the agent must each go on to the second address. Once
// only the first address was dialled:
// the updater found the agent only through the DHT, 77-79 s in place of
// 17-19 s for a name with the IPv4 address alone. Both names are tried here,
// each by a fresh updater, and the dual-stack one may cost at most 1.5 times
// the other.
TEST_F(AgentAddresses, DualStackAgentNameCostsNoMoreThanAnIpv4OnlyName) {
    if (RunCommand({"unshare", "--mount", "true"}) != 0) {
        GTEST_SKIP() << "a hosts file of the updater's own needs a private mount namespace: root and unshare(1)";
    }
    std::string whyNot;
    if (!pair_->AddIpv6(false, whyNot)) GTEST_SKIP() << whyNot;
    const auto writeHosts = [&](const std::string& file, const std::vector<std::string>& addresses) {
        std::ofstream hosts(dir_.path() / file);
        hosts << "127.0.0.1 localhost\n::1 localhost\n";
        for (const std::string& address : addresses) hosts << address << " " << kAgentName << "\n";
        return (dir_.path() / file).string();
    };
    const std::string ipv4Only = writeHosts("hosts-ipv4", {pair_->addressA});
    const std::string dualStack = writeHosts("hosts-dual", {pair_->addressA6, pair_->addressA});
    const auto withHosts = [](const std::string& file) {
        return std::vector<std::string>{"/usr/bin/unshare",
                                        "--mount",
                                        "--propagation",
                                        "private",
                                        "--",
                                        "/bin/sh",
                                        "-c",
                                        "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                                        file};
    };
    // The test shows the fault only when the IPv6 address comes first.
    std::string order;
    std::vector<std::string> lookUp = {"ip", "netns", "exec", pair_->hostB()};
    for (const std::string& word : withHosts(dualStack)) lookUp.push_back(word);
    lookUp.insert(lookUp.end(), {"getent", "ahosts", kAgentName});
    ASSERT_EQ(RunCommand(lookUp, &order), 0) << order;
    ASSERT_EQ(order.rfind(pair_->addressA6 + " ", 0), 0u) << "the resolver does not give the IPv6 address first:\n"
                                                          << order;

    StartServers(4 * 1024 * 1024);
    if (HasFatalFailure()) return;
    StartAgent("0.0.0.0:18018", "0.0.0.0:6888");
    if (HasFatalFailure()) return;

    std::map<std::string, std::chrono::milliseconds> took;
    for (const auto& [name, hosts] : {std::pair{"ipv4-only", ipv4Only}, std::pair{"dual-stack", dualStack}}) {
        HostSettings updater;
        updater.name = std::string("updater-") + name;
        updater.agents = {std::string(kAgentName) + ":18018"};
        updater.wrapper = withHosts(hosts);
        StartUpdater(updater);
        if (HasFatalFailure()) return;
        took[name] = TimeToPackage();
        if (HasFatalFailure()) return;
        std::cout << name << " agent name: the package after " << took[name].count() << " ms" << std::endl;
        updater_.reset();
    }
    EXPECT_LE(took["dual-stack"].count(), took["ipv4-only"].count() * 3 / 2);
    EXPECT_EQ(PackageGetsOnB(), 0) << "the bytes came from the update server, not from the agent";
}

// An address that cannot be read stops the start, naming the setting and the
// value: once "::1:18018" silently became 0.0.0.0:18018.
TEST_F(AgentAddresses, AnAddressThatCannotBeReadStopsTheStart) {
    HostSettings settings;
    settings.name = "refused";
    settings.netns = pair_->hostA();
    settings.agentListen = "::1:18018";
    UpdaterHost host(dir_.path(), settings);
    EXPECT_FALSE(host.StartUpdater(60s));
    EXPECT_EQ(host.updater()->Wait(30s), 1);
    EXPECT_NE(host.updater()->Output().find("the address '::1:18018' of UpdaterAgentListen cannot be read"),
              std::string::npos)
        << host.Diagnostics();
}

}  // namespace
}  // namespace Korvane::Updater::e2e
