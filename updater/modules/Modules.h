// The one list of the updater's modules.
#pragma once

namespace Korvane::Updater {

class UpdaterService;

// Registers every module of the updater with the module framework, in the
// fixed order that decides their initialisation and start (and, reversed,
// their finish and finalisation): CurlAdapter, BrimelProxy, Configurator
// (only when `service` has none yet), BTEngine, StorageRepository,
// ServerProxy, UpdaterAPIGateway, TorrentCreateFactory, UpdaterBrain,
// InternalAPI, LocalAPI. `service` may be null; when given and the
// Configurator is registered here, the service is handed its Configurator
// view. A refused registration or a failing factory throws and ends the
// list at that row; the rows before it stay registered. Main thread only.
void RegModules(UpdaterService* service);

}  // namespace Korvane::Updater
