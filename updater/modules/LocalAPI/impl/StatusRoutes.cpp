/*
 * Answers the status, cache drop and health check requests. The first two call the brain and set
 * 200 only after it returns; an exception from it is not caught here and goes to the server layer.
 * The health check never touches the brain.
 */
#include <nlohmann/json.hpp>

#include "logger/Log.h"
#include "modules/LocalAPI/impl/LocalRoutes.h"
#include "modules/LocalAPI/impl/Result.h"
#include "modules/UpdaterBrain/UpdaterBrain.h"

namespace Korvane::Updater {

namespace {

constexpr const char* kChannel = "LocalAPI";

}  // namespace

void StatusRoute(UpdaterBrain& brain, const Http::Request&, Http::Response& response) {
    UpdaterBrain::UpdaterStatus status;
    brain.GetStatus(&status);
    nlohmann::json body;
    body["cache_size"] = status.cache_size;
    body["cache_usage"] = status.cache_usage;
    response.status = 200;
    response.body = body.dump();
}

void DropCacheRoute(UpdaterBrain& brain, const Http::Request& request, Http::Response& response) {
    KLOG(debug, kChannel) << "[ >>>>>>>>> REST ]: " << request.target;
    brain.DropCache();
    KLOG(debug, kChannel) << "[ REST <<<<<<<<<< ]: respond with HTTP " << 200;
    response.status = 200;
    response.body = ResultBody(Result::OK);
}

void HealthCheckRoute(const Http::Request& request, Http::Response& response) {
    KLOG(debug, kChannel) << "[ >>>>>>>>> REST ]: " << request.target;
    KLOG(debug, kChannel) << "[ REST <<<<<<<<<< ]: respond with HTTP " << 200;
    // Built by the first request; initialisation of a local static is thread-safe in C++, so
    // workers arriving together share one finished string.
    static const std::string okBody = ResultBody(Result::OK);  // the answer to every health check
    response.status = 200;
    response.body = okBody;
}

}  // namespace Korvane::Updater
