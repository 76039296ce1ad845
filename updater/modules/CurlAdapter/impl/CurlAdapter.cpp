#include "modules/CurlAdapter/impl/CurlAdapter.h"

#include "framework/ModuleDispatcher.h"
#include "logger/Log.h"
#include "modules/Configurator/Configurator.h"

namespace Korvane::Updater {
namespace {

constexpr const char* kChannel = "CurlAdapter";
// The Configurator's default connection timeout, used while none is held
// and in place of a stored value that would mean "no limit".
constexpr long kDefaultTimeoutSeconds = 120;

}  // namespace

CurlAdapter::CurlAdapter() {
    CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
    if (code != CURLE_OK) {
        CurlException error(code, "curl_global_init", "");
        KLOG(fatal, kChannel) << error.what();
        throw error;
    }
}

CurlAdapter::~CurlAdapter() { curl_global_cleanup(); }

bool CurlAdapter::Initialize(const Bax::ModuleDispatcher& dispatcher) {
    configurator_ = dispatcher.GetInterface<Configurator>();
    manager_ = &dispatcher.GetManager();
    return true;
}

void CurlAdapter::Finalize(const Bax::ModuleDispatcher& dispatcher) { configurator_.reset(); }

std::unique_ptr<CurlContext> CurlAdapter::CreateCurlContext(const std::string& url) {
    // Departs from a transfer running to its own time limit on shutdown: a
    // stalled download held the stop for up to DownloadTimeout (an hour by
    // default), past any service manager's grace time.
    const Bax::ModuleManager* manager = manager_;
    if (manager == nullptr) return std::make_unique<CurlContext>(url);
    return std::make_unique<CurlContext>(url, [manager] { return manager->IsStoped(); });
}

std::int64_t CurlAdapter::GetRemoteFileSize(const std::string& url) {
    try {
        // A server that accepts the connection but never answers must not hold the caller.
        long timeout = configurator_ ? configurator_->GetConnectionTimeout() : kDefaultTimeoutSeconds;
        if (timeout <= 0) {
            timeout = kDefaultTimeoutSeconds;
        }
        std::unique_ptr<CurlContext> context = CreateCurlContext(url);
        context->SetOpt(CURLOPT_NOBODY, 1L).SetOpt(CURLOPT_CONNECTTIMEOUT, timeout).SetOpt(CURLOPT_TIMEOUT, timeout);
        context->Perform();
        long status = context->GetInfo<long>(CURLINFO_RESPONSE_CODE);
        if (status >= 200 && status <= 299) {
            return context->GetInfo<curl_off_t>(CURLINFO_CONTENT_LENGTH_DOWNLOAD_T);
        }
        KLOG(warning, kChannel) << "Couldn't get size of file " << url << ", non 2XX HTTP response: " << status
                                << ". Return -1";
    } catch (const CurlException& e) {
        KLOG(warning, kChannel) << "Couldn't get size of file " << url << ": " << e.what() << ". Return -1";
    }
    return -1;
}

}  // namespace Korvane::Updater

namespace Korvane::Bax {

Module* CreateCurlAdapter() { return new Updater::CurlAdapter(); }

}  // namespace Korvane::Bax
