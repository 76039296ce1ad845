// A running updater (agent mode) under faults and load: a cache folder that
// fills up, an update server that cuts transfers, floods of idle connections
// and of large request bodies.
#include "integration/E2eSupport.h"
#include "integration/UpdaterHost.h"

#include "AgentCoreStandin.h"
#include "IndexMaker.h"
#include "UpdateServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

namespace Korvane::Updater::e2e {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

std::string ProductRoute(const std::string& product) {
    return "/qsm_downloader/api/1/update/" + product + "/1.0.0.0/linux/x64";
}

class LoadAndFault : public ::testing::Test {
protected:
    void SetUp() override {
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
        WaitForTheIndex();
    }

    // Until the first refresh of the index after a start has ended, update
    // requests are answered 404 (indexes pending); a synchronous refresh of
    // every index returns once it has.
    void WaitForTheIndex() {
        const auto refresh = host_->Call("POST", "/qsm_downloader/api/1/update_indexes");
        ASSERT_EQ(refresh.status, 200) << refresh.body << host_->Diagnostics();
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
    const auto folder = std::filesystem::path("/proc") / std::to_string(host.updater()->pid()) / "root" /
                        host.cacheFolder().relative_path();
    // Every file below the cache, by its path below it; the updater's own
    // folder of partial downloads counts only for what it holds.
    std::map<std::string, std::uint64_t> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().lexically_relative(folder).string();
        if (name == "partial" && entry.is_directory()) continue;
        files[name] = entry.is_regular_file() ? entry.file_size() : 0;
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

// The updater raises its soft limit of open descriptors to the hard one.
TEST_F(LoadAndFault, OpenFilesLimitIsRaisedToTheHardLimit) {
    if (RunCommand({"prlimit", "--nofile=1024:4096", "true"}) != 0) {
        GTEST_SKIP() << "descriptor limits cannot be set here (prlimit(1))";
    }
    Offer("e2e-small", 1024);
    HostSettings settings = Settings();
    settings.wrapper = {"/usr/bin/prlimit", "--nofile=1024:4096", "--"};
    StartHost(settings);
    if (HasFatalFailure()) {
        return;
    }
    std::string output;
    ASSERT_EQ(RunCommand({"prlimit", "--nofile", "--noheadings", "--output=SOFT,HARD", "--pid",
                          std::to_string(host_->updater()->pid())},
                         &output),
              0)
        << output;
    std::istringstream words(output);
    std::string soft, hard;
    words >> soft >> hard;
    EXPECT_EQ(soft, "4096");
    EXPECT_EQ(hard, "4096");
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
    settings.wrapper = {"/usr/bin/unshare",
                        "--mount",
                        "--propagation",
                        "private",
                        "--",
                        "/bin/sh",
                        "-c",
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
    // A body cut short is tried again, as a time-out is; cut every time, it
    // ends as one (19) once the attempts run out.
    auto cut = host_->PollUpdate(ProductRoute("e2e-cut"), 120s, 250ms);
    ASSERT_EQ(cut.back().status, 500) << Statuses(cut) << " " << cut.back().body;
    EXPECT_EQ(nlohmann::json::parse(cut.back().body).value("error_code", 0), 19) << cut.back().body;
    EXPECT_EQ(server_->Count("GET", "/packages/e2e-cut-2.0.0.0.bin"), 5);
    EXPECT_TRUE(CacheAsSeenBy(*host_).empty()) << Listing(CacheAsSeenBy(*host_));

    auto served = host_->PollUpdate(ProductRoute("e2e-small"), 120s, 250ms);
    ASSERT_EQ(served.back().status, 201) << Statuses(served) << " " << served.back().body;
    const auto cache = CacheAsSeenBy(*host_);
    EXPECT_EQ(cache, (std::map<std::string, std::uint64_t>{{"e2e-smalllinuxx642-0-0-0.bin", 1 * kMiB}}))
        << Listing(cache);
}

// Connections a test opens and holds, each made non-blocking; all closed on
// destruction.
class ConnectionFlood {
public:
    ConnectionFlood() = default;
    ~ConnectionFlood() { CloseAll(); }
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;

    // Opens `count` connections to host:port from inside `netns`, without
    // waiting for them to be accepted; returns how many could be started.
    int Open(const std::string& netns, const std::string& host, std::uint16_t port, int count) {
        int opened = 0;
        RunInNamespace(netns, [&] {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
            for (int i = 0; i < count; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                if (fd < 0) {
                    break;
                }
                if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
                    ::close(fd);
                    continue;
                }
                fds_.push_back({fd, {}, 0});
                ++opened;
            }
        });
        return opened;
    }

    // Gives every open connection `bytes` to send, then sends for up to
    // `limit` what the connections take; a connection the peer closed drops
    // out. Calls `eachRound` between rounds of sending (to watch the peer
    // while it receives). Returns the number of connections that sent
    // everything.
    int Send(
        const std::string& bytes, std::chrono::milliseconds limit, const std::function<void()>& eachRound = [] {}) {
        for (auto& c : fds_) {
            c.pending = bytes;
            c.sent = 0;
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            eachRound();
            std::vector<pollfd> polls;
            for (const auto& c : fds_) {
                if (c.fd >= 0 && c.sent < c.pending.size()) {
                    polls.push_back({c.fd, POLLOUT, 0});
                }
            }
            if (polls.empty() || ::poll(polls.data(), polls.size(), 200) < 0) {
                break;
            }
            std::size_t next = 0;
            for (auto& c : fds_) {
                if (c.fd < 0 || c.sent >= c.pending.size()) {
                    continue;
                }
                const pollfd& p = polls[next++];
                if ((p.revents & (POLLERR | POLLHUP)) != 0) {
                    ::close(c.fd);
                    c.fd = -1;
                } else if ((p.revents & POLLOUT) != 0) {
                    const ssize_t n =
                        ::send(c.fd, c.pending.data() + c.sent,
                               std::min<std::size_t>(c.pending.size() - c.sent, 256 * 1024), MSG_NOSIGNAL);
                    if (n > 0) {
                        c.sent += static_cast<std::size_t>(n);
                    } else if (n < 0 && errno != EAGAIN) {
                        ::close(c.fd);
                        c.fd = -1;
                    }
                }
            }
        }
        int complete = 0;
        for (const auto& c : fds_) {
            complete += c.fd >= 0 && c.sent == c.pending.size() ? 1 : 0;
        }
        return complete;
    }

    void CloseAll() {
        for (auto& c : fds_) {
            if (c.fd >= 0) {
                ::close(c.fd);
            }
        }
        fds_.clear();
    }

private:
    struct Held {
        int fd;
        std::string pending;
        std::size_t sent;
    };
    std::vector<Held> fds_;
};

// Resident memory of a process in KiB; 0 when it cannot be read.
std::uint64_t ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoull(line.substr(6));
        }
    }
    return 0;
}

