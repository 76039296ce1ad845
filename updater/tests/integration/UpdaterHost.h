// One test host: an agent home folder in a temporary folder, a stand-in agent
// core and a real `updater` in console mode, optionally inside a network
// namespace, with a REST client that carries a real bearer token.
#pragma once

#include "integration/E2eSupport.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Korvane::Updater::e2e {

struct HostSettings {
    std::string name = "host";  // for messages and file names
    std::string netns;          // empty: the test's own namespace
    std::string mode = "UpdaterAgent";
    std::vector<std::string> agents;          // UpdaterAgents
    std::vector<std::string> indexes;         // UpdateIndexes
    std::uint16_t listenPort = 18019;         // UpdaterListen on 127.0.0.1
    std::uint16_t agentCorePort = 9999;       // the stand-in's HTTP port
    std::string agentCoreHost = "127.0.0.1";  // and its address (numeric; "::1" for IPv6)
    std::string dhtListen = "0.0.0.0:6888";
    std::string agentListen = "0.0.0.0:18018";
    std::string extraYaml;  // appended to the user settings file
    // A command (its program as an absolute path) that runs the updater,
    // which follows it as its last words: a private mount namespace, other
    // limits. Empty: the updater is run directly.
    std::vector<std::string> wrapper;
};

class UpdaterHost {
public:
    UpdaterHost(std::filesystem::path folder, HostSettings settings);
    ~UpdaterHost();

    // Writes the user settings file "qsm-downloader.yaml" below the home.
    void WriteSettings();
    // Starts the stand-in agent core and waits for its socket; throws on failure.
    void StartAgentCore();
    // Starts the updater and waits until "/healthcheck" answers 200; false
    // when it did not within `limit` (the updater keeps running).
    bool StartUpdater(std::chrono::seconds limit = 90s);
    bool WaitHealthy(std::chrono::seconds limit);
    Process* updater() { return updater_.get(); }
    Process* agentCore() { return agentCore_.get(); }
    // Stops the updater (SIGTERM, then SIGKILL) and returns its exit status.
    int StopUpdater();
    // Kills the updater with SIGKILL at once.
    void KillUpdater();

    // A bearer token of a client unit registered with this host's agent core.
    const std::string& Token();
    // A request on a fresh connection to the local REST API, with
    // "Authorization: Bearer <token>" when `authorised`.
    HttpReply Call(const std::string& method, const std::string& target, const std::string& body = {},
                   bool authorised = true, std::chrono::milliseconds limit = 60s);
    std::unique_ptr<HttpConnection> Connect();

    // Asks for the product update until the answer is not 503 or `limit`
    // passes; every answer is kept, in order.
    std::vector<HttpReply> PollUpdate(const std::string& target, std::chrono::seconds limit,
                                      std::chrono::milliseconds step = 1s);

    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path workingFolder() const { return home_ / "var" / "qsm-downloader"; }
    std::filesystem::path cacheFolder() const { return workingFolder() / "Cache"; }
    std::filesystem::path indexDb() const { return workingFolder() / "index.db"; }
    // The updater's console output and log files, for failure messages.
    std::string Diagnostics() const;
    const HostSettings& settings() const { return settings_; }
    // For an agent core run by the test itself (in-process), before StartUpdater.
    void SetAgentCorePort(std::uint16_t port) { settings_.agentCorePort = port; }

private:
    std::filesystem::path folder_;
    std::filesystem::path home_;
    HostSettings settings_;
    std::unique_ptr<Process> agentCore_;
    std::unique_ptr<Process> updater_;
    std::string token_;
    int runs_ = 0;
};

// Paths of the programs under test, fixed at build time.
std::filesystem::path UpdaterProgram();
std::filesystem::path AgentCoreProgram();
std::filesystem::path UpdateServerProgram();

// The status of every reply, joined by spaces, for failure messages.
std::string Statuses(const std::vector<HttpReply>& replies);

}  // namespace Korvane::Updater::e2e
