// The updater's service object: the application body that registers the
// modules, runs them until a stop is requested and shuts them down, and the
// termination handler that requests the stop.
//
// operator() and every module lifecycle call run on the main thread; stop()
// may be called from any thread (the host's signal thread) at any time.
#pragma once

#include "framework/ModuleManager.h"

#include <functional>

namespace Korvane::Updater {

class Configurator;
class UpdaterService;

// Registers the service's modules, in their fixed order, with the module
// framework; throws on a refused registration.
using ModuleRegistrar = std::function<void(UpdaterService*)>;

class UpdaterService {
public:
    // The default registrar is the updater's own module list.
    UpdaterService();
    explicit UpdaterService(ModuleRegistrar registerModules);

    UpdaterService(const UpdaterService&) = delete;
    UpdaterService& operator=(const UpdaterService&) = delete;

    // The application body: registers the modules, initialises and starts
    // them, looks for the stop request right away and then every 3 seconds,
    // and destroys the modules. Returns 0 after a normal stop, 1 when any of
    // that throws (the failure is logged as "failed: <text>"), except a
    // transfer of the start ended by a stop requested meanwhile: that is a
    // normal stop.
    int operator()();

    // The termination handler: logs the request and sets the manager's stop
    // flag. Returns at once, always true.
    bool stop();

    // The Configurator view of the Configurator module, registering the
    // module on first use. Throws when the module cannot be registered or
    // does not implement Configurator. The registry owns the module.
    Configurator* GetConfigurator();
    void SetConfigurator(Configurator* configurator) { configurator_ = configurator; }
    bool HasConfigurator() const { return configurator_ != nullptr; }

    // True from construction until the body has seen the stop request.
    bool IsRunning() const { return running_; }

    Bax::ModuleManager& GetModuleManager() { return moduleManager_; }

private:
    bool running_ = true;
    Configurator* configurator_ = nullptr;  // not owned: the module registry owns the module
    ModuleRegistrar registerModules_;
    Bax::ModuleManager moduleManager_;
};

}  // namespace Korvane::Updater
