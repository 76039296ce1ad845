#include "modules/LocalAPI/impl/LocalAPIImpl.h"

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "framework/ModuleDispatcher.h"
#include "http/ConnectionLimits.h"
#include "http/Server.h"
#include "logger/Log.h"
#include "logger/ScopeTracer.h"
#include "modules/Configurator/Configurator.h"
#include "modules/CurlAdapter/CurlAdapterInterface.h"
#include "modules/InternalAPI/InternalAPI.h"
#include "modules/LocalAPI/LocalAPI.h"
#include "modules/LocalAPI/impl/LocalMiddleware.h"
#include "modules/LocalAPI/impl/LocalRoutes.h"
#include "modules/UpdaterBrain/UpdaterBrain.h"
#include "utils/NetworkUtils.h"
#include "utils/ProcessResources.h"

namespace Korvane::Bax {

Module* CreateLocalAPI() { return new Korvane::Updater::LocalAPIImpl(); }

}  // namespace Korvane::Bax

namespace Korvane::Updater {

namespace {

constexpr const char* kChannel = "LocalAPI";
// The agent core's record of this unit; the last element is the unit name.
constexpr const char* kUnitPath = "/api/agent/v1/units/qsm-downloader";
constexpr long kDefaultConnectionTimeout = 120;  // seconds
// The server binds as soon as its thread runs; the bound is for a loaded machine.
constexpr std::chrono::seconds kListenWait{30};

unsigned WorkerCount() {
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : hardware;
}

std::string HttpAddress(const HostAddress& address) {
    return "http://" + Korvane::Bax::Utils::Network::JoinHostPort(address.host, address.port);
}

// The agent core's answer body is not needed; without a sink libcurl would
// copy it to standard output.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

LocalAPIImpl::LocalAPIImpl() : server_(kChannel, Korvane::Bax::Http::ServerThread::FailureLine::AfterTrace) {}

LocalAPIImpl::~LocalAPIImpl() {
    server_.Stop();
    curl_.reset();
    peerApi_.reset();
    brimel_.reset();
    configuration_.reset();
    brain_.reset();
}

bool LocalAPIImpl::Initialize(const Korvane::Bax::ModuleDispatcher& dispatcher) {
    brain_ = dispatcher.GetInterface<UpdaterBrain>();
    configuration_ = dispatcher.GetInterface<Configurator>();
    brimel_ = dispatcher.GetInterface<Korvane::Bax::BrimelProxyInterface>();
    peerApi_ = dispatcher.GetInterface<InternalAPI>();
    curl_ = dispatcher.GetInterface<CurlAdapterInterface>();
    return true;
}

void LocalAPIImpl::Start(const Korvane::Bax::ModuleDispatcher&) {
    // Departure: the address is registered with the agent core last, once
    // the server listens on it; before, a port held by another program was
    // registered all the same and clients were sent, with their tokens, to
    // that program. A server that cannot listen fails the start.
    brain_->ReloadSettings();
    peerApi_->ReloadSettings();
    StartServer();
    try {
        SendPortToBrimel();
    } catch (...) {
        server_.Stop();  // a start that failed leaves nothing serving
        throw;
    }
}

void LocalAPIImpl::StartServer() {
    server_.Start([this](Korvane::Bax::Http::Server& server) { ConfigureServer(server); });
    std::string failure;
    if (server_.WaitUntilListening(kListenWait, failure) == 0) {
        server_.Stop();
        const HostAddress listen = configuration_->GetUpdaterListen();
        throw std::runtime_error("cannot listen on " + listen.host + ":" + std::to_string(listen.port) + ": " +
                                 failure);
    }
}

void LocalAPIImpl::Finish() { server_.Stop(); }

void LocalAPIImpl::Finalize(const Korvane::Bax::ModuleDispatcher&) {
    brain_.reset();
    configuration_.reset();
    brimel_.reset();
    peerApi_.reset();
    curl_.reset();
}

void LocalAPIImpl::SendPortToBrimel() {
    const std::string url = HttpAddress(configuration_->GetBrimelAddress()) + kUnitPath;
    std::unique_ptr<CurlContext> context = curl_->CreateCurlContext(url);

    nlohmann::json location;
    location["location"] = HttpAddress(configuration_->GetUpdaterListen());
    const std::string body = location.dump();  // outlives the transfers below

    // The agent core is waited for no longer than a connection is (the
    // default when the setting holds no usable time).
    const int configured = configuration_->GetConnectionTimeout();
    const long timeout = configured > 0 ? configured : kDefaultConnectionTimeout;
    context->SetOpt(CURLOPT_POSTFIELDS, body.c_str());
    context->SetOpt(CURLOPT_CUSTOMREQUEST, "PUT");
    context->SetOpt(CURLOPT_WRITEFUNCTION, &DiscardBody);
    context->SetOpt(CURLOPT_CONNECTTIMEOUT, timeout);
    context->SetOpt(CURLOPT_TIMEOUT, timeout);
    KLOG(debug, kChannel) << "Sending '" << body << "' to '" << url << "'";

    long status = SendLocation(*context, false);
    if (status == 401) {
        KLOG(warning, kChannel) << "Couldn't send location request to brimel due authorization issues. Trying to "
                                   "refresh auth token.";
        status = SendLocation(*context, true);
    }
    if (status == 200) {
        KLOG(debug, kChannel) << "successfully update location for brimel";
    } else {
        KLOG(error, kChannel) << "brimel returns code: " << status;
    }
}

long LocalAPIImpl::SendLocation(CurlContext& context, bool forceToken) {
    const std::string token = brimel_->GetAuthorizationToken(forceToken);
    context.SetHeaders({{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
    context.Perform();
    return context.GetInfo<long>(CURLINFO_RESPONSE_CODE);
}

namespace {

// Anyone on the machine may connect: the connections are capped so that a
// flood leaves descriptors for downloads, the database and the agent core.
// All come from the loopback address, so only the total is capped.
Korvane::Bax::Http::ServerLimits LocalLimits() {
    Korvane::Bax::Http::ServerLimits limits;
    limits.maxConnections = Korvane::Bax::Http::ConnectionCapFor(Korvane::Bax::OpenFilesLimit());
    return limits;
}

}  // namespace

void LocalAPIImpl::ConfigureServer(Korvane::Bax::Http::Server& server) {
    LoadREST(server);
    const HostAddress listen = configuration_->GetUpdaterListen();
    server.SetPort(listen.port);
    server.SetBindAddress(listen.host);
    KLOG(info, kChannel) << "Starting local API on "
                         << Korvane::Bax::Utils::Network::JoinHostPort(listen.host, listen.port);
    server.SetWorkers(WorkerCount());
    server.SetLimits(LocalLimits());
}

void LocalAPIImpl::LoadREST(Korvane::Bax::Http::Server& server) {
    namespace Http = Korvane::Bax::Http;
    using Http::Method;
    using Http::Params;
    using Http::Request;
    using Http::Response;

    // The server owns the middleware (and with it the middleware's handle on
    // the agent-core proxy) through its before-handler.
    auto middleware = std::make_shared<LocalMiddleware>();
    middleware->SetProxy(brimel_);
    server.SetBeforeHandler([middleware](const Request& request, Response& response) {
        LocalMiddleware::context context;
        middleware->before_handle(request, response, context);
    });

    server.Route(Method::Get, "/qsm_downloader/api_version",
                 [](const Request& request, Response& response, const Params&) { ApiVersionRoute(request, response); });
    server.Route(Method::Get, "/qsm_downloader/version",
                 [this](const Request& request, Response& response, const Params&) {
                     UpdaterVersionRoute(*brain_, request, response);
                 });
    server.Route(Method::Post, "/qsm_downloader/api/1/update_indexes",
                 [this](const Request& request, Response& response, const Params&) {
                     UpdateIndexesRoute(*brain_, request, response);
                 });
    server.Route(Method::Get, "/qsm_downloader/api/1/check_for_update/<str>/<str>/<str>/<str>/<str>/<str>",
                 [this](const Request& request, Response& response, const Params& segments) {
                     CheckForUpdateRoute(*brain_, request, response, segments);
                 });
    server.Route(Method::Get, "/qsm_downloader/api/1/update/<str>/<str>/<str>/<str>/<str>/<str>",
                 [this](const Request& request, Response& response, const Params& segments) {
                     UpdateComponentRoute(*brain_, request, response, segments);
                 });
    server.Route(Method::Get, "/qsm_downloader/api/1/update/<str>/<str>/<str>/<str>",
                 [this](const Request& request, Response& response, const Params& segments) {
                     UpdateProductRoute(*brain_, request, response, segments);
                 });
    server.Route(
        Method::Get, "/qsm_downloader/api/1/status",
        [this](const Request& request, Response& response, const Params&) { StatusRoute(*brain_, request, response); });
    server.Route(Method::Put, "/qsm_downloader/api/1/settings_pack",
                 [this](const Request& request, Response& response, const Params&) {
                     SettingsPackRoute({settingsMutex_, *configuration_, *brain_, *peerApi_}, request, response);
                 });
    server.Route(Method::Post, "/qsm_downloader/api/1/drop_cache",
                 [this](const Request& request, Response& response, const Params&) {
                     DropCacheRoute(*brain_, request, response);
                 });
    server.Route(Method::Get, "/healthcheck", [](const Request& request, Response& response, const Params&) {
        HealthCheckRoute(request, response);
    });
}

}  // namespace Korvane::Updater
