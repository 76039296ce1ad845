/*
 * Runs one updater and its agent core as child processes on a home folder of their own, and speaks
 * HTTP to that updater for the tests. The constructor writes the settings file once, so a
 * restarted updater reads the same settings from the same home. The tests start the agent core
 * first, then the updater, whose environment carries the home folder and the core's address.
 * Requests that need authorisation share one bearer token, obtained through the home folder.
 */
#include "integration/UpdaterHost.h"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace Korvane::Updater::e2e {

std::filesystem::path UpdaterProgram() { return UPDATER_BINARY; }
std::filesystem::path AgentCoreProgram() { return AGENT_CORE_BINARY; }
std::filesystem::path UpdateServerProgram() { return UPDATE_SERVER_BINARY; }

// Replies 503, 503, 201 give "503 503 201"; no replies give an empty text.
std::string Statuses(const std::vector<HttpReply>& replies) {
    std::string text;
    for (const auto& reply : replies) {
        text += (text.empty() ? "" : " ") + std::to_string(reply.status);
    }
    return text;
}

// Members are initialised in the order the class declares them: home_ reads folder_ and
// settings.name, so it must come after folder_ and before settings_, which moves the settings
// away.
UpdaterHost::UpdaterHost(std::filesystem::path folder, HostSettings settings)
    : folder_(std::move(folder)), home_(folder_ / (settings.name + "-home")), settings_(std::move(settings)) {
    std::filesystem::create_directories(home_ / "etc");
    WriteSettings();
}

UpdaterHost::~UpdaterHost() {
    // The updater goes first: it holds a registration with the agent core.
    updater_.reset();
    agentCore_.reset();
}

void UpdaterHost::WriteSettings() {
    std::ofstream yaml(home_ / "etc" / "qsm-downloader.yaml", std::ios::trunc);
    yaml << "UpdaterMode: " << settings_.mode << "\n";
    if (!settings_.agents.empty()) {
        yaml << "UpdaterAgents:\n";
        for (const auto& agent : settings_.agents) {
            yaml << "  - \"" << agent << "\"\n";
        }
    }
    if (!settings_.indexes.empty()) {
        yaml << "UpdateIndexes:\n";
        for (const auto& index : settings_.indexes) {
            yaml << "  - \"" << index << "\"\n";
        }
    }
    // extraYaml goes last and unchanged. Its unindented lines end the Logger block and become
    // top-level keys, as "CacheSize: 14680064" does.
    yaml << "UpdaterListen: \"127.0.0.1:" << settings_.listenPort << "\"\n"
         << "DhtListen: \"" << settings_.dhtListen << "\"\n"
         << "UpdaterAgentListen: \"" << settings_.agentListen << "\"\n"
         << "ConnectionTimeout: 10\n"
         << "Logger:\n"
         << "  GlobalLogLevel: debug\n"
         << "  LogOutputConfig:\n"
         << "    - destination: console\n"
         << "      format: txt\n"
         << settings_.extraYaml;
}

void UpdaterHost::StartAgentCore() {
    ProcessOptions options;
    options.program = AgentCoreProgram();
    options.arguments = {"--home",      home_.string(),
                         "--http-host", settings_.agentCoreHost,
                         "--http-port", std::to_string(settings_.agentCorePort)};
    options.outputFile = folder_ / (settings_.name + "-agent-core.txt");
    options.netns = settings_.netns;
    agentCore_ = std::make_unique<Process>(options);
    const auto socket = home_ / "var/run/brimel/brimel.sock";
    // The wait also ends when the process dies, so a failed start is reported at once and not
    // after 30 seconds. The second Running check tells that case from a socket that appeared.
    if (!WaitFor([&] { return std::filesystem::exists(socket) || !agentCore_->Running(); }, 30s) ||
        !agentCore_->Running()) {
        throw std::runtime_error(settings_.name + ": the stand-in agent core did not start: " + agentCore_->Output());
    }
}

