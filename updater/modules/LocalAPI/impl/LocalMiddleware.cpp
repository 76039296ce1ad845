#include "modules/LocalAPI/impl/LocalMiddleware.h"

#include <string>
#include <utility>
#include <vector>

#include "logger/Log.h"
#include "modules/LocalAPI/impl/ErrorCodeText.h"

namespace Korvane::Updater {

namespace Http = Korvane::Bax::Http;

namespace {

constexpr const char* kChannel = "LocalMiddleware";
constexpr const char* kAuthorizationHeader = "Authorization";
constexpr const char* kHealthCheckPath = "/healthcheck";

// The accepted scheme words, tried in this order; letter case must match.
const std::vector<std::string> AUTHORIZATION_TOKENS = {"bearer", "Bearer"};

// The token of an Authorization value: after a scheme word, everything past
// the word and the one character that follows it (whatever it is); without
// a scheme word, the whole value.
std::string ExtractToken(const std::string& value) {
    for (const std::string& word : AUTHORIZATION_TOKENS) {
        if (value.compare(0, word.size(), word) == 0) {
            const size_t skip = word.size() + 1;
            return value.size() > skip ? value.substr(skip) : std::string();
        }
    }
    return value;
}

}  // namespace

void LocalMiddleware::SetProxy(Korvane::Bax::InterfacePtr<Korvane::Bax::BrimelProxyInterface> proxy) {
    proxy_ = std::move(proxy);
}

bool LocalMiddleware::Authorize(const Http::Request& request) const {
    if (request.method == Http::Method::Get && request.path == kHealthCheckPath) {
        return true;
    }
    const std::string value = request.GetHeader(kAuthorizationHeader);
    if (value.empty()) {
        KLOG(warning, kChannel) << "Authorize fail. There is no " << kAuthorizationHeader << " header";
    }
    Korvane::Bax::BrimelProxyInterface* proxy = proxy_.get();
    if (proxy == nullptr) {
        KLOG(error, kChannel) << "Authorize fail. BrimelProxy is nullptr";
        return false;
    }
    return proxy->VerifyAuthorizationToken(ExtractToken(value));
}

void LocalMiddleware::before_handle(const Http::Request& request, Http::Response& response, context&) const {
    if (Authorize(request)) {
        return;
    }
    response.status = 500;
    response.body = ErrorBody(ErrorCode::WrongToken);
    KLOG(warning, kChannel) << "Request: " << request.target << " failed Authorization";
    response.End();
}

}  // namespace Korvane::Updater
