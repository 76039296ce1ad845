// What keeps the real updater from running when it cannot do its work: a
// listen port another program holds, a second updater on the same working
// folder (also from another network namespace), a settings file cut short;
// and what must not stop it: another program on the guard port. Settings
// written through the API are never seen half written.
#include "integration/E2eSupport.h"
#include "integration/UpdaterHost.h"

#include "support/LoopbackListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <thread>

namespace Korvane::Updater::e2e {
namespace {

constexpr std::uint16_t kGuardPort = 13165;

// A listening socket of "another program" on 127.0.0.1.
class ForeignListener {
public:
    // On a port the system picks.
    ForeignListener() { fd_ = Korvane::Test::ListenOnLoopback(port_); }
    // On `port`; bound() is false when it is taken.
    explicit ForeignListener(std::uint16_t port) : port_(port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 &&
            (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd_, 4) != 0)) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~ForeignListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;
    bool bound() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// One network namespace of the test's own (loopback down), removed on
// destruction.
class OwnNamespace {
public:
    static std::unique_ptr<OwnNamespace> Create(std::string& whyNot) {
        static std::atomic<int> counter{0};
        const std::string name = "kvg" + std::to_string(::getpid()) + "n" + std::to_string(counter++);
        std::string output;
        if (::geteuid() != 0 || RunCommand({"ip", "netns", "add", name}, &output) != 0) {
            whyNot = "cannot create a network namespace (needs root and iproute2): " + output;
            return nullptr;
        }
        return std::unique_ptr<OwnNamespace>(new OwnNamespace(name));
    }
    ~OwnNamespace() { RunCommand({"ip", "netns", "del", name_}); }
    const std::string& name() const { return name_; }

private:
    explicit OwnNamespace(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

class StartGuards : public ::testing::Test {
protected:
    // Every port free, so that nothing here meets a fixed port in use.
    HostSettings Settings() {
        HostSettings settings;
        settings.listenPort = FreePort();
        settings.agentCorePort = FreePort();
        settings.dhtListen = "127.0.0.1:" + std::to_string(FreePort());
        settings.agentListen = "127.0.0.1:" + std::to_string(FreePort());
        return settings;
    }

    // An updater on `host`'s folders started by hand: it must not need to get
    // far enough to be healthy.
    std::unique_ptr<Process> StartBeside(const UpdaterHost& host, const std::string& netns, const std::string& name) {
        ProcessOptions options;
        options.program = UpdaterProgram();
        options.arguments = {"-e"};
        options.environment = {{"BRIMEL_HOME", host.home().string()},
                               {"AGENT_LOCATION", "127.0.0.1:" + std::to_string(host.settings().agentCorePort)}};
        options.workingFolder = host.home();
        options.outputFile = dir_.path() / (name + ".txt");
        options.netns = netns;
        return std::make_unique<Process>(options);
    }

    TempDir dir_;
};

// The updater must not register with the agent core, nor run on, an address
// where another program answers: clients would be sent there with their
// tokens.
TEST_F(StartGuards, AListenPortHeldByAnotherProgramFailsTheStartNamingThePort) {
    struct Case {
        const char* what;
        void (*use)(HostSettings&, std::uint16_t);
    };
    const Case cases[] = {
        {"REST port", [](HostSettings& s, std::uint16_t port) { s.listenPort = port; }},
        {"peer port", [](HostSettings& s, std::uint16_t port) { s.agentListen = "127.0.0.1:" + std::to_string(port); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ForeignListener holder;
        HostSettings settings = Settings();
        settings.name = std::string(c.what).substr(0, 4);
        c.use(settings, holder.port());
        UpdaterHost host(dir_.path(), settings);
        host.StartAgentCore();
        ASSERT_FALSE(host.StartUpdater(60s)) << host.Diagnostics();
        EXPECT_EQ(host.updater()->Wait(30s), 1) << host.Diagnostics();
        EXPECT_NE(host.updater()->Output().find("cannot listen on 127.0.0.1:" + std::to_string(holder.port())),
                  std::string::npos)
            << host.Diagnostics();
    }
}

TEST_F(StartGuards, ABitTorrentPortHeldByAnotherProgramIsLoggedAsAnError) {
    ForeignListener holder;
    HostSettings settings = Settings();
    settings.dhtListen = "127.0.0.1:" + std::to_string(holder.port());
    UpdaterHost host(dir_.path(), settings);
    host.StartAgentCore();
    ASSERT_TRUE(host.StartUpdater()) << host.Diagnostics();
    const std::string line = "cannot listen for BitTorrent peers on port " + std::to_string(holder.port());
    EXPECT_TRUE(WaitFor([&] { return host.updater()->Output().find(line) != std::string::npos; }, 60s))
        << host.Diagnostics();
    EXPECT_EQ(host.StopUpdater(), 0) << host.Diagnostics();
}

TEST_F(StartGuards, AnotherProgramOnTheGuardPortDoesNotStopTheStart) {
    ForeignListener holder(kGuardPort);
    if (!holder.bound()) {
        GTEST_SKIP() << "127.0.0.1:" << kGuardPort << " is held by a program outside the test";
    }
    UpdaterHost host(dir_.path(), Settings());
    host.StartAgentCore();
    ASSERT_TRUE(host.StartUpdater()) << host.Diagnostics();
    EXPECT_NE(host.updater()->Output().find("127.0.0.1:13165 is held by another program"), std::string::npos)
        << host.Diagnostics();
    EXPECT_EQ(host.StopUpdater(), 0) << host.Diagnostics();
}

// The second updater is refused before it touches the shared index.db; the
// first one goes on serving.
void ExpectRefusedBeside(UpdaterHost& first, Process& second) {
    EXPECT_EQ(second.Wait(60s), 1) << second.Output();
    // Before the settings are read, the default log traces to the console.
    EXPECT_NE(second.Output().find("application process is already running\n"), std::string::npos) << second.Output();
    EXPECT_EQ(second.Output().find("LoadConfigsImpl"), std::string::npos) << second.Output();
    EXPECT_TRUE(first.updater()->Running()) << first.Diagnostics();
    EXPECT_EQ(first.Call("GET", "/healthcheck", {}, false).status, 200) << first.Diagnostics();
}

TEST_F(StartGuards, ASecondUpdaterOnTheSameWorkingFolderIsRefused) {
    UpdaterHost host(dir_.path(), Settings());
    host.StartAgentCore();
    ASSERT_TRUE(host.StartUpdater()) << host.Diagnostics();
    auto second = StartBeside(host, "", "second");
    ExpectRefusedBeside(host, *second);
    EXPECT_EQ(host.StopUpdater(), 0) << host.Diagnostics();
}

// In another network namespace the guard port is another port: only the
// working folder's lock tells that the folder is in use.
TEST_F(StartGuards, ASecondUpdaterFromAnotherNetworkNamespaceIsRefused) {
    std::string whyNot;
    auto netns = OwnNamespace::Create(whyNot);
    if (!netns) {
        GTEST_SKIP() << whyNot;
    }
    UpdaterHost host(dir_.path(), Settings());
    host.StartAgentCore();
    ASSERT_TRUE(host.StartUpdater()) << host.Diagnostics();
    auto second = StartBeside(host, netns->name(), "second-elsewhere");
    ExpectRefusedBeside(host, *second);
    second.reset();
    EXPECT_EQ(host.StopUpdater(), 0) << host.Diagnostics();
}

TEST_F(StartGuards, ACutSettingsFileStopsTheStartNamingTheFile) {
    UpdaterHost host(dir_.path(), Settings());
    const auto file = host.home() / "etc" / "qsm-downloader.yaml";
    std::string text = ReadFile(file);
    // Cut inside the quoted listen address.
    text.resize(text.find("UpdaterListen: \"") + 20);
    {
        std::ofstream out(file, std::ios::trunc);
        out << text;
    }
    host.StartAgentCore();
    ASSERT_FALSE(host.StartUpdater(60s)) << host.Diagnostics();
    EXPECT_EQ(host.updater()->Wait(30s), 1) << host.Diagnostics();
    const std::string output = host.updater()->Output();
    EXPECT_NE(output.find("[E] User config " + file.string() + " is malformed: yaml-cpp: error at line"),
              std::string::npos)
        << output;
}

// Readers of the settings file (the next start, an administrator's tools)
// see the old file or the new one, never a part.
TEST_F(StartGuards, SettingsChangedThroughTheApiAreNeverSeenHalfWritten) {
    HostSettings settings = Settings();
    // A file large enough that a write in place would be seen in parts.
    settings.extraYaml = "Padding: \"" + std::string(256 * 1024, 'p') + "\"\n";
    UpdaterHost host(dir_.path(), settings);
    host.StartAgentCore();
    ASSERT_TRUE(host.StartUpdater()) << host.Diagnostics();
    const auto file = host.workingFolder() / "qsm-downloader.json";

    std::atomic<bool> writing{true};
    std::atomic<int> reads{0};
    std::atomic<int> broken{0};
    std::string firstBroken;
    std::thread reader([&] {
        while (writing) {
            std::ifstream in(file, std::ios::binary);
            if (!in) continue;
            const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            ++reads;
            const auto parsed = nlohmann::json::parse(text, nullptr, false);
            if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("Padding")) {
                if (broken++ == 0) firstBroken = text.substr(0, 200);
            }
        }
    });
    constexpr int kWrites = 30;
    int accepted = 0;
    for (int i = 0; i < kWrites; ++i) {
        const auto reply = host.Call("PUT", "/qsm_downloader/api/1/settings_pack",
                                     nlohmann::json{{"ConnectionTimeout", 10 + i}}.dump());
        accepted += reply.status == 200 ? 1 : 0;
    }
    writing = false;
    reader.join();
    EXPECT_EQ(accepted, kWrites) << host.Diagnostics();
    EXPECT_GT(reads.load(), kWrites);
    EXPECT_EQ(broken.load(), 0) << "first broken read: " << firstBroken;
    EXPECT_EQ(nlohmann::json::parse(ReadFile(file)).at("ConnectionTimeout"), std::to_string(10 + kWrites - 1));
    EXPECT_EQ(host.StopUpdater(), 0) << host.Diagnostics();
}

}  // namespace
}  // namespace Korvane::Updater::e2e
