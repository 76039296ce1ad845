/*
 * Fills the module framework's list row by row, each row tying a name, and in all but the last an
 * interface type, to the factory function that creates the module. Control runs straight down.
 * Only the Configurator row is conditional, and only its returned module is used here, to connect
 * the service to it.
 */
#include "modules/Modules.h"

#include "framework/RegisterModule.h"
#include "modules/BTEngine/BTEngine.h"
#include "modules/BrimelProxy/BrimelProxyInterface.h"
#include "modules/Configurator/Configurator.h"
#include "modules/CurlAdapter/CurlAdapterInterface.h"
#include "modules/InternalAPI/InternalAPI.h"
#include "modules/LocalAPI/LocalAPI.h"
#include "modules/ServerProxy/ServerProxy.h"
#include "modules/StorageRepository/StorageRepository.h"
#include "modules/TorrentFactory/TorrentCreationFactory.h"
#include "modules/UpdaterAPIGateway/UpdaterAPIGateway.h"
#include "modules/UpdaterBrain/UpdaterBrain.h"
#include "service/UpdaterService.h"

namespace Korvane::Updater {

void RegModules(UpdaterService* service) {
    using Korvane::Bax::RegisterModule;
    namespace Bax = Korvane::Bax;

    RegisterModule<>("CurlAdapter", {typeid(CurlAdapterInterface)}).CreateFromFunc<&Bax::CreateCurlAdapter>();
    RegisterModule<>("BrimelProxy", {typeid(Bax::BrimelProxyInterface)}).CreateFromFunc<&Bax::CreateBrimelProxy>();
    // A null service still gets the row, since the test short-circuits before HasConfigurator; a
    // service that already holds a Configurator skips it.
    if (service == nullptr || !service->HasConfigurator()) {
        Bax::Module* module =
            RegisterModule<>("Configurator", {typeid(Configurator)}).CreateFromFunc<&Bax::CreateConfigurator>();
        if (service != nullptr) {
            // Module need not be related to Configurator by inheritance, so this is a run-time
            // cross-cast; it yields null if the created object does not implement Configurator.
            service->SetConfigurator(dynamic_cast<Configurator*>(module));
        }
    }
    RegisterModule<>("BTEngine", {typeid(BTEngine)}).CreateFromFunc<&Bax::CreateBTEngine>();
    RegisterModule<>("StorageRepository", {typeid(StorageRepository)}).CreateFromFunc<&Bax::CreateStorageRepository>();
    // Must stay below CurlAdapter and BrimelProxy: ServerProxyImpl fetches both interfaces in
    // Initialize, and the Configurator in Start.
    RegisterModule<>("ServerProxy", {typeid(ServerProxy)}).CreateFromFunc<&Bax::CreateServerProxy>();
    RegisterModule<>("UpdaterAPIGateway", {typeid(UpdaterAPIGateway)}).CreateFromFunc<&Bax::CreateUpdaterAPIGateway>();
    // The torrent factory is registered under this name, unlike its interface.
    RegisterModule<>("TorrentCreateFactory", {typeid(TorrentCreationFactory)})
        .CreateFromFunc<&Bax::CreateTorrentCreationFactory>();
    RegisterModule<>("UpdaterBrain", {typeid(UpdaterBrain)}).CreateFromFunc<&Bax::CreateUpdaterBrain>();
    RegisterModule<>("InternalAPI", {typeid(InternalAPI)}).CreateFromFunc<&Bax::CreateUpdateAPIController>();
    // Passes no interface type, unlike the rows above.
    RegisterModule<>("LocalAPI").CreateFromFunc<&Bax::CreateLocalAPI>();
}

}  // namespace Korvane::Updater
