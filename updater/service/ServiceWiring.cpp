#include "service/ServiceWiring.h"

#include "framework/RegisterModule.h"
#include "logger/Log.h"
#include "modules/Configurator/Configurator.h"
#include "service/UpdaterService.h"

#if UPDATER_HAS_CONFIGURATOR
#include "logger/logger.h"
#endif

#include <stdexcept>

namespace Korvane::Updater {

// UPDATER_HAS_CONFIGURATOR is set by the build once the Configurator module
// is part of it. Without it, main keeps the folder options and logs them, and
// the records stay with the logging library's default output (standard error).

void ConfigureService(UpdaterService& service, const StartupOptions& options) {
#if UPDATER_HAS_CONFIGURATOR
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
#else
    KLOG(info, "UpdaterService") << "no Configurator in this build; standalone: " << options.standalone
                                 << ", working-directory: '" << options.workingDirectory.value_or("")
                                 << "', config-directory: '" << options.configDirectory.value_or("") << "'";
#endif
}

void RegisterServiceModules(UpdaterService* service) {
    // The updater's module list (RegModules) takes this place once the
    // modules exist; until then the body runs with the Configurator that
    // main registered, if any.
}

Configurator* RegisterConfiguratorModule() {
#if UPDATER_HAS_CONFIGURATOR
    Bax::Module* module =
        Bax::RegisterModule<>("Configurator", {typeid(Configurator)}).CreateFromFunc<&Bax::CreateConfigurator>();
    return dynamic_cast<Configurator*>(module);
#else
    throw std::runtime_error("the Configurator module is not part of this build");
#endif
}

}  // namespace Korvane::Updater
