// Makes the torrent file and the magnet link of one cached package, so the
// BitTorrent engine can seed it and peers can ask for it.
//
// Runs synchronously on the caller's thread; any number of calls may run at
// once on different files. The module is owned and deleted as a Module.
#pragma once

#include <string>

namespace Korvane::Updater {

class TorrentCreationFactory {
public:
    // Hashes the file at `path` into a torrent, writes it beside the file as
    // `path` + ".dst" and returns its magnet link. On success `magnet` holds
    // the link and `dst` the torrent file's path; false when either could
    // not be made.
    virtual bool CreateMagnet(const std::string& path, std::string& magnet, std::string& dst) = 0;

    virtual ~TorrentCreationFactory() = default;
};

}  // namespace Korvane::Updater

namespace Korvane::Bax {

class Module;

// The module factory: a new TorrentCreationFactoryImpl, owned by the module registry.
Module* CreateTorrentCreationFactory();

}  // namespace Korvane::Bax
