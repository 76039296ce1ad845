#include "modules/UpdaterAPIGateway/impl/UpdaterAPIGatewayImpl.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "utils/JsonNesting.h"

#include "framework/ModuleDispatcher.h"
#include "logger/Log.h"
#include "modules/Configurator/Configurator.h"
#include "modules/CurlAdapter/CurlAdapterInterface.h"

namespace Korvane::Updater {
namespace {

constexpr const char* kChannel = "UpdaterAPIGateway";
// Replies of the peer API are a magnet link or a list of package ids; an
// agent is not trusted to bound them itself, so neither the body nor the
// header text may grow past this (the transfer then fails as a write error).
constexpr std::size_t kMaxReplyBytes = 16u * 1024u * 1024u;
// The longest a peer API request may take. Departs from the documented
// behaviour, which gives a request the whole IndexDownloadTimeout (600 s by
// default): an agent that accepts and never answers then holds a download for
// ten minutes per request, while its replies are a few bytes.
constexpr int kMaxRequestSeconds = 30;

// The whole-request limit in seconds: IndexDownloadTimeout, at most 30 s (a
// setting of 0 or less, which libcurl would read as no limit, gives 30 s).
int RequestTimeLimit(int indexDownloadTimeout) {
    return indexDownloadTimeout > 0 ? std::min(indexDownloadTimeout, kMaxRequestSeconds) : kMaxRequestSeconds;
}

// The ErrorCode an agent put in an error body. Numbers convert (fractions cut
// toward zero), booleans give 0 or 1; anything else throws.
ErrorCode ErrorCodeFromJson(const nlohmann::json& value) {
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!std::isfinite(number) || number <= double(std::numeric_limits<std::int64_t>::min()) ||
            number >= double(std::numeric_limits<std::int64_t>::max())) {
            throw std::out_of_range("error_code out of range");
        }
        return static_cast<ErrorCode>(static_cast<std::uint32_t>(static_cast<std::int64_t>(number)));
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? static_cast<ErrorCode>(1) : ErrorCode::NoError;
    }
    if (value.is_number()) {
        return static_cast<ErrorCode>(static_cast<std::uint32_t>(value.get<std::int64_t>()));
    }
    throw std::invalid_argument("error_code is not a number: " + value.dump());
}

// The digits of the first "Retry-After:" header line that holds white space
// (ECMAScript's \s), at least one digit and then CR LF, as the pattern
// "Retry-After:\s*(\d+)\r\n" would find them; nullopt when there is none.
// A linear scan: each character is looked at a bounded number of times.
std::optional<std::string> RetryAfterSeconds(const std::string& headers) {
    static constexpr std::string_view kName = "Retry-After:";
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    for (std::size_t at = headers.find(kName); at != std::string::npos; at = headers.find(kName, at + 1)) {
        std::size_t pos = at + kName.size();
        while (pos < headers.size() && isSpace(headers[pos])) ++pos;
        const std::size_t digits = pos;
        while (pos < headers.size() && isDigit(headers[pos])) ++pos;
        if (pos > digits && headers.compare(pos, 2, "\r\n") == 0) {
            return headers.substr(digits, pos - digits);
        }
    }
    return std::nullopt;
}

// Parses a peer's reply; a document nested deeper than the JSON nesting
// limit is refused like a malformed one, before anything walks it.
nlohmann::json ParseReply(const std::string& reply) {
    if (!Korvane::Bax::Utils::JsonNestingWithin(reply)) {
        throw std::invalid_argument("reply nested too deeply");
    }
    return nlohmann::json::parse(reply);
}

ErrorCode ErrorCodeOfCurlFailure(CURLcode code) {
    switch (code) {
        case CURLE_FAILED_INIT: return ErrorCode::UnexpectedError;
        case CURLE_COULDNT_RESOLVE_HOST: return ErrorCode::DnsFailure;
        case CURLE_COULDNT_CONNECT: return ErrorCode::ConnectionFailed;
        case CURLE_OPERATION_TIMEDOUT: return ErrorCode::DownloadTimeout;
        default: return ErrorCode::NetworkError;
    }
}

}  // namespace

// libcurl's write function of this module, for the body and (no header
// function being set) for the header lines: appends to the std::string the
// user pointer points at.
size_t WriteCallback(void* data, size_t size, size_t nmemb, void* userp) {
    auto* target = static_cast<std::string*>(userp);
    const size_t bytes = size * nmemb;
    if (bytes > kMaxReplyBytes - std::min(target->size(), kMaxReplyBytes)) {
        return 0;
    }
    target->append(static_cast<const char*>(data), bytes);
    return bytes;
}

UpdaterAPIGatewayImpl::UpdaterAPIGatewayImpl() = default;

