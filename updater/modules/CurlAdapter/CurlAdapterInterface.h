// The transfer layer as other modules see it: fresh libcurl handles and the
// remote size query. Safe to use from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Korvane::Updater {

class CurlContext;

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
