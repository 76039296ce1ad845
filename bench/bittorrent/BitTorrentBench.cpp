// One file moved between two of the updater's BitTorrent engines on
// loopback, then between two plain libtorrent sessions (./ceiling.py, the
// ceiling of the engines' transport) and fetched with `curl -o` from a
// loopback HTTP server; prints the times and the engines' rate as a share of
// the ceiling's. See ./run.
//
//   bittorrent_bench <work folder> [MiB] [runs] [ceiling script]
//
// `runs` is a comma-separated list (default "limited,utp,tcp"):
//   limited  the engines exactly as the profiles configure them;
//   utp      the same with every rate limit lifted (session and torrent);
//            peers connect over uTP first, as the profiles have it;
//   tcp      rate limits lifted and uTP turned off, so peers use TCP.
// Only the lifted runs change settings, and only in this program.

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
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/log/core/core.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>

#include "LoopbackFileServer.h"
#include "btengine/BTTestSupport.h"
#include "modules/BTEngine/impl/BTEngineImpl.h"
#include "modules/TorrentFactory/impl/TorrentCreationFactoryImpl.h"

namespace {

using namespace BTTest;
namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

enum class Run { Limited, LiftedUtp, LiftedTcp };

class BenchEngine : public BTEngineImpl {
public:
    void Hold(Korvane::Bax::Module& module) {
        configurator = Korvane::Bax::InterfacePtr<Configurator>(Korvane::Bax::ModulePtr(&module), this);
    }

    // Lifts the session's rate limits (0 is unlimited), and with `tcpOnly`
    // turns uTP off; a lifted run then calls LiftTorrentLimits once its
    // torrent is added, since adding one applies the per-torrent limits.
    void LiftSessionLimits(bool tcpOnly) {
        using sp = libtorrent::settings_pack;
        sp pack;
        // (The profiles' local_* limits are no longer read by libtorrent.)
        pack.set_int(sp::upload_rate_limit, 0);
        pack.set_int(sp::download_rate_limit, 0);
        if (tcpOnly) {
            pack.set_bool(sp::enable_outgoing_utp, false);
            pack.set_bool(sp::enable_incoming_utp, false);
        }
        std::lock_guard<Korvane::Mutex> lock(mutex);
        session->apply_settings(pack);
    }
    void LiftTorrentLimits() {
        std::lock_guard<Korvane::Mutex> lock(mutex);
        for (const auto& handle : session->get_torrents()) {
            handle.set_upload_limit(-1);
            handle.set_download_limit(-1);
        }
    }

