#include "modules/CurlAdapter/CurlAdapterInterface.h"

#include "modules/CurlAdapter/impl/CurlTestSeam.h"
#include "utils/NetworkUtils.h"

#include <atomic>
#include <mutex>

namespace Korvane::Updater {
namespace {

// Only these are ever fetched, also after a redirect.
constexpr const char* kAllowedProtocols = "http,https,ftp,ftps";

// The low-speed limit: less than this many bytes per second for this many
// seconds in a row ends a transfer that asked for it.
constexpr long kLowSpeedBytesPerSecond = 1024;
constexpr long kLowSpeedSeconds = 30;
std::atomic<long> lowSpeedBytesPerSecond{kLowSpeedBytesPerSecond};
std::atomic<long> lowSpeedSeconds{kLowSpeedSeconds};

std::mutex caBundleMutex;
std::string caBundle;  // protected by caBundleMutex

std::string CaBundle() {
    std::lock_guard<std::mutex> lock(caBundleMutex);
    return caBundle;
}

}  // namespace

namespace Testing {

void SetCurlCaBundle(const std::string& path) {
    std::lock_guard<std::mutex> lock(caBundleMutex);
    caBundle = path;
}

void SetCurlLowSpeedLimit(long bytesPerSecond, long seconds) {
    lowSpeedBytesPerSecond = bytesPerSecond;
    lowSpeedSeconds = seconds;
}

}  // namespace Testing

CurlContext::CurlContext(const std::string& url) {
    handle_ = curl_easy_init();
    if (handle_ == nullptr) {
        throw CurlException(CURLE_FAILED_INIT, "curl_easy_init", "");
    }
    try {
        const std::string host = Bax::Utils::Network::ParseURI(url).host;
        SetOpt(CURLOPT_URL, url.c_str());
        SetOpt(CURLOPT_NOPROXY, host.c_str());
        SetOpt(CURLOPT_ERRORBUFFER, static_cast<char*>(errorBuffer_));
        SetOpt(CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
        SetOpt(CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
        if (const std::string bundle = CaBundle(); !bundle.empty()) {
            SetOpt(CURLOPT_CAINFO, bundle.c_str());
        }
    } catch (...) {
        curl_easy_cleanup(handle_);
        throw;
    }
}

CurlContext::~CurlContext() {
    curl_easy_cleanup(handle_);
    curl_slist_free_all(headers_);
}

CurlContext& CurlContext::LimitLowSpeed() {
    return SetOpt(CURLOPT_LOW_SPEED_LIMIT, lowSpeedBytesPerSecond.load())
        .SetOpt(CURLOPT_LOW_SPEED_TIME, lowSpeedSeconds.load());
}

CurlContext& CurlContext::SetHeaders(const std::map<std::string, std::string>& headers) {
    // libcurl must stop pointing at the old list before it is freed.
    SetOpt(CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_slist_free_all(headers_);
    headers_ = nullptr;
    if (headers.empty()) {
        return *this;
    }
    for (const auto& [key, value] : headers) {
        const std::string line = key + ": " + value;
        curl_slist* extended = curl_slist_append(headers_, line.c_str());
        if (extended == nullptr) {
            throw CurlException(CURLE_OUT_OF_MEMORY, "curl_slist_append", "");
        }
        headers_ = extended;
    }
    return SetOpt(CURLOPT_HTTPHEADER, headers_);
}

void CurlContext::Perform() {
    errorBuffer_[0] = '\0';
    CURLcode code = curl_easy_perform(handle_);
    if (code != CURLE_OK) {
        throw CurlException(code, "curl_easy_perform", std::string(errorBuffer_));
    }
}

}  // namespace Korvane::Updater
