#include "modules/CurlAdapter/CurlAdapterInterface.h"

#include "modules/CurlAdapter/impl/CurlTestSeam.h"

#include <strings.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

namespace Korvane::Updater {
namespace {

// Only these are ever fetched, also after a redirect.
constexpr const char* kAllowedProtocols = "http,https,ftp,ftps";
// A transfer that began with https never leaves it on a redirect.
constexpr const char* kHttpsOnly = "https";
// Redirects followed in one transfer, at most; one more ends it as a loop.
constexpr long kMaxRedirects = 10;

// The low-speed limit: less than this many bytes per second for this many
// seconds in a row ends a transfer that asked for it.
constexpr long kLowSpeedBytesPerSecond = 1024;
constexpr long kLowSpeedSeconds = 30;
std::atomic<long> lowSpeedBytesPerSecond{kLowSpeedBytesPerSecond};
std::atomic<long> lowSpeedSeconds{kLowSpeedSeconds};

// No byte for this long ends a transfer that asked for it.
constexpr long kSilenceSeconds = 60;
std::atomic<long> silenceSeconds{kSilenceSeconds};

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

void SetCurlSilenceLimit(long seconds) { silenceSeconds = seconds; }

}  // namespace Testing

CurlContext::CurlContext(const std::string& url, std::function<bool()> stopRequested)
    : httpsOnly_(strncasecmp(url.c_str(), "https://", 8) == 0), stopRequested_(std::move(stopRequested)) {
    handle_ = curl_easy_init();
    if (handle_ == nullptr) {
        throw CurlException(CURLE_FAILED_INIT, "curl_easy_init", "");
    }
    try {
        SetOpt(CURLOPT_URL, url.c_str());
        // Departs from excluding only the URL's own host from proxying: a
        // redirect to another host, or a host the URL split did not find
        // (an IPv6 literal), then went through the environment's proxy. No
        // transfer of the updater uses a proxy: an empty proxy turns off the
        // environment's, and "*" excludes every host besides.
        SetOpt(CURLOPT_PROXY, "");
        SetOpt(CURLOPT_NOPROXY, "*");
        SetOpt(CURLOPT_ERRORBUFFER, static_cast<char*>(errorBuffer_));
        SetOpt(CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
        SetOpt(CURLOPT_REDIR_PROTOCOLS_STR, httpsOnly_ ? kHttpsOnly : kAllowedProtocols);
        SetOpt(CURLOPT_MAXREDIRS, kMaxRedirects);
        // A connection whose peer vanished without a word is found out by
        // the system (libcurl's default idle time and interval of 60 s).
        SetOpt(CURLOPT_TCP_KEEPALIVE, 1L);
        SetOpt(CURLOPT_XFERINFOFUNCTION, &CurlContext::Progress);
        SetOpt(CURLOPT_XFERINFODATA, static_cast<void*>(this));
        SetOpt(CURLOPT_NOPROGRESS, 0L);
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

CurlContext& CurlContext::EndWhenSilent() {
    silenceLimit_ = std::chrono::seconds(silenceSeconds.load());
    return *this;
}

CurlContext& CurlContext::OnProgress(ProgressHook hook) {
    progress_ = std::move(hook);
    return *this;
}

int CurlContext::Progress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
    return static_cast<CurlContext*>(self)->ProgressStep(dltotal, dlnow) ? 0 : 1;
}

bool CurlContext::ProgressStep(curl_off_t total, curl_off_t received) {
    if (stopRequested_ && stopRequested_()) {
        abort_ = Abort::Stopped;
        return false;
    }
    if (silenceLimit_ > std::chrono::steady_clock::duration::zero()) {
        const auto now = std::chrono::steady_clock::now();
        // The count starts again on each redirect: any change is news.
        if (received != lastReceived_) {
            lastReceived_ = received;
            lastByteAt_ = now;
        } else if (now - lastByteAt_ >= silenceLimit_) {
            abort_ = Abort::Silent;
            return false;
        }
    }
    if (progress_) progress_(total, received);
    return true;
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
    abort_ = Abort::None;
    lastReceived_ = 0;
    lastByteAt_ = std::chrono::steady_clock::now();
    // Once the stop is requested, no transfer begins.
    if (stopRequested_ && stopRequested_()) {
        abort_ = Abort::Stopped;
        throw CurlException(CURLE_ABORTED_BY_CALLBACK, "curl_easy_perform", FailureText(CURLE_ABORTED_BY_CALLBACK));
    }
    CURLcode code = curl_easy_perform(handle_);
    if (code == CURLE_ABORTED_BY_CALLBACK && abort_ == Abort::Silent) {
        code = CURLE_OPERATION_TIMEDOUT;
    }
    if (code != CURLE_OK) {
        throw CurlException(code, "curl_easy_perform", FailureText(code));
    }
}

std::string CurlContext::FailureText(CURLcode code) const {
    const std::string buffer(errorBuffer_);
    char* url = nullptr;
    curl_easy_getinfo(handle_, CURLINFO_EFFECTIVE_URL, &url);
    const std::string where = url != nullptr ? url : "";
    if (code == CURLE_OPERATION_TIMEDOUT && abort_ == Abort::Silent) {
        return "no data received for " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(silenceLimit_).count()) +
               " seconds from " + where;
    }
    if (code == CURLE_ABORTED_BY_CALLBACK && abort_ == Abort::Stopped) {
        return "transfer of " + where + " stopped: the service is shutting down";
    }
    if (code == CURLE_TOO_MANY_REDIRECTS) {
        return "redirect loop: more than " + std::to_string(kMaxRedirects) + " redirects, the last from " + where +
               " (" + buffer + ")";
    }
    long redirects = 0;
    curl_easy_getinfo(handle_, CURLINFO_REDIRECT_COUNT, &redirects);
    if (code == CURLE_UNSUPPORTED_PROTOCOL && httpsOnly_ && redirects > 0) {
        return "redirect away from https refused: " + where + " (" + buffer + ")";
    }
    return buffer;
}

}  // namespace Korvane::Updater
