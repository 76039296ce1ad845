// The two places where the service meets the rest of the updater: the
// Configurator set-up done by main before any run mode starts, and the list
// of modules the body registers.
#pragma once

#include <optional>
#include <string>

namespace Korvane::Updater {

class Configurator;
class UpdaterService;

// The folder options of the command line, kept for the Configurator.
struct StartupOptions {
    bool standalone = false;
    std::optional<std::string> workingDirectory;
    std::optional<std::string> configDirectory;
};

// Prepares the Configurator from the options and runs its Init (folders,
// the working folder's lock, settings files, log sinks). Throws what the
// Configurator throws: WorkingFolderInUse when another updater runs on the
// working folder.
void ConfigureService(UpdaterService& service, const StartupOptions& options);

// Registers the updater's modules in their fixed order.
void RegisterServiceModules(UpdaterService* service);

// Registers the Configurator module; returns its Configurator view or none.
Configurator* RegisterConfiguratorModule();

}  // namespace Korvane::Updater
