// The module behind UpdaterAPIGateway. It keeps nothing between requests:
// every request builds and owns its handle, reply and header text. The two
// interface handles are set in Initialize and cleared in Finalize and only
// read in between, so the module takes no lock.
#pragma once

#include <string>
#include <vector>

#include "framework/InterfacePtr.h"
#include "framework/Module.h"
#include "modules/UpdaterAPIGateway/UpdaterAPIGateway.h"

namespace Korvane::Bax {
class ModuleDispatcher;
}

namespace Korvane::Updater {

class Configurator;
class CurlAdapterInterface;

class UpdaterAPIGatewayImpl : public Korvane::Bax::Module, public UpdaterAPIGateway {
public:
    UpdaterAPIGatewayImpl();
    ~UpdaterAPIGatewayImpl() override;

    // Takes the Configurator, then the CurlAdapterInterface; always true.
    bool Initialize(const Korvane::Bax::ModuleDispatcher& dispatcher) override;
    // Releases the Configurator, then the CurlAdapterInterface.
    void Finalize(const Korvane::Bax::ModuleDispatcher& dispatcher) override;

    HttpResult RequestPackage(const std::string& agent, const std::string& guid, std::string& magnet) override;
    HttpResult RequestListOfAvailiblePackages(const std::string& agent, std::vector<std::string>& guids) override;

private:
    // One request (a POST of `body` when it is not empty, else a GET) and the
    // mapping of its outcome; `reply` gets the body (or the retry delay on 503).
    HttpResult SendRequest(const std::string& url, std::string& reply, const std::string& body);

    Korvane::Bax::InterfacePtr<CurlAdapterInterface> curlAdapter_;
    Korvane::Bax::InterfacePtr<Configurator> configurator_;
};

}  // namespace Korvane::Updater
