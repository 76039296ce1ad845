// The torrent creation module: stateless, each CreateMagnet uses a builder
// of its own, so any number of calls may run at once.
#pragma once

#include "framework/Module.h"
#include "modules/TorrentFactory/TorrentCreationFactory.h"

namespace Korvane::Updater {

class TorrentCreationFactoryImpl : public TorrentCreationFactory, public Korvane::Bax::Module {
public:
    // Hashes `path` in 4 MiB pieces (creator "Korvane.Updater") into a
    // version 1 torrent written to `path` + ".dst". `dst` is set first, so
    // it is set even when the call fails; `magnet` is set only on success.
    // Standard exceptions become false, without a log record.
    bool CreateMagnet(const std::string& path, std::string& magnet, std::string& dst) override;

    void Start(const Korvane::Bax::ModuleDispatcher& dispatcher) override;
    void Finalize(const Korvane::Bax::ModuleDispatcher& dispatcher) override;

    static constexpr int kPieceSize = 4194304;
    static constexpr char kCreator[] = "Korvane.Updater";
};

}  // namespace Korvane::Updater
