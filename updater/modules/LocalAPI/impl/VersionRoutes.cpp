#include <string>
#include <vector>

#include "logger/Log.h"
#include "modules/LocalAPI/impl/LocalRoutes.h"
#include "modules/LocalAPI/impl/Result.h"
#include "modules/UpdaterBrain/UpdaterBrain.h"

namespace Korvane::Updater {

namespace {

constexpr const char* kChannel = "LocalAPI";
constexpr const char* kApiVersion = "1";
constexpr const char* kIndexUrlKey = "indexUrl";

}  // namespace

void ApiVersionRoute(const Http::Request&, Http::Response& response) {
    response.status = 200;
    response.body = kApiVersion;
}

void UpdaterVersionRoute(UpdaterBrain& brain, const Http::Request&, Http::Response& response) {
    response.status = 200;
    response.body = brain.GetUpdaterVersion();
}

void UpdateIndexesRoute(UpdaterBrain& brain, const Http::Request& request, Http::Response& response) {
    KLOG(debug, kChannel) << "[ >>>>>>>>> REST ]: " << request.target;
    const std::vector<std::string> urls = request.query.GetList(kIndexUrlKey);
    int status = 200;
    if (urls.empty()) {
        // Departs from the documented route, which answers 200 whatever the
        // refresh did: a failed refresh answers 500, as the query form does.
        status = brain.UpdateIndexesSync(true) ? 200 : 500;
    } else {
        bool allRefreshed = true;
        for (const std::string& url : urls) {
            // Every listed index is refreshed, also after a failure.
            allRefreshed = brain.UpdateIndexSync(url, true) && allRefreshed;
        }
        status = allRefreshed ? 200 : 500;
    }
    KLOG(debug, kChannel) << "[ REST <<<<<<<<<< ]: respond with HTTP " << status;
    response.status = status;
    response.body = ResultBody(status == 200 ? Result::OK : Result::FAILED);
}

}  // namespace Korvane::Updater