    // Whether the session has torrents and every one of them seeds, so its
    // initial check is over. Read here, from the session itself: the
    // engine's own IsDistributionActive holds as soon as the torrent's
    // handle is valid, while the check still runs.
    bool Seeding() {
        std::lock_guard<Korvane::Mutex> lock(mutex);
        const auto torrents = session->get_torrents();
        if (torrents.empty()) {
            return false;
        }
        for (const auto& handle : torrents) {
            if (!handle.status().is_seeding) {
                return false;
            }
        }
        return true;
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

struct Outcome {
    double seconds = 0;
    bool ok = false;
};

// Where the agent seeded from: its torrent file and the folder holding the
// file, for the ceiling run that follows.
struct Seed {
    std::string torrent;
    std::string folder;
};

// Seeds `source` from the agent and downloads it by magnet to the updater;
// the time from the magnet's addition, once the agent seeds, to the finished
// file.
Outcome MoveByMagnet(const std::string& work, const std::string& sourceData, std::uint64_t bytes, Run run, Seed& seed) {
    fs::remove_all(work);
    fs::create_directories(work);
    const std::uint16_t port = PortFreeOnBoth();
    Node agent(work + "/agent", Types::UpdaterMode::UpdaterAgent, "127.0.0.2", port);
    Node updater(work + "/updater", Types::UpdaterMode::Updater, "127.0.0.1", port);
    updater.config.SetAgents({{"127.0.0.2", 18018}});
    const bool lifted = run != Run::Limited;
    if (lifted) {
        agent.engine.LiftSessionLimits(run == Run::LiftedTcp);
        updater.engine.LiftSessionLimits(run == Run::LiftedTcp);
    }

    const std::string source = agent.config.CacheFolder() + "/package.bin";
    fs::copy_file(sourceData, source);
    TorrentCreationFactoryImpl factory;
    std::string magnet, dst;
    if (!factory.CreateMagnet(source, magnet, dst) || !agent.engine.DistributeFile("package.bin", dst)) {
        std::fprintf(stderr, "the agent cannot seed\n");
        return {};
    }
    seed = {dst, agent.config.CacheFolder()};
    if (lifted) {
        agent.engine.LiftTorrentLimits();
    }
    // The agent checks its file before it seeds; that is not timed.
    if (!WaitFor([&] { return agent.engine.Seeding(); }, std::chrono::minutes(10))) {
        std::fprintf(stderr, "the agent does not seed\n");
        return {};
    }

    BTDownloadInfo info;
    std::future<BTResult> result = info.result.get_future();
    const auto start = Clock::now();
    const bool added = updater.engine.DownloadByMagnet("package.bin", magnet, info);
    if (added && lifted) {
        updater.engine.LiftTorrentLimits();
    }
    const bool done = added && result.wait_for(std::chrono::minutes(30)) == std::future_status::ready;
    Outcome outcome{Seconds(start), false};
    try {
        outcome.ok = done && SameContent(result.get().path, source) && fs::file_size(source) == bytes;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "download failed: %s\n", e.what());
    }
    return outcome;
}

// The same torrent moved by ./ceiling.py between two plain libtorrent
// sessions over `transport`, the downloader writing into `folder`.
Outcome MoveByCeiling(const std::string& script, const Seed& seed, const std::string& folder, const char* transport,
                      std::uint64_t bytes) {
    fs::remove_all(folder);
    const std::string command =
        "'" + script + "' '" + seed.torrent + "' '" + seed.folder + "' '" + folder + "' " + transport;
    Outcome outcome;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return outcome;
    }
    char line[64] = "";
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    const int status = pclose(pipe);
    outcome.seconds = read ? std::atof(line) : 0;
    const std::string file = folder + "/package.bin";
    outcome.ok = read && outcome.seconds > 0 && status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                 fs::exists(file) && fs::file_size(file) == bytes;
    fs::remove_all(folder);
    return outcome;
}

Outcome FetchWithCurl(const std::string& work, const std::string& source, std::uint64_t bytes) {
    const std::string viaCurl = work + "/curl.bin";
    FileServer server(source);
    const std::string command = "curl -s -o '" + viaCurl + "' '" + server.Url() + "'";
    const auto start = Clock::now();
    const int curlStatus = std::system(command.c_str());
    Outcome outcome{Seconds(start), false};
    outcome.ok =
        curlStatus != -1 && WIFEXITED(curlStatus) && WEXITSTATUS(curlStatus) == 0 && fs::file_size(viaCurl) == bytes;
    fs::remove(viaCurl);
    return outcome;
}

const char* Describe(Run run) {
    switch (run) {
        case Run::Limited: return "BTEngine, profile limits";
        case Run::LiftedUtp: return "BTEngine, no rate limit, uTP first";
        case Run::LiftedTcp: return "BTEngine, no rate limit, TCP only";
    }
    return "";
}

// The transport the run's peers use: the profiles connect over uTP first.
const char* Transport(Run run) { return run == Run::LiftedTcp ? "tcp" : "utp"; }

std::vector<Run> ParseRuns(const std::string& text) {
    std::vector<Run> runs;
    std::istringstream in(text);
    std::string name;
    while (std::getline(in, name, ',')) {
        if (name == "limited") {
            runs.push_back(Run::Limited);
        } else if (name == "utp") {
            runs.push_back(Run::LiftedUtp);
        } else if (name == "tcp") {
            runs.push_back(Run::LiftedTcp);
        } else {
            throw std::invalid_argument("unknown run " + name + " (limited, utp, tcp)");
        }
    }
    return runs;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <work folder> [MiB] [limited,utp,tcp] [ceiling script]\n", argv[0]);
        return 2;
    }
    // The engines log every state change; the numbers are what matters here.
    boost::log::core::get()->set_logging_enabled(false);
    const std::string work = argv[1];
    const std::uint64_t mebibytes = argc > 2 ? std::stoull(argv[2]) : 1024;
    const std::uint64_t bytes = mebibytes << 20;
    const std::vector<Run> runs = ParseRuns(argc > 3 ? argv[3] : "limited,utp,tcp");
    const std::string ceiling = argc > 4 ? argv[4] : "";
    fs::remove_all(work);
    fs::create_directories(work);

    bool allOk = true;
    const std::string source = work + "/package.bin";
    MakeSource(source, bytes);
    const double mib = static_cast<double>(mebibytes);
    std::printf("transfer of %llu MiB on loopback\n", static_cast<unsigned long long>(mebibytes));
    // Each engine run is followed by the ceiling of its transport, on the
    // same file and torrent in the same folder, and by curl, so that all
    // three see the machine alike.
    for (const Run run : runs) {
        Seed seed;
        const Outcome engine = MoveByMagnet(work + "/engines", source, bytes, run, seed);
        Outcome top;
        if (!ceiling.empty() && !seed.torrent.empty()) {
            top = MoveByCeiling(ceiling, seed, work + "/engines/ceiling", Transport(run), bytes);
        }
        fs::remove_all(work + "/engines");
        const Outcome curl = FetchWithCurl(work, source, bytes);
        const std::string topName = std::string("libtorrent sessions, ") + Transport(run) + " (ceiling)";
        std::printf("%-38s %8.3f s  %9.1f MiB/s%s\n", Describe(run), engine.seconds, mib / engine.seconds,
                    engine.ok ? "" : "  (FAILED)");
        if (!ceiling.empty()) {
            std::printf("%-38s %8.3f s  %9.1f MiB/s%s\n", topName.c_str(), top.seconds, mib / top.seconds,
                        top.ok ? "" : "  (FAILED)");
        }
        std::printf("%-38s %8.3f s  %9.1f MiB/s%s\n", "curl -o over HTTP", curl.seconds, mib / curl.seconds,
                    curl.ok ? "" : "  (FAILED)");
        if (!ceiling.empty()) {
            std::printf("%-38s %8.2f of the ceiling's\n", "BTEngine rate", top.seconds / engine.seconds);
        }
        std::printf("%-38s %8.2f of curl's\n", "BTEngine rate", curl.seconds / engine.seconds);
        allOk = allOk && engine.ok && curl.ok && (ceiling.empty() || top.ok);
    }
    fs::remove_all(work);
    return allOk ? 0 : 1;
}
