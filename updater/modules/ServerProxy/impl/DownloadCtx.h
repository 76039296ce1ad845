// The state of one transfer of ServerProxyImpl::DownloadPackage, handed to
// libcurl as the user pointer of the write callback and read by the
// progress hook. Owned by the transfer for its duration, used by the calling
// thread only.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "modules/CurlAdapter/CurlAdapterInterface.h"
#include "utils/fstream.h"

namespace Korvane::Updater {

struct DownloadCtx {
    explicit DownloadCtx(std::string sourceUrl) : url(std::move(sourceUrl)) {}

    // Members are destroyed in reverse order: the file is closed before the
    // handle is released.
    std::unique_ptr<CurlContext> curl;                     // empty until the effective URL is known
    Korvane::Bax::ofstream file;                           // the target, binary
    std::string url;                                       // as received, before escaping; shown in progress lines
    std::chrono::steady_clock::time_point lastProgress{};  // when progress was last logged
    int writeError = 0;                                    // errno of the write that failed, 0 while none has
};

}  // namespace Korvane::Updater