bool UpdaterHost::StartUpdater(std::chrono::seconds limit) {
    ProcessOptions options;
    options.program = UpdaterProgram();
    options.arguments = {"-e"};
    // The wrapper's first element becomes the program and the rest its arguments; the updater's
    // path and -e follow, for the wrapper to run.
    if (!settings_.wrapper.empty()) {
        options.program = settings_.wrapper.front();
        options.arguments.assign(settings_.wrapper.begin() + 1, settings_.wrapper.end());
        options.arguments.insert(options.arguments.end(), {UpdaterProgram().string(), "-e"});
    }
    const std::string& core = settings_.agentCoreHost;
    options.environment = {{"BRIMEL_HOME", home_.string()},
                           {"AGENT_LOCATION", (core.find(':') == std::string::npos ? core : "[" + core + "]") + ":" +
                                                  std::to_string(settings_.agentCorePort)}};
    options.workingFolder = home_;
    // The run number gives each start its own output file, so a restart leaves the earlier run's
    // log in place.
    options.outputFile = folder_ / (settings_.name + "-updater-" + std::to_string(++runs_) + ".txt");
    options.netns = settings_.netns;
    // The new process is created before the old one is released, so stop or kill a running updater
    // first; both would listen on the same port.
    updater_ = std::make_unique<Process>(options);
    return WaitHealthy(limit);
}

// An updater that has ended also stops the wait, so the last Running check is what turns an early
// exit into false. The health request goes without a token.
bool UpdaterHost::WaitHealthy(std::chrono::seconds limit) {
    return WaitFor(
               [&] {
                   if (!updater_ || !updater_->Running()) {
                       return true;  // ended: no point waiting
                   }
                   return Call("GET", "/healthcheck", {}, false, 5s).status == 200;
               },
               limit, 500ms) &&
           updater_ && updater_->Running();
}

int UpdaterHost::StopUpdater() { return updater_ ? updater_->Stop() : -1; }

// SIGKILL cannot be caught, so the updater gets no chance to tidy up. The object stays, which
// keeps its output readable afterwards.
void UpdaterHost::KillUpdater() {
    if (updater_) {
        updater_->Signal(SIGKILL);
        updater_->Wait(10s);
    }
}

// The token is kept after first use, also across updater restarts.
const std::string& UpdaterHost::Token() {
    if (token_.empty()) {
        token_ = ObtainBearerToken(home_);
    }
    return token_;
}

std::unique_ptr<HttpConnection> UpdaterHost::Connect() {
    // Each network namespace has its own loopback, so the namespace decides which host answers on
    // 127.0.0.1.
    return HttpConnection::Tcp("127.0.0.1", settings_.listenPort, settings_.netns);
}

HttpReply UpdaterHost::Call(const std::string& method, const std::string& target, const std::string& body,
                            bool authorised, std::chrono::milliseconds limit) {
    std::vector<std::string> headers;
    if (authorised) {
        headers.push_back("Authorization: Bearer " + Token());
    }
    if (!body.empty()) {
        headers.push_back("Content-Type: application/json");
    }
    return HttpOnce("127.0.0.1", settings_.listenPort, method, target, headers, body, settings_.netns, limit);
}

// Collects each answer up to the first that is not 503. The result of the wait is dropped: after a
// timeout the last reply is still 503, which callers must check.
std::vector<HttpReply> UpdaterHost::PollUpdate(const std::string& target, std::chrono::seconds limit,
                                               std::chrono::milliseconds step) {
    std::vector<HttpReply> replies;
    WaitFor(
        [&] {
            replies.push_back(Call("GET", target));
            return replies.back().status != 503;
        },
        limit, step);
    return replies;
}

std::string UpdaterHost::Diagnostics() const {
    std::ostringstream text;
    text << "---- " << settings_.name << " ----\n";
    if (updater_) {
        std::string output = updater_->Output();
        // Keeps the end of a long log: of 25000 bytes the first 5000 are dropped.
        if (output.size() > 20000) {
            output = "...\n" + output.substr(output.size() - 20000);
        }
        text << output;
    }
    if (agentCore_) {
        text << "---- " << settings_.name << " agent core ----\n" << agentCore_->Output();
    }
    return text.str();
}

}  // namespace Korvane::Updater::e2e
