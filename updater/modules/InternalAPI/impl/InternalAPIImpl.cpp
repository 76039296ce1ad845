/*
 * Serves a small HTTP API to peers and turns it on or off as the settings change. ReloadSettings
 * compares the mode and address with the stored state, then calls Shutdown, Run or both. Run
 * starts a server thread, which calls back into ConfigureServer for the address, limits and
 * routes, while the caller waits for the server to listen. The handlers answer from brain_, so
 * that handle must stay set until Shutdown has returned. listenMutex_ covers the address, which
 * the caller's thread writes and the server thread reads.
 */
#include "modules/InternalAPI/impl/InternalAPIImpl.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/ModuleDispatcher.h"
#include "http/ConnectionLimits.h"
#include "http/JsonValue.h"
#include "http/Server.h"
#include "http/ServerLog.h"
#include "logger/Log.h"
#include "logger/ScopeTracer.h"
#include "modules/Configurator/Configurator.h"
#include "modules/InternalAPI/impl/CrowLogHandler.h"
#include "modules/UpdaterBrain/UpdaterBrain.h"
#include "utils/NetworkUtils.h"
#include "utils/ProcessResources.h"

namespace Korvane::Bax {

Module* CreateUpdateAPIController() { return new Korvane::Updater::InternalAPIImpl(); }

}  // namespace Korvane::Bax

