#include "service/UpdaterService.h"

#include "logger/Log.h"
#include "modules/CurlAdapter/CurlAdapterInterface.h"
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
        try {
            if (registerModules_) {
                registerModules_(this);
            }
            moduleManager_.InitializeAllModules();
            moduleManager_.StartAllModules();
        } catch (const CurlException& e) {
            // Departs from every start failure ending the body with 1: the
            // stop ends transfers in progress, so one made while the modules
            // start (the address registration with the agent core) fails
            // once a stop is requested. That start was cut short by the
            // stop, and the service stops as asked.
            if (e.GetCode() != CURLE_ABORTED_BY_CALLBACK || !moduleManager_.IsStoped()) throw;
            KLOG(info, "UpdaterService") << "start cut short by the stop: " << e.what();
        }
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
