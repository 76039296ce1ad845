// One download of a 1 GiB file from a loopback HTTP server, first through
// the updater's ServerProxy transfer routine, then through `curl -o`, in the
// same run against the same server; prints both times and their ratio.
//
//   serverproxy_bench <work folder> [size in MiB, default 1024]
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
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/log/core.hpp>

#include "LoopbackFileServer.h"
#include "framework/ModuleManager.h"
#include "framework/ModuleSupport.h"
#include "modules/BrimelProxy/BrimelProxyInterface.h"
#include "modules/Configurator/impl/ConfiguratorImpl.h"
#include "modules/CurlAdapter/impl/CurlAdapter.h"
#include "modules/ServerProxy/impl/ServerProxyImpl.h"

namespace {

using Clock = std::chrono::steady_clock;

// The settings module without its start-up work.
class BenchConfigurator : public Korvane::Updater::ConfiguratorImpl {
public:
    // Reports success without calling the base class's version; main sets the cache path by hand
    // instead.
    bool Initialize(const Korvane::Bax::ModuleDispatcher&) override { return true; }
};

class NoBrimelProxy : public Korvane::Bax::Module, public Korvane::Bax::BrimelProxyInterface {
public:
    std::string GetAuthorizationToken(bool) override { return ""; }
    bool VerifyAuthorizationToken(const std::string&) override { return false; }
};

// The factories are named functions because CreateFromFunc takes their addresses as template
// arguments.
Korvane::Bax::Module* CreateBenchConfigurator() { return new BenchConfigurator(); }
Korvane::Bax::Module* CreateNoBrimelProxy() { return new NoBrimelProxy(); }

using Bench::FileServer;

// Reuses a file of the right size from an earlier run; its content isn't compared.
void MakeSource(const std::string& path, std::uint64_t bytes) {
    if (boost::filesystem::exists(path) && boost::filesystem::file_size(path) == bytes) return;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) throw std::runtime_error("cannot create " + path);
    // Whole 1 MiB blocks are written, so bytes must be a multiple of that for the size check above
    // to match next time. main ensures it by shifting a MiB count: 3 gives 3145728 bytes, three
    // blocks.
    std::vector<char> block(1 << 20);
    // Must not be zero, since the xor and shift steps would then yield zeros forever. The fixed
    // start makes the content the same on every run.
    std::uint64_t seed = 88172645463325252ull;
    for (std::uint64_t written = 0; written < bytes; written += block.size()) {
        for (std::size_t i = 0; i < block.size(); i += 8) {
            // The commas run the three steps in order, each on the result of the one before; every
            // pass fills 8 bytes of the block.
            seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
            std::memcpy(&block[i], &seed, 8);
        }
        std::fwrite(block.data(), 1, block.size(), file);
    }
    std::fclose(file);
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: serverproxy_bench <work folder> [size in MiB]\n";
        return 2;
    }
    const std::string work = argv[1];
    const std::uint64_t mebibytes = argc > 2 ? std::stoull(argv[2]) : 1024;
    const std::uint64_t bytes = mebibytes << 20;
    boost::filesystem::create_directories(work);
    const std::string source = work + "/source.bin";
    const std::string viaProxy = work + "/serverproxy.bin";
    const std::string viaCurl = work + "/curl.bin";
    // Done before any clock starts, so creating the source isn't part of either time.
    MakeSource(source, bytes);
    // Discards Boost.Log records, so writing them neither adds to the measured transfer nor mixes
    // with the results.
    boost::log::core::get()->set_logging_enabled(false);

    using Korvane::Bax::RegisterModule;
    // The cast back to the concrete class gives access to SetCachePath further down.
    auto* configurator =
        dynamic_cast<BenchConfigurator*>(RegisterModule<>("Configurator", {typeid(Korvane::Updater::Configurator)})
                                             .CreateFromFunc<&CreateBenchConfigurator>());
    RegisterModule<>("CurlAdapter", {typeid(Korvane::Updater::CurlAdapterInterface)})
        .CreateFromFunc<&Korvane::Bax::CreateCurlAdapter>();
    RegisterModule<>("BrimelProxy", {typeid(Korvane::Bax::BrimelProxyInterface)})
        .CreateFromFunc<&CreateNoBrimelProxy>();
    auto* proxy = dynamic_cast<Korvane::Updater::ServerProxyImpl*>(
        RegisterModule<>("ServerProxy", {typeid(Korvane::Updater::ServerProxy)})
            .CreateFromFunc<&Korvane::Bax::CreateServerProxy>());
    // Set before the modules are initialised, as this configurator's own Initialize does nothing.
    configurator->SetCachePath({work, 0});
    Korvane::Bax::ModuleManager manager;
    manager.InitializeAllModules();
    manager.StartAllModules();

    // Declared outside the block so that the server is gone before the files are removed and the
    // modules destroyed.
    int status = 0;
    {
        FileServer server(source);

        // An old copy must go first, or its size could pass the check below without a new
        // download.
        boost::filesystem::remove(viaProxy);
        std::uint64_t received = 0;
        auto start = Clock::now();
        const auto result = proxy->DownloadPackage(server.Url(), viaProxy, &received, {}, 0);
        const double proxySeconds = Seconds(start);

        boost::filesystem::remove(viaCurl);
        // The curl time includes starting a shell and curl itself. -s keeps the progress meter out
        // of the output.
        const std::string command = "curl -s -o '" + viaCurl + "' '" + server.Url() + "'";
        start = Clock::now();
        const int curlStatus = std::system(command.c_str());
        const double curlSeconds = Seconds(start);

        // file_size throws if the file is missing, so it comes last, after the status and the byte
        // count have passed.
        const bool proxyOk =
            result.status == 200 && received == bytes && boost::filesystem::file_size(viaProxy) == bytes;
        // -1 means no child could be run, and WEXITSTATUS has meaning only after a normal exit,
        // hence this order.
        const bool curlOk = curlStatus != -1 && WIFEXITED(curlStatus) && WEXITSTATUS(curlStatus) == 0 &&
                            boost::filesystem::file_size(viaCurl) == bytes;
        const double mib = static_cast<double>(mebibytes);
        std::printf("download of %llu MiB from 127.0.0.1\n", static_cast<unsigned long long>(mebibytes));
        std::printf("ServerProxy:            %8.3f s  %9.1f MiB/s%s\n", proxySeconds, mib / proxySeconds,
                    proxyOk ? "" : "  (FAILED)");
        std::printf("curl -o:                %8.3f s  %9.1f MiB/s%s\n", curlSeconds, mib / curlSeconds,
                    curlOk ? "" : "  (FAILED)");
        // Above 1 ServerProxy took longer: 3.0 s against 2.0 s prints 1.50.
        std::printf("ServerProxy / curl:     %8.2f\n", proxySeconds / curlSeconds);
        // A slow transfer still exits with 0; only a failed or incomplete one gives 1.
        status = proxyOk && curlOk ? 0 : 1;
    }
    // Just the two copies are deleted; source.bin stays for MakeSource to reuse.
    boost::filesystem::remove(viaProxy);
    boost::filesystem::remove(viaCurl);
    manager.Destroy();
    return status;
}
