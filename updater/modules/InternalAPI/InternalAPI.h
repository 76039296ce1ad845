// The peer server of agent mode: the HTTP API on which updaters in Updater
// mode ask this updater for magnet links and for the list of cached packages.
//
// The server runs only while the effective mode is UpdaterAgent, on the
// UpdaterAgentListen address, without any authorization. It is started,
// stopped and restarted only by ReloadSettings.
//
// The module is owned and deleted as a Module; this interface is never
// deleted through.
#pragma once

#include <stdexcept>

namespace Korvane::Updater {

// The peer server could not listen on its address (see ReloadSettings).
class PeerServerCannotListen : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class InternalAPI {
public:
    // Starts, stops or restarts the peer server for the current effective
    // mode and listen address, and returns once a started server listens.
    // Callers must not overlap (start-up and the settings route, which
    // serialises itself). Throws what the settings getters throw, before
    // anything has changed; throws PeerServerCannotListen "cannot listen on
    // <host>:<port>: <why>" when the server cannot listen (it is then not
    // running, and the next call tries again).
    virtual void ReloadSettings() = 0;

protected:
    InternalAPI() = default;
    ~InternalAPI() = default;
};

}  // namespace Korvane::Updater

namespace Korvane::Bax {

class Module;

// The module factory: a new InternalAPIImpl, owned by the module registry.
Module* CreateUpdateAPIController();

}  // namespace Korvane::Bax
