// update-server: serves the files below a folder over HTTP on one address
// until SIGINT or SIGTERM; optionally makes a demo index and package first.
//
//   update-server --root DIR [--host ADDR] [--port N] [--rate BYTES_PER_S]
//                 [--log FILE] [--ready-file FILE] [--demo-size BYTES]
//
// --demo-size writes DIR/packages/demo-product-2.0.0.0.bin (pseudo-random
// bytes) and DIR/index.json, an update index of version 1.0.0.0 that names it
// as product "demo-product" 2.0.0.0 for os "linux", arch "x64", with URLs on
// the bound address. --ready-file receives the base URL once the server
// listens and the demo files exist.
#include "IndexMaker.h"
#include "UpdateServer.h"

#include <csignal>
#include <iostream>
#include <string>

namespace {

int Usage() {
    std::cerr << "usage: update-server --root DIR [--host ADDR] [--port N] [--rate BYTES_PER_S] [--log FILE]\n"
                 "                     [--ready-file FILE] [--demo-size BYTES]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    UpdateServerTool::Options options;
    std::string readyFile;
    std::uint64_t demoSize = 0;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            if (i + 1 >= argc) {
                return Usage();
            }
            std::string value = argv[++i];
            if (arg == "--root") {
                options.root = value;
            } else if (arg == "--host") {
                options.host = value;
            } else if (arg == "--port") {
                options.port = static_cast<std::uint16_t>(std::stoul(value));
            } else if (arg == "--rate") {
                options.bytesPerSecond = std::stoull(value);
            } else if (arg == "--log") {
                options.logPath = value;
            } else if (arg == "--ready-file") {
                readyFile = value;
            } else if (arg == "--demo-size") {
                demoSize = std::stoull(value);
            } else {
                return Usage();
            }
        }
    } catch (const std::exception&) {
        return Usage();
    }
    if (options.root.empty()) {
        return Usage();
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any server thread exists

    try {
        UpdateServerTool::Server server(options);
        server.Start();
        const std::string base = server.BaseUrl();
        if (demoSize > 0) {
            UpdateServerTool::ProductBuild build{"demo-product",
                                                 "Demo Product",
                                                 "linux",
                                                 "x64",
                                                 "2.0.0.0",
                                                 base + "/packages/demo-product-2.0.0.0.bin",
                                                 ""};
            const std::string package = options.root + "/packages/demo-product-2.0.0.0.bin";
            build.hash = UpdateServerTool::WritePackageFile(package, demoSize, 2024);
            UpdateServerTool::WriteFileAtomically(options.root + "/index.json",
                                                  UpdateServerTool::MakeIndex("1.0.0.0", {build}));
            std::cout << "update-server: package " << package << " (" << demoSize << " bytes, sha256 " << build.hash
                      << ")\n";
        }
        if (!readyFile.empty()) {
            UpdateServerTool::WriteFileAtomically(readyFile, base + "\n");
        }
        std::cout << "update-server: serving " << options.root << " on " << base << std::endl;
        int received = 0;
        sigwait(&signals, &received);
        server.Stop();
    } catch (const std::exception& e) {
        std::cerr << "update-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
