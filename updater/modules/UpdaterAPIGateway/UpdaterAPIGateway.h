// Client of the peer API of other updaters running as UpdaterAgent: the list
// of packages an agent can hand out and the magnet link of one package.
//
// `agent` is "host:port"; requests go to it over plain HTTP. Every outcome is
// an HttpResult: {201, NoError} success, {503, NoError} not ready yet (ask
// again later), status 500 with the reason otherwise. Both operations run
// synchronously on the caller's thread, any number at once, between the
// module's Initialize and Finalize. Exceptions other than the transfer
// layer's pass to the caller.
//
// The module is owned and deleted as a Module, never through this interface.
#pragma once

#include <string>
#include <vector>

#include "model/HttpResult.h"

namespace Korvane::Updater {

class UpdaterAPIGateway {
public:
    // POST "/api/1/package" with {"guid":"<guid>"}. On 201 `magnet` holds the
    // agent's body, the magnet link (an empty one gives {500, UnexpectedError});
    // on 503 the delay in seconds the agent asked for, as text ("5" when it
    // gave none that can be read). Any other content is of no use.
    virtual HttpResult RequestPackage(const std::string& agent, const std::string& guid, std::string& magnet) = 0;

    // GET "/api/1/packages". On 201 the agent's package ids are appended to
    // `guids` (which is not cleared). An answer that is not a JSON list,
    // object or null of strings gives {500, UnexpectedError}; the ids read
    // before the bad element stay appended.
    virtual HttpResult RequestListOfAvailiblePackages(const std::string& agent, std::vector<std::string>& guids) = 0;

protected:
    UpdaterAPIGateway() = default;
    ~UpdaterAPIGateway() = default;
};

}  // namespace Korvane::Updater

namespace Korvane::Bax {

class Module;

// The module factory: a new UpdaterAPIGatewayImpl, owned by the module registry.
Module* CreateUpdaterAPIGateway();

}  // namespace Korvane::Bax