int CountOf(const std::string& text, const std::string& what) {
    int count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// Raises this process's own descriptor limit so that it can hold the
// floods; false when it cannot reach `wanted`.
bool AllowDescriptors(rlim_t wanted) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur >= wanted) {
        return true;
    }
    limit.rlim_cur = wanted;
    limit.rlim_max = std::max(limit.rlim_max, wanted);
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// One agent-mode updater in a network namespace of its own with its own
// update server and agent core there, started under a descriptor limit of
// 1,024 (soft and hard); floods come from a second namespace for the peer
// port (anyone on the network) and from the updater's own for the local one.
class Flood : public LoadAndFault {
protected:
    static constexpr std::uint16_t kServerPort = 18080;
    static constexpr std::uint16_t kPeerPort = 18018;

    void SetUp() override {
        LoadAndFault::SetUp();
        if (IsSkipped()) {
            return;
        }
        std::string whyNot;
        pair_ = NetworkPair::Create(whyNot);
        if (!pair_) {
            GTEST_SKIP() << "a flood runs only in network namespaces, which are not permitted here: " << whyNot;
        }
        if (RunCommand({"prlimit", "--nofile=1024:1024", "true"}) != 0 || !AllowDescriptors(16384)) {
            GTEST_SKIP() << "descriptor limits cannot be set here (prlimit(1), RLIMIT_NOFILE)";
        }
        const auto root = dir_.path() / "flood-server";
        const std::string base = "http://" + pair_->addressA + ":" + std::to_string(kServerPort);
        hash_ = UpdateServerTool::WritePackageFile((root / "packages/e2e-product.bin").string(), kPackageSize, 3);
        UpdateServerTool::WriteFileAtomically(
            (root / "index.json").string(),
            UpdateServerTool::MakeIndex("1.0.0.0", {{"e2e-product", "E2E Product", "linux", "x64", "2.0.0.0",
                                                     base + "/packages/e2e-product.bin", hash_}}));
        ProcessOptions options;
        options.program = UpdateServerProgram();
        options.arguments = {"--root",       root.string(),
                             "--host",       pair_->addressA,
                             "--port",       std::to_string(kServerPort),
                             "--ready-file", (dir_.path() / "server-ready").string()};
        options.outputFile = dir_.path() / "server.txt";
        options.netns = pair_->hostA();
        floodServer_ = std::make_unique<Process>(options);
        ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir_.path() / "server-ready"); }, 20s))
            << floodServer_->Output();

        HostSettings settings;
        settings.name = "agent";
        settings.netns = pair_->hostA();
        settings.indexes = {base + "/index.json"};
        settings.agentListen = "0.0.0.0:" + std::to_string(kPeerPort);
        settings.wrapper = {"/usr/bin/prlimit", "--nofile=1024:1024", "--"};
        host_ = std::make_unique<UpdaterHost>(dir_.path(), settings);
        host_->StartAgentCore();
        ASSERT_TRUE(host_->StartUpdater()) << host_->Diagnostics();
        WaitForTheIndex();
    }

    void TearDown() override {
        LoadAndFault::TearDown();
        floodServer_.reset();
        pair_.reset();
    }

    bool Healthy() { return host_->Call("GET", "/healthcheck", {}, false, 5s).status == 200; }

    // /healthcheck, an authorised request and the download of the package
    // all succeed (a request may have to wait for a free place).
    void ExpectServiceWorks(const std::string& when) {
        EXPECT_TRUE(WaitFor([&] { return Healthy(); }, 30s, 250ms)) << when;
        EXPECT_TRUE(WaitFor(
            [&] { return host_->Call("GET", "/qsm_downloader/api/1/status", {}, true, 5s).status == 200; }, 30s, 250ms))
            << when;
        auto replies = host_->PollUpdate(ProductRoute("e2e-product"), 120s, 250ms);
        ASSERT_EQ(replies.back().status, 201) << when << ": " << Statuses(replies);
        const std::string path = nlohmann::json::parse(replies.back().body)["path"];
        EXPECT_EQ(UpdateServerTool::Sha256OfFile(path), hash_) << when;
    }

    std::string PeerAddress() const { return pair_->addressA; }

    static constexpr std::uint64_t kPackageSize = 2 * kMiB;
    std::unique_ptr<NetworkPair> pair_;
    std::unique_ptr<Process> floodServer_;
    std::string hash_;
};

