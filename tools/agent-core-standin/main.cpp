// agent-core-standin: serves the agent core's identity protocol below a home
// folder and the unit address record on 127.0.0.1 (or the address given)
// until SIGINT or SIGTERM.
//
//   agent-core-standin [--home DIR] [--http-host ADDRESS] [--http-port N]
//                      [--issuer NAME] [--token-lifetime SECONDS]
//
// Defaults: BRIMEL_HOME, 127.0.0.1, port 9999, AGENT_IDP_NAME or "brimel",
// 3600 s. The address is numeric, IPv4 or IPv6 ("::1").
#include "AgentCoreStandin.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

int Usage() {
    std::cerr << "usage: agent-core-standin [--home DIR] [--http-host ADDRESS] [--http-port N] [--issuer NAME] "
                 "[--token-lifetime SECONDS]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    AgentCoreStandin::Options options;
    options.httpPort = 9999;
    if (const char* home = std::getenv("BRIMEL_HOME")) {
        options.home = home;
    }
    if (const char* issuer = std::getenv("AGENT_IDP_NAME")) {
        options.issuer = issuer;
    }
    long lifetime = 3600;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            if (i + 1 >= argc) {
                return Usage();
            }
            std::string value = argv[++i];
            if (arg == "--home") {
                options.home = value;
            } else if (arg == "--http-host") {
                options.httpHost = value;
            } else if (arg == "--http-port") {
                options.httpPort = static_cast<std::uint16_t>(std::stoul(value));
            } else if (arg == "--issuer") {
                options.issuer = value;
            } else if (arg == "--token-lifetime") {
                lifetime = std::stol(value);
            } else {
                return Usage();
            }
        }
    } catch (const std::exception&) {
        return Usage();
    }
    if (options.home.empty()) {
        std::cerr << "agent-core-standin: no home folder (--home or BRIMEL_HOME)\n";
        return 2;
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server thread exists

    try {
        AgentCoreStandin::Server server(options);
        server.SetTokenLifetime(std::chrono::seconds(lifetime));
        server.Start();
        std::cout << "agent-core-standin: socket " << server.SocketPath() << ", http " << options.httpHost << " port "
                  << server.HttpPort() << std::endl;
        int received = 0;
        sigwait(&signals, &received);
        server.Stop();
    } catch (const std::exception& e) {
        std::cerr << "agent-core-standin: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
