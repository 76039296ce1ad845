#include "service/ServiceWiring.h"

#include "framework/RegisterModule.h"
#include "logger/logger.h"
#include "modules/Configurator/Configurator.h"
#include "service/UpdaterService.h"

#include <cstdint>

namespace Korvane::Updater {

void ConfigureService(UpdaterService& service, const StartupOptions& options) {
    constexpr std::uint32_t kCommandLinePriority = 2;
    if (options.standalone) {
        service.GetConfigurator()->SetStandAloneMode();
    }
    if (options.workingDirectory) {
        service.GetConfigurator()->SetWorkingPath(Types::PathSettigs{*options.workingDirectory, kCommandLinePriority});
    }
    if (options.configDirectory) {
        service.GetConfigurator()->SetConfigPath(Types::PathSettigs{*options.configDirectory, kCommandLinePriority});
    }
    service.GetConfigurator()->Init(&logger::Get());
}

void RegisterServiceModules(UpdaterService* service) {
    // Placeholder until the updater's module list (RegModules) exists: it
    // takes this place. Until then the body runs with the Configurator that
    // main registered and nothing else.
}

Configurator* RegisterConfiguratorModule() {
    Bax::Module* module =
        Bax::RegisterModule<>("Configurator", {typeid(Configurator)}).CreateFromFunc<&Bax::CreateConfigurator>();
    return dynamic_cast<Configurator*>(module);
}

}  // namespace Korvane::Updater
