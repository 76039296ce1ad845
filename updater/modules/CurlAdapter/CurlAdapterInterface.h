// The transfer layer as other modules see it: fresh libcurl handles, the
// remote size query, the values they hand out (the handle and the one
// exception type) and the module's factory. The adapter is safe to use from
// any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <curl/curl.h>

namespace Korvane::Bax {
class Module;
}

namespace Korvane::Updater {

// The one exception type of the transfer layer: a libcurl result code and a
// text built once from the failing function, libcurl's description of the
// code and, when there is one, the handle's error-buffer text.
class CurlException : public std::runtime_error {
public:
    // what(): "<function> failed: <curl_easy_strerror(code)>(<code>)", then
    // ". Error buffer content: <errorBuffer>" when errorBuffer is not empty.
    CurlException(CURLcode code, const std::string& function, const std::string& errorBuffer);

    CURLcode GetCode() const noexcept { return code_; }

private:
    CURLcode code_;
};

// One libcurl easy handle, exclusively owned by the one operation that made
// it (through CurlAdapterInterface::CreateCurlContext).
//
// The handle is preset with the URL, its error buffer, the protocols http,
// https, ftp and ftps for the request and for redirects (nothing else,
// file:// included, is ever fetched; a URL that begins with https follows
// redirects to https only), at most 10 redirects, TCP keep-alive, and no
// proxy at all, whatever the environment says. TLS verification stays at
// libcurl's default (on).
//
// The handle runs its own progress callback (CURLOPT_XFERINFOFUNCTION with
// CURLOPT_NOPROGRESS off): it ends the transfer when the stop predicate
// given at construction turns true, watches for silence (EndWhenSilent) and
// passes the counts on to the hook of OnProgress. Callers must not set those
// three options themselves.
//
// libcurl keeps the address of the error buffer and of the handle itself, so
// a CurlContext never moves: it is neither copyable nor movable and lives on
// the heap. Use it from one thread at a time. Every failing libcurl call
// raises CurlException.
class CurlContext {
public:
    // Receives the bytes expected (0 while unknown) and received so far.
    using ProgressHook = std::function<void(curl_off_t total, curl_off_t received)>;

    // `stopRequested`, when given, is asked about once a second while the
    // transfer runs (from the transfer's thread); true ends the transfer.
    // Throws CurlException: code 2 "curl_easy_init" when no handle could be
    // made, or the exception of SetOpt when a preset fails.
    explicit CurlContext(const std::string& url, std::function<bool()> stopRequested = {});
    ~CurlContext();

    CurlContext(const CurlContext&) = delete;
    CurlContext& operator=(const CurlContext&) = delete;
    CurlContext(CurlContext&&) = delete;
    CurlContext& operator=(CurlContext&&) = delete;

    // Passes the value to curl_easy_setopt; integers as long. Throws
    // CurlException "curl_easy_setopt" on a non-zero result.
    template <class T>
    CurlContext& SetOpt(CURLoption option, T value) {
        CURLcode code;
        if constexpr (std::is_integral_v<T>) {
            code = curl_easy_setopt(handle_, option, static_cast<long>(value));
        } else {
            code = curl_easy_setopt(handle_, option, value);
        }
        if (code != CURLE_OK) {
            throw CurlException(code, "curl_easy_setopt", "");
        }
        return *this;
    }

    // The information item, read into a zero-initialised T. Throws
    // CurlException "curl_easy_getinfo" on a non-zero result.
    template <class T>
    T GetInfo(CURLINFO info) const {
        T value{};
        CURLcode code = curl_easy_getinfo(handle_, info, &value);
        if (code != CURLE_OK) {
            throw CurlException(code, "curl_easy_getinfo", "");
        }
        return value;
    }

    // Ends the transfer with CURLE_OPERATION_TIMEDOUT once less than 1 KiB
    // per second has arrived for 30 seconds in a row (libcurl's low-speed
    // limit), so that a peer or server that trickles cannot hold a transfer
    // for its whole time limit. Throws like SetOpt.
    CurlContext& LimitLowSpeed();

    // Ends the transfer with CURLE_OPERATION_TIMEDOUT once no byte has been
    // received for 60 seconds (counted from the start of Perform, the
    // connection included): a connection that died without a word cannot
    // hold the transfer for its whole time limit. A transfer that keeps
    // receiving, however slowly, is never cut by this.
    CurlContext& EndWhenSilent();

    // Calls `hook` on every progress step of the transfer (about once a
    // second, and as data arrives); it must not throw.
    CurlContext& OnProgress(ProgressHook hook);

    // Replaces every request header line set before with one "key: value"
    // line per entry, in key order; an empty map leaves only libcurl's own.
    CurlContext& SetHeaders(const std::map<std::string, std::string>& headers);

    // Runs the transfer. Throws CurlException "curl_easy_perform" with the
    // error buffer's text on failure; the text names a redirect loop, a
    // redirect away from https, a silent transfer (then the code is
    // CURLE_OPERATION_TIMEDOUT) and a stop (CURLE_ABORTED_BY_CALLBACK).
    void Perform();

private:
    // Why the progress callback ended the transfer.
    enum class Abort { None, Stopped, Silent };

    static int Progress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);
    // False ends the transfer, with the reason in abort_.
    bool ProgressStep(curl_off_t total, curl_off_t received);
    // The error text of a failed transfer.
    std::string FailureText(CURLcode code) const;

    CURL* handle_ = nullptr;
    curl_slist* headers_ = nullptr;  // owned; null until SetHeaders with a non-empty map
    char errorBuffer_[CURL_ERROR_SIZE] = {};
    bool httpsOnly_ = false;  // the URL began with https: redirects stay on https
    std::function<bool()> stopRequested_;
    ProgressHook progress_;
    std::chrono::steady_clock::duration silenceLimit_{};  // zero: no silence watch
    // State of the running Perform, used by the progress callback.
    Abort abort_ = Abort::None;
    curl_off_t lastReceived_ = 0;
    std::chrono::steady_clock::time_point lastByteAt_{};
};

class CurlAdapterInterface {
public:
    virtual ~CurlAdapterInterface() = default;

    // A new handle preset for `url`; the caller owns it and must let it go
    // before the module is destroyed. Throws CurlException.
    virtual std::unique_ptr<CurlContext> CreateCurlContext(const std::string& url) = 0;

    // Size in bytes the server announces for `url` (a HEAD request on HTTP,
    // no redirects followed), -1 when it announces none, answers other than
    // 2xx or the query fails. Bounded by the connection timeout. Never throws
    // a CurlException.
    virtual std::int64_t GetRemoteFileSize(const std::string& url) = 0;
};

}  // namespace Korvane::Updater

namespace Korvane::Bax {

// Factory registered under the name "CurlAdapter"; the registry owns the result.
Module* CreateCurlAdapter();

}  // namespace Korvane::Bax
