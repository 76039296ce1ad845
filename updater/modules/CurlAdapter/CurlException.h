// The one exception type of the transfer layer: a libcurl result code and a
// text built once from the failing function, libcurl's description of the
// code and, when there is one, the handle's error-buffer text.
#pragma once

#include <stdexcept>
#include <string>

#include <curl/curl.h>

namespace Korvane::Updater {

class CurlException : public std::runtime_error {
public:
    // what(): "<function> failed: <curl_easy_strerror(code)>(<code>)", then
    // ". Error buffer content: <errorBuffer>" when errorBuffer is not empty.
    CurlException(CURLcode code, const std::string& function, const std::string& errorBuffer);

    CURLcode GetCode() const noexcept { return code_; }

private:
    CURLcode code_;
};

}  // namespace Korvane::Updater
