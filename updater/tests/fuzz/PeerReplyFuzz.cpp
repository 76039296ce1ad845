/*
 * Plays a hostile or broken peer to the real gateway: the input, less its first byte, is the raw
 * HTTP answer that a loopback server gives to every request. The first byte chooses which gateway
 * call is made. The rig registers and starts the modules once, and the reply text is the only
 * state that changes between inputs, passed to the server's handler under a mutex.
 */
#include <memory>
#include <mutex>

#include "framework/ModuleManager.h"
#include "framework/ModuleSupport.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/FuzzTargets.h"
#include "modules/CurlAdapter/impl/CurlAdapter.h"
#include "modules/UpdaterAPIGateway/UpdaterAPIGateway.h"
#include "support/ConfiguratorWithoutStartUp.h"
#include "support/LoopbackHttpServer.h"

namespace Korvane::Fuzz {
namespace {

using Korvane::Updater::Testing::ConfiguratorWithoutStartUp;

// The real gateway over the real transfer module, and a loopback agent that
// answers every request with the current input.
struct PeerRig {
    PeerRig()
        : agent([this](const std::string&) {
              // Returns a copy made under the lock, so the body can replace the text for the next
              // input.
              std::lock_guard<std::mutex> lock(mutex);
              return reply;
          }) {
        QuietLogs();
        using Korvane::Bax::RegisterModule;
        // The cast gives access to the timeout setters, which are called before the modules are
        // initialised and started.
        auto* configurator = dynamic_cast<ConfiguratorWithoutStartUp*>(
            RegisterModule<>("Configurator", {typeid(Korvane::Updater::Configurator)})
                .CreateFromFunc<&ConfiguratorWithoutStartUp::Create>());
        RegisterModule<>("CurlAdapter", {typeid(Korvane::Updater::CurlAdapterInterface)})
            .CreateFromFunc<&Korvane::Bax::CreateCurlAdapter>();
        gateway = dynamic_cast<Korvane::Updater::UpdaterAPIGateway*>(
            RegisterModule<>("UpdaterAPIGateway", {typeid(Korvane::Updater::UpdaterAPIGateway)})
                .CreateFromFunc<&Korvane::Bax::CreateUpdaterAPIGateway>());
        configurator->SetConnectionTimeout(2);
        configurator->SetIndexDownloadTimeout(2);
        manager.InitializeAllModules();
        manager.StartAllModules();
        address = "127.0.0.1:" + std::to_string(agent.Port());
    }

    std::mutex mutex;
    std::string reply;  // guarded by mutex
    // Declared after the mutex and the reply its handler uses, so it is destroyed before them; the
    // manager below goes earlier still.
    CurlTest::LoopbackHttpServer agent;
    Korvane::Bax::ModuleManager manager;
    Korvane::Updater::UpdaterAPIGateway* gateway = nullptr;
    std::string address;
};

PeerRig& Rig() {
    static PeerRig rig;
    return rig;
}

}  // namespace

void FuzzPeerReply(const std::uint8_t* data, std::size_t size) {
    PeerRig& rig = Rig();
    if (size == 0) return;
    {
        // The lock ends with this block. Held across the gateway call, it would block the handler,
        // and the request would wait for an answer that can't come.
        std::lock_guard<std::mutex> lock(rig.mutex);
        rig.reply = Text(data + 1, size - 1);
    }
    // Even bytes ask for a package and odd ones for the list, so '\0' and '\1' in the seeds reach
    // one each.
    if (data[0] % 2 == 0) {
        std::string magnet;
        rig.gateway->RequestPackage(rig.address, "fuzz-package", magnet);
    } else {
        std::vector<std::string> ids;
        rig.gateway->RequestListOfAvailiblePackages(rig.address, ids);
    }
}

Seeds FuzzPeerReplySeeds() {
    // Puts the selector byte before a well-formed answer whose Content-Length fits the body:
    // ["a-id","b-id"] gives 15.
    auto answer = [](char request, const std::string& head, const std::string& body) {
        return std::string(1, request) + head + "Content-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    };
    return {
        answer('\0', "HTTP/1.1 201 Created\r\n", "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"),
        answer('\0', "HTTP/1.1 503 Busy\r\nRetry-After: 10\r\n", ""),
        answer('\0', "HTTP/1.1 404 Not Found\r\n", R"({"error_code":9})"),
        answer('\1', "HTTP/1.1 200 OK\r\n", R"(["a-id","b-id"])"),
        answer('\1', "HTTP/1.1 200 OK\r\n", R"({"first":"x-id"})"),
        answer('\1', "HTTP/1.1 500 Oops\r\n", R"({"error_code":5.7})"),
    };
}

}  // namespace Korvane::Fuzz
