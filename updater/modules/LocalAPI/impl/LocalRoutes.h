// The route handlers of the local REST API. Each receives what it works on
// explicitly; LocalAPIImpl::LoadREST binds them to its interface handles,
// which stay fixed while the server runs.
//
// Handlers run on the server's workers, several at once. They catch nothing
// unless said otherwise: an exception leaving a handler is answered by the
// server layer with 500 and an empty body (its text goes to the layer's log
// only, never to the client).
#pragma once

#include "http/Request.h"
#include "http/Response.h"
#include "http/Router.h"
#include "utils/Mutex.h"

namespace Korvane::Updater {

class Configurator;
class InternalAPI;
class UpdaterBrain;

namespace Http = Korvane::Bax::Http;

// GET /qsm_downloader/api_version: 200 "1".
void ApiVersionRoute(const Http::Request& request, Http::Response& response);
// GET /qsm_downloader/version: 200 with the brain's version text.
void UpdaterVersionRoute(UpdaterBrain& brain, const Http::Request& request, Http::Response& response);
// POST /qsm_downloader/api/1/update_indexes[?indexUrl[]=...]: refreshes every
// configured index, or the listed ones, on this worker; 200 {"result":"ok"}
// or 500 {"result":"operation failed"} when a listed refresh failed.
void UpdateIndexesRoute(UpdaterBrain& brain, const Http::Request& request, Http::Response& response);

// GET .../check_for_update/<guid>/<version>/<os>/<arch>/<componentId>/<componentVersion>
void CheckForUpdateRoute(UpdaterBrain& brain, const Http::Request& request, Http::Response& response,
                         const Http::Params& segments);
// GET .../update/<guid>/<version>/<os>/<arch>/<componentId>/<componentVersion>
void UpdateComponentRoute(UpdaterBrain& brain, const Http::Request& request, Http::Response& response,
                          const Http::Params& segments);
// GET .../update/<guid>/<version>/<os>/<arch>
void UpdateProductRoute(UpdaterBrain& brain, const Http::Request& request, Http::Response& response,
                        const Http::Params& segments);

// GET /qsm_downloader/api/1/status: 200 {"cache_size":n,"cache_usage":n}.
void StatusRoute(UpdaterBrain& brain, const Http::Request& request, Http::Response& response);
// POST /qsm_downloader/api/1/drop_cache: 200 {"result":"ok"} once the brain
// has dropped what is not in use.
void DropCacheRoute(UpdaterBrain& brain, const Http::Request& request, Http::Response& response);
// GET /healthcheck: 200 {"result":"ok"}.
void HealthCheckRoute(const Http::Request& request, Http::Response& response);

// What the settings route changes and the lock that serialises it.
struct SettingsRouteTargets {
    Korvane::Mutex& settingsMutex;  // held from the first key to the answer
    Configurator& configuration;
    UpdaterBrain& brain;
    InternalAPI& peerApi;
};

// PUT /qsm_downloader/api/1/settings_pack: checks the settings document key
// by key, applies it, saves the settings and reloads the brain and the peer
// API. Refusals: 400 with an empty body (not one JSON value) or a short
// text, 500 {"error":"Invalid cache path.","error_code":6}. The value of
// "AuthToken" never reaches the log.
void SettingsPackRoute(const SettingsRouteTargets& targets, const Http::Request& request, Http::Response& response);

}  // namespace Korvane::Updater
