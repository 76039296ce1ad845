// The CurlAdapter module: the one owner of libcurl in the updater. Creating
// it initialises libcurl for the process, destroying it cleans up; both run
// on the main thread while no other thread uses libcurl.
#pragma once

#include "framework/InterfacePtr.h"
#include "framework/Module.h"
#include "modules/CurlAdapter/CurlAdapterInterface.h"

namespace Korvane::Bax {
class ModuleManager;
}

namespace Korvane::Updater {

class Configurator;

class CurlAdapter : public Bax::Module, public CurlAdapterInterface {
public:
    // Throws CurlException "curl_global_init" (logged at fatal) when libcurl
    // cannot be initialised.
    CurlAdapter();
    ~CurlAdapter() override;

    // Takes the Configurator, from which the size query reads its time limit,
    // and the manager's stop flag, which ends every transfer once it is set.
    bool Initialize(const Bax::ModuleDispatcher& dispatcher) override;
    void Finalize(const Bax::ModuleDispatcher& dispatcher) override;

    // The handle ends its transfer once the service is asked to stop.
    std::unique_ptr<CurlContext> CreateCurlContext(const std::string& url) override;
    std::int64_t GetRemoteFileSize(const std::string& url) override;

private:
    // Set in Initialize, released in Finalize; used read-only in between.
    Bax::InterfacePtr<Configurator> configurator_;
    // Set in Initialize, never cleared: the manager outlives its modules.
    // Null while the module runs outside a manager (tests).
    const Bax::ModuleManager* manager_ = nullptr;
};

}  // namespace Korvane::Updater