UpdaterAPIGatewayImpl::~UpdaterAPIGatewayImpl() {
    configurator_.reset();
    curlAdapter_.reset();
}

bool UpdaterAPIGatewayImpl::Initialize(const Korvane::Bax::ModuleDispatcher& dispatcher) {
    configurator_ = dispatcher.GetInterface<Configurator>();
    curlAdapter_ = dispatcher.GetInterface<CurlAdapterInterface>();
    return true;
}

void UpdaterAPIGatewayImpl::Finalize(const Korvane::Bax::ModuleDispatcher& dispatcher) {
    configurator_.reset();
    curlAdapter_.reset();
}

HttpResult UpdaterAPIGatewayImpl::SendRequest(const std::string& url, std::string& reply, const std::string& body) {
    reply.clear();
    std::string headerText;
    long status = 0;
    try {
        std::unique_ptr<CurlContext> curl = curlAdapter_->CreateCurlContext(url);
        KLOG(debug, kChannel) << "formed request " << url;
        // The agent text carries no scheme: it is always plain HTTP, also for
        // a host name that libcurl would otherwise take for an FTP server.
        curl->SetOpt(CURLOPT_DEFAULT_PROTOCOL, "http");
        if (!body.empty()) {
            curl->SetOpt(CURLOPT_POSTFIELDS, body.c_str());
        }
        curl->SetOpt(CURLOPT_CONNECTTIMEOUT, configurator_->GetConnectionTimeout())
            .SetOpt(CURLOPT_TIMEOUT, RequestTimeLimit(configurator_->GetIndexDownloadTimeout()));
        // Departs from the documented behaviour (no low-speed limit): an agent
        // that trickles its answer is cut off after 30 s below 1 KiB/s.
        curl->LimitLowSpeed();
        curl->SetOpt(CURLOPT_WRITEFUNCTION, &WriteCallback)
            .SetOpt(CURLOPT_WRITEDATA, &reply)
            .SetOpt(CURLOPT_HEADERDATA, &headerText);
        curl->Perform();
        status = curl->GetInfo<long>(CURLINFO_RESPONSE_CODE);
    } catch (const CurlException& e) {
        KLOG(error, kChannel) << e.what();
        return {500, ErrorCodeOfCurlFailure(e.GetCode())};
    }

    if (status >= 200 && status <= 230) {
        KLOG(debug, kChannel) << url << " OK";
        return {201, ErrorCode::NoError};
    }
    if (status == 503) {
        if (std::optional<std::string> seconds = RetryAfterSeconds(headerText)) {
            reply = std::move(*seconds);
            KLOG(debug, kChannel) << url << " 503, need to retry after " << reply;
        } else {
            reply = "5";
            KLOG(error, kChannel) << url << " 503, but header is invalid:" << headerText << ", forcing to 5s";
        }
        return {503, ErrorCode::NoError};
    }
    KLOG(error, kChannel) << "request: " << url << " status: " << status;
    try {
        return {500, ErrorCodeFromJson(ParseReply(reply).at("error_code"))};
    } catch (const std::exception& e) {
        KLOG(warning, kChannel) << e.what();
        return {500, ErrorCode::UnexpectedError};
    }
}

HttpResult UpdaterAPIGatewayImpl::RequestPackage(const std::string& agent, const std::string& guid,
                                                 std::string& magnet) {
    const std::string body = nlohmann::json{{"guid", guid}}.dump();
    const HttpResult result = SendRequest(agent + "/api/1/package", magnet, body);
    if (result.status == 201 && magnet.empty()) {
        KLOG(error, kChannel) << "response status is ok, but magnet is empty";
        return {500, ErrorCode::UnexpectedError};
    }
    return result;
}

HttpResult UpdaterAPIGatewayImpl::RequestListOfAvailiblePackages(const std::string& agent,
                                                                 std::vector<std::string>& guids) {
    std::string reply;
    const HttpResult result = SendRequest(agent + "/api/1/packages", reply, "");
    if (result.status != 201) {
        return result;
    }
    KLOG(debug, kChannel) << "raw response from " << agent << " '" << reply << "'";
    try {
        const nlohmann::json document = ParseReply(reply);
        KLOG(debug, kChannel) << "updater: response -> " << document.dump();
        // Iteration gives the elements of an array, the member values of an
        // object, nothing for null and the value itself for a scalar.
        for (const nlohmann::json& element : document) {
            guids.push_back(element.get<std::string>());
        }
    } catch (const std::exception& e) {
        KLOG(error, kChannel) << e.what();
        return {500, ErrorCode::UnexpectedError};
    }
    return result;
}

}  // namespace Korvane::Updater

namespace Korvane::Bax {

Module* CreateUpdaterAPIGateway() { return new Updater::UpdaterAPIGatewayImpl(); }

}  // namespace Korvane::Bax
