// The module behind ServerProxy. It keeps no state between transfers: each
// call builds its own transfer handle and file stream on the caller's thread.
// The three interface handles are set in Initialize/Start and cleared in
// Finalize, and only read in between, so the module takes no lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "framework/InterfacePtr.h"
#include "framework/Module.h"
#include "modules/ServerProxy/ServerProxy.h"

namespace Korvane::Bax {
class BrimelProxyInterface;
class ModuleDispatcher;
}  // namespace Korvane::Bax

namespace Korvane::Updater {

class Configurator;
class CurlAdapterInterface;

class ServerProxyImpl : public Korvane::Bax::Module, public ServerProxy {
public:
    // The outcome of one transfer. `status` is the server's answer (an HTTP
    // status, 200 for a completed FTP transfer) or 500 when there was no
    // usable answer; `code` is kNoCode unless the transfer itself failed:
    // then libcurl's CURLcode, or 4 when the target file could not be opened.
    struct TransferResult {
        static constexpr std::uint32_t kNoCode = 0xFFFFFFFFu;
        std::uint32_t status = 500;
        std::uint32_t code = kNoCode;

        friend bool operator==(const TransferResult&, const TransferResult&) = default;
    };

    ServerProxyImpl();
    ~ServerProxyImpl() override;

    // Takes the CurlAdapterInterface, then the BrimelProxyInterface.
    bool Initialize(const Korvane::Bax::ModuleDispatcher& dispatcher) override;
    // Takes the Configurator.
    void Start(const Korvane::Bax::ModuleDispatcher& dispatcher) override;
    // Does nothing: a transfer in progress ends on the manager's stop flag,
    // set before Finish is called (see CurlAdapter).
    void Finish() override;
    // Releases the Configurator, the CurlAdapterInterface and the
    // BrimelProxyInterface, in this order.
    void Finalize(const Korvane::Bax::ModuleDispatcher& dispatcher) override;

    ErrorCode DownloadNewPackage(const std::string& guid, const std::string& sha256, const std::string& url,
                                 std::string& path, std::uint64_t& size) override;
    UpdateIndexStatus DownloadNewUpdateIndex(const std::string& url, const std::string& version,
                                             const std::string& target) override;

    // Streams `url` into `path` (created or truncated; never deleted here).
    // An unescaped URL (no '%') has its path percent-encoded. `size` gets the
    // bytes received whenever the transfer ran. "User-Agent" of `headers` is
    // set to "Updater"; every entry is sent. `timeout`: overall limit in
    // seconds, 0 none, negative the configured DownloadTimeout. With
    // `lowSpeedLimit`, the transfer also ends (CURLE_OPERATION_TIMEDOUT) once
    // less than 1 KiB/s has arrived for 30 s (CurlContext::LimitLowSpeed).
    // Every transfer ends (CURLE_OPERATION_TIMEDOUT) after 60 s without a
    // byte (CurlContext::EndWhenSilent), and (CURLE_ABORTED_BY_CALLBACK)
    // once the service is asked to stop.
    // Used by the two operations above; public so that tests can reach the
    // transfer itself. Throws only what is not a transfer failure.
    TransferResult DownloadPackage(const std::string& url, const std::string& path, std::uint64_t* size,
                                   std::map<std::string, std::string> headers, int timeout, bool lowSpeedLimit = false);

private:
    // The absolute path of the cache file of `guid` for `url`.
    std::string CacheFilePath(const std::string& guid, const std::string& url);

    Korvane::Bax::InterfacePtr<Configurator> configurator_;
    Korvane::Bax::InterfacePtr<Korvane::Bax::BrimelProxyInterface> brimelProxy_;
    Korvane::Bax::InterfacePtr<CurlAdapterInterface> curlAdapter_;
};

}  // namespace Korvane::Updater
