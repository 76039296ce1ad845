#include "service/UpdaterService.h"

#include "logger/Log.h"
#include "service/ServiceWiring.h"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

namespace Korvane::Updater {
namespace {

constexpr auto kStopCheckInterval = std::chrono::seconds(3);

}  // namespace

UpdaterService::UpdaterService() : UpdaterService(RegisterServiceModules) {}

UpdaterService::UpdaterService(ModuleRegistrar registerModules) : registerModules_(std::move(registerModules)) {}

int UpdaterService::operator()() {
    try {
        if (registerModules_) {
            registerModules_(this);
        }
        moduleManager_.InitializeAllModules();
        moduleManager_.StartAllModules();
        while (!moduleManager_.IsStoped()) {
            std::this_thread::sleep_for(kStopCheckInterval);
        }
        KLOG(debug, "UpdaterService") << "STOP signal was received!";
        running_ = false;
        moduleManager_.Destroy();
        return 0;
    } catch (const std::exception& e) {
        KLOG(error, "UpdaterService") << "failed: " << e.what();
        return 1;
    }
}

bool UpdaterService::stop() {
    KLOG(info, "UpdaterService") << "Received STOP signal from user.";
    moduleManager_.Stop();
    return true;
}

Configurator* UpdaterService::GetConfigurator() {
    if (configurator_ == nullptr) {
        configurator_ = RegisterConfiguratorModule();
        if (configurator_ == nullptr) {
            throw std::runtime_error("the Configurator module does not implement Configurator");
        }
    }
    return configurator_;
}

}  // namespace Korvane::Updater