// 5,000 idle connections to each port under a limit of 1,024 descriptors:
// the listeners' caps close what is over them, the descriptors left serve
// the health check, authorised requests, the download and its database,
// and the log does not fill with accept failures.
TEST_F(Flood, IdleConnectionsToBothPortsLeaveTheServiceWorking) {
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    ConnectionFlood local, peer;
    EXPECT_GT(local.Open(pair_->hostA(), "127.0.0.1", host_->settings().listenPort, 5000), 4000);
    EXPECT_GT(peer.Open(pair_->hostB(), PeerAddress(), kPeerPort, 5000), 4000);
    ExpectServiceWorks("with 5,000 idle connections to each port");
    EXPECT_LE(CountOf(host_->updater()->Output(), "accept failed"), 5);
    local.CloseAll();
    peer.CloseAll();
    EXPECT_TRUE(WaitFor([&] { return Healthy(); }, 30s));
}

// 1,000 connections to each port that send all but the last byte of a 1 MiB
// body: without a token the local port never reads the body, with one the
// bodies held at once are bounded, and the peer port refuses such a body on
// its head. Resident memory stays bounded and falls back once they close.
TEST_F(Flood, HeldMegabyteBodiesKeepMemoryBounded) {
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    const pid_t pid = host_->updater()->pid();
    ExpectServiceWorks("before the flood");
    const std::uint64_t before = ResidentKiB(pid);
    const std::string body(kMiB - 1, 'x');
    auto head = [](const std::string& request, const std::string& extra) {
        return request + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + extra +
               "Content-Length: " + std::to_string(kMiB) + "\r\n\r\n";
    };
    std::uint64_t peak = 0;
    for (const bool authorised : {false, true}) {
        ConnectionFlood local, peer;
        EXPECT_GT(local.Open(pair_->hostA(), "127.0.0.1", host_->settings().listenPort, 1000), 900);
        EXPECT_GT(peer.Open(pair_->hostB(), PeerAddress(), kPeerPort, 1000), 900);
        const std::string bearer = authorised ? "Authorization: Bearer " + host_->Token() + "\r\n" : "";
        // Memory is watched while the bodies arrive, not only once they have.
        auto watch = [&] { peak = std::max(peak, ResidentKiB(pid)); };
        const int localSent = local.Send(head("PUT /qsm_downloader/api/1/settings_pack", bearer) + body, 20s, watch);
        const int peerSent = peer.Send(head("POST /api/1/package", "") + body, 20s, watch);
        watch();
        std::cout << (authorised ? "authorised" : "without a token") << ": " << localSent << " local and " << peerSent
                  << " peer connections sent all but the last byte; peak so far " << peak / 1024 << " MiB" << std::endl;
        // While the flood holds its connections; on a loaded machine the
        // listener may need a moment to reach the health check's connection.
        EXPECT_TRUE(WaitFor([&] { return Healthy(); }, 30s, 250ms)) << (authorised ? "authorised" : "without a token");
    }
    const std::uint64_t after = ResidentKiB(pid);
    std::cout << "resident memory: " << before / 1024 << " MiB before, " << peak / 1024 << " MiB at the peak, "
              << after / 1024 << " MiB after" << std::endl;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    std::cout << "a sanitizer build holds freed memory on purpose: the bounds are not checked" << std::endl;
#else
    // Bodies held at once are bounded by 64 MiB per listener.
    EXPECT_LT(peak, before + 160 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
    EXPECT_TRUE(WaitFor([&] { return ResidentKiB(pid) < before + 32 * 1024; }, 30s))
        << "after " << ResidentKiB(pid) << " KiB, before " << before << " KiB";
#endif
    ExpectServiceWorks("after the flood");
}

}  // namespace
}  // namespace Korvane::Updater::e2e
