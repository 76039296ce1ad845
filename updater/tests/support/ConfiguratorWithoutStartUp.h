// The real settings module without its start-up work (folders, host lookup,
// settings files): for tests of modules that read and change real settings
// through the Configurator's setters. Link updater_module_Configurator.
#pragma once

#include "framework/Module.h"
#include "modules/Configurator/impl/ConfiguratorImpl.h"

namespace Korvane::Updater::Testing {

class ConfiguratorWithoutStartUp : public ConfiguratorImpl {
public:
    static Bax::Module* Create() { return new ConfiguratorWithoutStartUp(); }
    bool Initialize(const Bax::ModuleDispatcher&) override { return true; }
};

}  // namespace Korvane::Updater::Testing
