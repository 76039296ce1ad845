// One libcurl easy handle, exclusively owned by the one operation that made
// it (through CurlAdapterInterface::CreateCurlContext).
//
// The handle is preset with the URL, the host of the URL excluded from
// proxying, its error buffer, and the protocols http, https, ftp and ftps
// for the request and for redirects (nothing else, file:// included, is
// ever fetched). TLS verification stays at libcurl's default (on).
//
// libcurl keeps the address of the error buffer, so a CurlContext never
// moves: it is neither copyable nor movable and lives on the heap. Use it
// from one thread at a time. Every failing libcurl call raises CurlException.
#pragma once

#include "modules/CurlAdapter/CurlException.h"

#include <map>
#include <string>
#include <type_traits>

#include <curl/curl.h>

namespace Korvane::Updater {

class CurlContext {
public:
    // Throws CurlException: code 2 "curl_easy_init" when no handle could be
    // made, or the exception of SetOpt when a preset fails.
    explicit CurlContext(const std::string& url);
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

    // Replaces every request header line set before with one "key: value"
    // line per entry, in key order; an empty map leaves only libcurl's own.
    CurlContext& SetHeaders(const std::map<std::string, std::string>& headers);

    // Runs the transfer. Throws CurlException "curl_easy_perform" with the
    // error buffer's text on failure.
    void Perform();

private:
    CURL* handle_ = nullptr;
    curl_slist* headers_ = nullptr;  // owned; null until SetHeaders with a non-empty map
    char errorBuffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace Korvane::Updater
