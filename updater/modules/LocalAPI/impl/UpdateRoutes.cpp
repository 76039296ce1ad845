/*
 * Serves the three update routes through one handler: it reads the query flags and path segments,
 * builds the request for the brain, and turns the brain's status into the HTTP answer. The route
 * value picks both the brain call and the shape of the answer. Nothing is kept between requests,
 * and exceptions are left to the server layer.
 */
#include <cstdint>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "logger/Log.h"
#include "modules/LocalAPI/impl/ErrorCodeText.h"
#include "modules/LocalAPI/impl/LocalRoutes.h"
#include "modules/LocalAPI/impl/Result.h"
#include "modules/UpdaterBrain/UpdaterBrain.h"
#include "utils/HTTPHelpers.h"
#include "utils/Utils.h"

namespace Korvane::Updater {

namespace {

constexpr const char* kChannel = "LocalAPI";
constexpr const char* kLangKey = "lang";
constexpr const char* kVersionMatchKey = "version_match";
constexpr const char* kRetryAfterHeader = "Retry-After";
constexpr const char* kRetryAfterSeconds = "10";
constexpr const char* kContentTypeHeader = "Content-Type";
constexpr const char* kJsonContentType = "application/json";

// Decides which brain call is made and which members the answer carries; a new value needs a look
// at each comparison below, as they are not switches.
enum class UpdateRoute { CheckForUpdate, UpdateComponent, UpdateProduct };

// Path segments of the update routes.
enum Segment : size_t { kGuid = 0, kVersion, kOs, kArch, kComponentId, kComponentVersion };

struct QueryFlags {
    std::string lang;
    bool versionMatch = false;
};

QueryFlags ReadQuery(const Http::Request& request) {
    QueryFlags flags;
    // An absent key reads as empty text, so the brain cannot tell it from "lang=".
    flags.lang = request.query.Get(kLangKey).value_or("");
    const std::string match = request.query.Get(kVersionMatchKey).value_or("");
    flags.versionMatch = Korvane::Bax::Utils::IsAny(match, {"1", "true", "yes"}, true);
    return flags;
}

// Any value but zero counts as a patch: 0 gives "FULL", 1 gives "PATCH".
const char* UpdateTypeText(std::int32_t type) { return type != 0 ? "PATCH" : "FULL"; }

// The 503 body: the package's size when the brain supplied it for this route.
template <class Details>
void WriteFileSize(const UpdateResponse& answer, Http::Response& response) {
    // Without details the 503 keeps its Retry-After header and has no body.
    if (!answer.details) {
        return;
    }
    // The wrong alternative throws: the server layer answers 500.
    const std::int64_t size = std::get<Details>(*answer.details).file_size;
    nlohmann::json body;
    body["file_size"] = size;
    response.body = body.dump();
}

// Copies the brain's status to the response unchanged, then adds the body and headers that fit the
// status and route. The result is read only for 201.
void WriteAnswer(UpdateRoute route, const UpdateResponse& answer, const UpdaterBrain::UpdateResult& result,
                 Http::Response& response) {
    const std::uint32_t status = answer.httpResult.status;
    response.status = static_cast<int>(status);
    switch (status) {
        case 200:
            // A product answer with 200 has no body; the component routes say that the latest
            // version is installed.
            if (route != UpdateRoute::UpdateProduct) {
                response.body = ResultBody(Result::LATEST_INSTALLED);
            }
            return;
        case 201: {
            nlohmann::json body;
            // A check reports only type and version; the two update routes also give the path from
            // the result.
            if (route != UpdateRoute::CheckForUpdate) {
                body["path"] = result.path;
            }
            // For a product the type is fixed and result.type is not consulted.
            body["type"] = route == UpdateRoute::UpdateProduct ? "FULL" : UpdateTypeText(result.type);
            body["version"] = result.version;
            response.body = body.dump();  // a text that is not UTF-8 throws here
            response.SetHeader(kContentTypeHeader, kJsonContentType);
            return;
        }
        // These statuses go out with an empty body, unlike the other failures, which get an error
        // body from the default case.
        case 400:
        case 403:
        case 404: return;
        case 503:
            KLOG(debug, kChannel) << "UpdaterBrain returned RETRY_LATER code";
            response.SetHeader(kRetryAfterHeader, kRetryAfterSeconds);
            if (route == UpdateRoute::UpdateComponent) {
                WriteFileSize<UpdateComponentResult>(answer, response);
            } else if (route == UpdateRoute::UpdateProduct) {
                WriteFileSize<UpdateProductResult>(answer, response);
            }
            return;
        default: response.body = ErrorBody(answer.httpResult.error_code); return;
    }
}

void HandleUpdateRoute(UpdateRoute route, UpdaterBrain& brain, const Http::Request& request, Http::Response& response,
                       const Http::Params& segments) {
    KLOG(debug, kChannel) << "[ >>>>>>>>> REST ]: " << request.target;
    const QueryFlags flags = ReadQuery(request);
    // The guid and the component id are URL-decoded here; the other segments are passed on as the
    // router delivered them.
    const std::string guid = Korvane::Bax::Net::UrlDecode(segments.at(kGuid));

    UpdaterBrain::UpdateResult result;
    UpdateResponse answer;
    // The product route has four segments, so the component ones may be read only in the other
    // branch.
    if (route == UpdateRoute::UpdateProduct) {
        const UpdaterBrain::ProductRequest product(guid, segments.at(kVersion), segments.at(kOs), segments.at(kArch),
                                                   flags.lang, flags.versionMatch);
        answer = brain.UpdateProduct(product, &result);
    } else {
        // Here version_match belongs to the component request, and the product request gets a
        // fixed true. Without the key in the query, the product still gets true.
        const UpdaterBrain::ProductRequest product(guid, segments.at(kVersion), segments.at(kOs), segments.at(kArch),
                                                   flags.lang, true);
        const std::string componentId = Korvane::Bax::Net::UrlDecode(segments.at(kComponentId));
        const UpdaterBrain::ComponentRequest component(product, componentId, segments.at(kComponentVersion),
                                                       flags.versionMatch);
        answer = route == UpdateRoute::CheckForUpdate ? brain.CheckForAvailableUpdateComponent(component, &result)
                                                      : brain.UpdateComponent(component, &result);
    }
    // Logs the brain's status before the answer is built; if WriteAnswer throws, the client gets
    // the server layer's 500 instead.
    KLOG(debug, kChannel) << "[ REST <<<<<<<<<< ]: respond with HTTP " << answer.httpResult.status;
    WriteAnswer(route, answer, result, response);
}

}  // namespace

void CheckForUpdateRoute(UpdaterBrain& brain, const Http::Request& request, Http::Response& response,
                         const Http::Params& segments) {
    HandleUpdateRoute(UpdateRoute::CheckForUpdate, brain, request, response, segments);
}

void UpdateComponentRoute(UpdaterBrain& brain, const Http::Request& request, Http::Response& response,
                          const Http::Params& segments) {
    HandleUpdateRoute(UpdateRoute::UpdateComponent, brain, request, response, segments);
}

void UpdateProductRoute(UpdaterBrain& brain, const Http::Request& request, Http::Response& response,
                        const Http::Params& segments) {
    HandleUpdateRoute(UpdateRoute::UpdateProduct, brain, request, response, segments);
}

}  // namespace Korvane::Updater
