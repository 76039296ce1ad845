/*
 * Setup happens in two steps: main first hands the Configurator its options and runs Init, and the
 * service body later registers the module list. The first GetConfigurator call creates the
 * Configurator through RegisterConfiguratorModule.
 */
#include "service/ServiceWiring.h"

#include "framework/RegisterModule.h"
#include "logger/logger.h"
#include "modules/Configurator/Configurator.h"
#include "modules/Modules.h"
#include "service/UpdaterService.h"

#include <cstdint>

namespace Korvane::Updater {

void ConfigureService(UpdaterService& service, const StartupOptions& options) {
    constexpr std::uint32_t kCommandLinePriority = 2;
    // The working folder's lock, not the guard port, keeps a second updater out.
    service.GetConfigurator()->RequireWorkingFolderLock();
    if (options.standalone) {
        service.GetConfigurator()->SetStandAloneMode();
    }
    // A folder option that was not given leaves the Configurator's path untouched.
    if (options.workingDirectory) {
        service.GetConfigurator()->SetWorkingPath(Types::PathSettigs{*options.workingDirectory, kCommandLinePriority});
    }
    if (options.configDirectory) {
        service.GetConfigurator()->SetConfigPath(Types::PathSettigs{*options.configDirectory, kCommandLinePriority});
    }
    // Last, because Init sets up the folders and takes the lock requested above.
    service.GetConfigurator()->Init(&logger::Get());
}

void RegisterServiceModules(UpdaterService* service) { RegModules(service); }

Configurator* RegisterConfiguratorModule() {
    Bax::Module* module =
        Bax::RegisterModule<>("Configurator", {typeid(Configurator)}).CreateFromFunc<&Bax::CreateConfigurator>();
    // Null when the module is not a Configurator; UpdaterService::GetConfigurator turns that into
    // an exception.
    return dynamic_cast<Configurator*>(module);
}

}  // namespace Korvane::Updater
