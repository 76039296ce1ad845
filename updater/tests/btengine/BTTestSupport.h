// Shared pieces of the BitTorrent engine tests: the shared log capture, the
// Configurator they start from, torrents made from real files,
// and waiting for a condition with a generous deadline.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/torrent_info.hpp>

#include "support/FakeConfigurator.h"
#include "support/Files.h"
#include "support/FreePort.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace BTTest {

using namespace Korvane::Updater;
using Korvane::Test::FreeLoopbackPort;
using Korvane::Test::ReadBytes;
using Korvane::Test::TempFolder;
using Korvane::Test::WritePatternFile;
using Testing::CapturedRecord;
using Testing::LogCapture;
inline constexpr Severity kDebug = Severity::debug, kInfo = Severity::info, kWarning = Severity::warning,
                          kError = Severity::error;

// The settings the engine tests start from: Updater mode, the DHT on
// 127.0.0.1:6888; the test sets the folders and the rest.
struct FakeConfigurator : Testing::FakeConfigurator {
    FakeConfigurator() {
        SetMode(Types::UpdaterMode::Updater);
        SetDhtListenAddress({"127.0.0.1", 6888});
    }
};

// A v1 torrent of the single file `folder`/`name`, pieces of `pieceSize` bytes.
inline std::shared_ptr<libtorrent::torrent_info> MakeTorrent(const std::string& folder, const std::string& name,
                                                             int pieceSize) {
    namespace lt = libtorrent;
    lt::file_storage files;
    lt::add_files(files, (boost::filesystem::path(folder) / name).string());
    lt::create_torrent creator(files, pieceSize, lt::create_torrent::v1_only);
    lt::set_piece_hashes(creator, folder);
    std::vector<char> buffer;
    lt::bencode(std::back_inserter(buffer), creator.generate());
    return std::make_shared<lt::torrent_info>(buffer, lt::from_span);
}

using Korvane::Test::WaitFor;

}  // namespace BTTest
