/*
 * Drives one builder per call from options through Generate to the magnet link, turning standard
 * exceptions thrown by Generate into a false result; the function at the end creates the module.
 */
#include "modules/TorrentFactory/impl/TorrentCreationFactoryImpl.h"

#include <exception>

#include "modules/TorrentFactory/impl/TorrentCreationImpl.h"

namespace Korvane::Updater {

bool TorrentCreationFactoryImpl::CreateMagnet(const std::string& path, std::string& magnet, std::string& dst) {
    TorrentCreationImpl builder;
    dst = path + ".dst";
    // Piece length is part of the info dictionary, so another value would give the same file a
    // different info-hash.
    builder.SetPieceSize(kPieceSize);
    builder.SetCreator(kCreator);
    builder.SetPath(path);
    builder.SetOutFile(dst);
    try {
        builder.Generate();
    } catch (const std::exception&) {
        // The caller logs the failed creation.
        return false;
    }
    magnet = builder.GetMagnet();
    return true;
}

void TorrentCreationFactoryImpl::Start(const Korvane::Bax::ModuleDispatcher&) {}

void TorrentCreationFactoryImpl::Finalize(const Korvane::Bax::ModuleDispatcher&) {}

}  // namespace Korvane::Updater

namespace Korvane::Bax {

Module* CreateTorrentCreationFactory() { return new Korvane::Updater::TorrentCreationFactoryImpl(); }

}  // namespace Korvane::Bax