namespace Korvane::Updater {

namespace Http = Korvane::Bax::Http;

namespace {

constexpr const char* kChannel = "InternalAPI";
// Seconds a peer is told to wait before asking again for a package that is
// not ready. The header name's case matters to the peer client.
constexpr const char* kRetryAfterHeader = "Retry-After";
constexpr const char* kRetryAfterSeconds = "10";
// The server binds as soon as its thread runs; the bound is for a loaded machine.
constexpr std::chrono::seconds kListenWait{30};

unsigned WorkerCount() {
    // The standard lets this call return 0 when the count is unknown; one worker then still serves
    // requests.
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : hardware;
}

}  // namespace

InternalAPIImpl::InternalAPIImpl() : server_(kChannel, Http::ServerThread::FailureLine::WithinTrace) {}

// Covers a module destroyed without Finish or Finalize; after either of them running_ is false and
// this does nothing.
InternalAPIImpl::~InternalAPIImpl() { Shutdown(); }

bool InternalAPIImpl::Initialize(const Korvane::Bax::ModuleDispatcher& dispatcher) {
    configuration_ = dispatcher.GetInterface<Configurator>();
    brain_ = dispatcher.GetInterface<UpdaterBrain>();
    return true;
}

void InternalAPIImpl::Start(const Korvane::Bax::ModuleDispatcher& dispatcher) {
    const HostAddress address = configuration_->GetUpdaterAgentListen();
    Korvane::MutexLock lock(listenMutex_);
    listenHost_ = address.host;
    listenPort_ = address.port;
}

void InternalAPIImpl::Finish() { Shutdown(); }

void InternalAPIImpl::Finalize(const Korvane::Bax::ModuleDispatcher& dispatcher) {
    // The handlers use brain_: no server may outlive the handle.
    Shutdown();
    brain_.reset();
    configuration_.reset();
}

void InternalAPIImpl::ReloadSettings() {
    // Both getters run before any member changes, so an exception from them leaves the stored
    // address and a running server as they were.
    const Types::UpdaterMode mode = configuration_->GetEffectiveUpdaterMode();
    const HostAddress address = configuration_->GetUpdaterAgentListen();

    bool addressChanged = false;
    {
        // The lock must end with this block: Shutdown waits for the server thread, which may
        // itself be waiting for listenMutex_ in ConfigureServer.
        Korvane::MutexLock lock(listenMutex_);
        if (address.host != listenHost_ || address.port != listenPort_) {
            listenHost_ = address.host;
            listenPort_ = address.port;
            addressChanged = true;
        }
    }
    const bool agentMode = mode == Types::UpdaterMode::UpdaterAgent;
    // Moving from port 8080 to 8081 in agent mode stops the server here, and the next test starts
    // it again on the new port. Leaving agent mode only stops it. With neither change a running
    // server is left alone.
    if (running_ && (addressChanged || !agentMode)) {
        Shutdown();
    }
    // Tests running_ and not addressChanged, so a start that failed is tried again by the next
    // call even with the same address.
    if (agentMode && !running_) {
        Run();
    }
}

void InternalAPIImpl::Run() {
    // Must be set before the failure path below, because Shutdown returns at once while it is
    // false and would leave the server thread unstopped.
    running_ = true;
    server_.Start([this](Http::Server& server) { ConfigureServer(server); });
    // Departure: the caller learns that the peer server cannot listen (a
    // start then fails) instead of the failure being only logged.
    std::string failure;
    // A result of 0 means the server did not come to listen, and failure then holds the reason for
    // the exception text; any other result is success.
    if (server_.WaitUntilListening(kListenWait, failure) != 0) {
        return;
    }
    Shutdown();
    std::string host;
    std::uint16_t port = 0;
    {
        // Copies the address, so that the message is built and thrown without holding the lock.
        Korvane::MutexLock lock(listenMutex_);
        host = listenHost_;
        port = listenPort_;
    }
    throw PeerServerCannotListen("cannot listen on " + host + ":" + std::to_string(port) + ": " + failure);
}

void InternalAPIImpl::Shutdown() {
    if (!running_) {
        return;
    }
    KLOG(debug, kChannel) << "Stopping internal api.";
    server_.Stop();
    // Cleared only after Stop has returned, so a false value tells ReloadSettings that a new
    // server may be started.
    running_ = false;
}

namespace {

// 64 * 1024 gives 65536 bytes, far more than the single "guid" member that the package route
// reads.
constexpr std::size_t kPeerBodyLimit = 64 * 1024;
constexpr std::size_t kPeerConnectionsPerAddress = 32;

// Anyone on the network may connect. The peer API's requests are small JSON
// documents, and connections are capped in all and per remote address, so
// that a flood leaves descriptors for downloads, the database and the agent
// core.
Http::ServerLimits PeerLimits() {
    Http::ServerLimits limits;
    limits.bodyLimit = kPeerBodyLimit;
    limits.maxConnections = Http::ConnectionCapFor(Korvane::Bax::OpenFilesLimit());
    limits.maxConnectionsPerAddress = kPeerConnectionsPerAddress;
    return limits;
}

}  // namespace

void InternalAPIImpl::ConfigureServer(Http::Server& server) {
    // Held to the end, so that host and port are read as one pair and the logged address is the
    // one being bound. The caller's thread must not hold this lock while it waits for the server.
    Korvane::MutexLock lock(listenMutex_);
    // Created at the first start and reused by later ones, so a restart installs the same bridge
    // again.
    if (!logBridge_) {
        logBridge_ = std::make_shared<CrowLogHandler>();
    }
    server.SetPort(listenPort_);
    server.SetBindAddress(listenHost_);
    KLOG(info, kChannel) << "Starting internal API on '"
                         << Korvane::Bax::Utils::Network::JoinHostPort(listenHost_, listenPort_) << "'";
    // This only registers the handlers; they run later on the server's workers and take no
    // listenMutex_.
    LoadUpdaterAgentApi(server);
    server.SetWorkers(WorkerCount());
    server.SetLimits(PeerLimits());
    Http::SetLogHandler(logBridge_);
}

void InternalAPIImpl::LoadUpdaterAgentApi(Http::Server& server) {
    server.Route(Http::Method::Post, "/api/1/package",
                 [this](const Http::Request& request, Http::Response& response, const Http::Params&) {
                     KLOG(debug, kChannel) << "[ >>>>>>>>> InternalREST ]: " << request.target << ": " << request.body;
                     const auto body = Http::JsonValue::Parse(request.body);
                     if (!body) {
                         KLOG(error, kChannel) << "Failed to parse request body.";
                         response.status = 400;
                         return;
                     }
                     // A body that is not an object, or lacks a string "guid", throws:
                     // the server layer answers 500 and logs it.
                     const std::string packageId = body->Get("guid").AsString();
                     std::string magnet;
                     const HttpResult result = brain_->GetMagnet(packageId, magnet);
                     response.status = static_cast<int>(result.status);
                     // The brain's status decides the body: 201 sends the bare magnet link, 503
                     // sends no body but a Retry-After of 10 seconds, and any other status, even
                     // 200, sends a JSON object holding only "error_code".
                     if (result.status == 201) {
                         response.body = magnet;
                     } else if (result.status == 503) {
                         response.SetHeader(kRetryAfterHeader, kRetryAfterSeconds);
                     } else {
                         nlohmann::json error;
                         error["error_code"] = static_cast<int>(result.error_code);
                         response.body = error.dump();
                     }
                     KLOG(debug, kChannel)
                         << "[ <<<<<<<<< InternalREST ]: HTTP " << response.status << ": " << response.body;
                 });

    server.Route(Http::Method::Get, "/api/1/packages",
                 [this](const Http::Request& request, Http::Response& response, const Http::Params&) {
                     KLOG(debug, kChannel) << "[ >>>>>>>>> InternalREST ]: " << request.target;
                     std::vector<std::string> packageIds;
                     brain_->RequestAvailablePackages(packageIds);
                     response.status = 200;
                     response.SetHeader("Content-Type", "application/json");
                     // An empty list is sent as "[]", so the peer gets a JSON array in either
                     // case.
                     response.body = nlohmann::json(packageIds).dump();
                     KLOG(debug, kChannel) << "[ <<<<<<<<< InternalREST ]: " << response.body;
                 });

    server.Route(Http::Method::Get, "/api_version",
                 [](const Http::Request&, Http::Response& response, const Http::Params&) {
                     response.status = 200;
                     response.body = "1";
                 });

    KLOG(info, kChannel) << "Loaded";
}

}  // namespace Korvane::Updater
