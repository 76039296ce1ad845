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
    // Hashes the file at `path` into a version 1 torrent, writes it beside
    // the file as `path` + ".dst" and returns its magnet link. `dst` is set
    // to that path even when the call fails; `magnet` is set only on
    // success. False when the torrent could not be made or written (a
    // missing file, a file whose name begins with ".", an unwritable
    // folder); nothing is logged then, the caller reports it.
    virtual bool CreateMagnet(const std::string& path, std::string& magnet, std::string& dst) = 0;

    virtual ~TorrentCreationFactory() = default;
};

}  // namespace Korvane::Updater

namespace Korvane::Bax {

class Module;

// The module factory: a new TorrentCreationFactoryImpl, owned by the module registry.
Module* CreateTorrentCreationFactory();

}  // namespace Korvane::Bax
