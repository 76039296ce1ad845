// One file moved between two of the updater's BitTorrent engines on
// loopback, then fetched with `curl -o` from a loopback HTTP server; prints
// both times and their ratio. See ./run.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/log/core/core.hpp>

#include "btengine/BTTestSupport.h"
#include "modules/BTEngine/BTEngineImpl.h"
#include "modules/TorrentFactory/TorrentCreationFactoryImpl.h"
#include "LoopbackFileServer.h"

namespace {

using namespace BTTest;
namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class BenchEngine : public BTEngineImpl {
public:
    void Hold(Korvane::Bax::Module& module) {
        configurator = Korvane::Bax::InterfacePtr<Configurator>(Korvane::Bax::ModulePtr(&module), this);
    }
};

struct Node {
    Node(const std::string& folder, Types::UpdaterMode mode, const std::string& host, std::uint16_t port) {
        config.SetMode(mode);
        config.SetDhtListenAddress({host, port});
        config.SetCacheFolder(folder + "/cache");
        config.SetWorkingFolder(folder + "/work");
        fs::create_directories(config.CacheFolder());
        fs::create_directories(config.WorkingFolder());
        engine.Hold(config);
        engine.ReloadSettings();
    }
    ~Node() { engine.Shutdown(); }
    FakeConfigurator config;
    BenchEngine engine;
};

using Bench::FileServer;

void MakeSource(const std::string& path, std::uint64_t bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 20);
    std::uint32_t x = 2463534242u;
    for (std::uint64_t written = 0; written < bytes; written += block.size()) {
        for (auto& c : block) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), bytes - written)));
    }
}

bool SameContent(const std::string& a, const std::string& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    }
    return fa.eof() && fb.eof();
}

std::uint16_t PortFreeOnBoth() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const std::uint16_t port = FreeLoopbackPort();
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(0x7F000002);
        address.sin_port = htons(port);
        const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        close(fd);
        if (free) return port;
    }
    throw std::runtime_error("no port free on both loopback addresses");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <work folder> [MiB]\n", argv[0]);
        return 2;
    }
    // The engines log every state change; the numbers are what matters here.
    boost::log::core::get()->set_logging_enabled(false);
    const std::string work = argv[1];
    const std::uint64_t mebibytes = argc > 2 ? std::stoull(argv[2]) : 1024;
    const std::uint64_t bytes = mebibytes << 20;
    fs::remove_all(work);
    fs::create_directories(work);

    int status = 1;
    {
        const std::uint16_t port = PortFreeOnBoth();
        Node agent(work + "/agent", Types::UpdaterMode::UpdaterAgent, "127.0.0.2", port);
        Node updater(work + "/updater", Types::UpdaterMode::Updater, "127.0.0.1", port);
        updater.config.SetAgents({{"127.0.0.2", 18018}});

        const std::string source = agent.config.CacheFolder() + "/package.bin";
        MakeSource(source, bytes);
        TorrentCreationFactoryImpl factory;
        std::string magnet, dst;
        if (!factory.CreateMagnet(source, magnet, dst) || !agent.engine.DistributeFile("package.bin", dst)) {
            std::fprintf(stderr, "the agent cannot seed\n");
            return 1;
        }
        // The agent checks its file before it seeds; that is not timed.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        WaitFor([&] { return agent.engine.IsDistributionActive(dst); });

        BTDownloadInfo info;
        std::future<BTResult> result = info.result.get_future();
        auto start = Clock::now();
        const bool added = updater.engine.DownloadByMagnet("package.bin", magnet, info);
        const bool done = added && result.wait_for(std::chrono::minutes(30)) == std::future_status::ready;
        const double engineSeconds = Seconds(start);
        const std::string viaEngine = done ? result.get().path : std::string();
        const bool engineOk = done && SameContent(viaEngine, source);

        const std::string viaCurl = work + "/curl.bin";
        double curlSeconds = 0;
        bool curlOk = false;
        {
            FileServer server(source);
            const std::string command = "curl -s -o '" + viaCurl + "' '" + server.Url() + "'";
            start = Clock::now();
            const int curlStatus = std::system(command.c_str());
            curlSeconds = Seconds(start);
            curlOk = curlStatus != -1 && WIFEXITED(curlStatus) && WEXITSTATUS(curlStatus) == 0 &&
                     fs::file_size(viaCurl) == bytes;
        }

        const double mib = static_cast<double>(mebibytes);
        std::printf("transfer of %llu MiB on loopback\n", static_cast<unsigned long long>(mebibytes));
        std::printf("BTEngine to BTEngine:   %8.3f s  %9.1f MiB/s%s\n", engineSeconds, mib / engineSeconds,
                    engineOk ? "" : "  (FAILED)");
        std::printf("curl -o over HTTP:      %8.3f s  %9.1f MiB/s%s\n", curlSeconds, mib / curlSeconds,
                    curlOk ? "" : "  (FAILED)");
        std::printf("BTEngine / curl:        %8.2f\n", engineSeconds / curlSeconds);
        status = engineOk && curlOk ? 0 : 1;
    }
    fs::remove_all(work);
    return status;
}
