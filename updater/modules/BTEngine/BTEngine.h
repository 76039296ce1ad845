// The BitTorrent engine: the updater's one BitTorrent session, run on a
// thread of its own, that seeds cached packages and downloads packages by
// magnet link.
//
// Module "BTEngine", created by Korvane::Bax::CreateBTEngine. The session
// exists from the first ReloadSettings on (the update brain issues it at
// start-up); before that, torrent operations report failure.
//
// Thread safety: the torrent operations may be called from any thread at
// once; they are serialised by the engine lock. ReloadSettings is called by
// one thread at a time (the brain's settings reload). A torrent operation
// that runs while a reload replaces the session fails cleanly.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "utils/Mutex.h"

namespace Korvane::Updater {

// The value of a finished magnet download.
struct BTResult {
    // Full path of the downloaded file: the torrent's save folder joined
    // with the torrent's name.
    std::string path;
    // Bytes of the torrent's data held when it was reported seeding.
    std::uint64_t size = 0;
};

struct BTDownloadInfo;

// The exception a magnet download ends with when its file cannot be written
// or read on this machine (a full disk, say): asking another agent would
// fail the same way. Its text names the file and the system's error.
class BTLocalFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The engine's way to a caller's record. The engine keeps this link, not the
// record: it reaches the record only under `mutex` and only while `record`
// is set, and the record clears it when it is destroyed. So a caller that
// stops waiting may destroy its record at any time, even while the engine
// still holds its registration; the engine then drops the registration.
struct BTDownloadLink {
    explicit BTDownloadLink(BTDownloadInfo* owner) : record(owner) {}
    Korvane::Mutex mutex;
    BTDownloadInfo* record GUARDED_BY(mutex);  // null once the record is gone
};

// The record of one magnet download, created and owned by the caller.
//
// The engine thread stores `progress` and fulfils `result` exactly once: with
// the downloaded file, or with an exception when the download ends without
// one: BTLocalFileError when the torrent's file cannot be written or read
// here; otherwise a std::runtime_error (its metadata was refused, the only
// peer was banned for sending corrupt data, or the session was rebuilt by a
// settings reload). The caller reads `progress` at any time and
// waits on the future it takes from `result`. Destroying the record ends its
// registration (see BTDownloadLink); nothing else needs to be done.
struct BTDownloadInfo {
    BTDownloadInfo() : link(std::make_shared<BTDownloadLink>(this)) {}
    ~BTDownloadInfo() {
        Korvane::MutexLock lock(link->mutex);
        link->record = nullptr;
    }
    BTDownloadInfo(const BTDownloadInfo&) = delete;
    BTDownloadInfo& operator=(const BTDownloadInfo&) = delete;

    std::promise<BTResult> result;
    // Percent with one decimal, cut (not rounded): 0.0 in a new record. It
    // only grows, and it reports the data downloaded (not a file check).
    std::atomic<double> progress{0.0};
    // Shared with the engine while the record is registered.
    const std::shared_ptr<BTDownloadLink> link;
};

class BTEngine {
public:
    // 1 while the engine thread runs (from StartSession until Shutdown has
    // joined it), 0 otherwise.
    virtual std::int32_t GetState() = 0;

    // Starts the engine thread, which creates the session from the current
    // session builder. Throws boost::thread_resource_error when no thread
    // can be started. Returns once the thread has made the session (or
    // failed to). Called by ReloadSettings; nothing else needs it.
    virtual void StartSession() = 0;

    // True when `torrentPath` was distributed with DistributeFile and its
    // torrent is still in the session. Every reload empties the table of
    // distributions, so cached packages must be distributed again after it.
    virtual bool IsDistributionActive(const std::string& torrentPath) = 0;

    // True when the torrent distributed from `torrentPath` has a peer
    // connected now (it is seeding to someone); false when it has none or
    // is not in the session.
    virtual bool HasConnectedPeers(const std::string& torrentPath) = 0;

    // Starts seeding the torrent file `torrentPath` (a ".dst" beside the
    // cached file). `name` serves the log only. True when the session holds
    // the torrent; false when the session refused it or does not exist.
    // A torrent file that cannot be read or parsed raises the library's
    // exception.
    virtual bool DistributeFile(const std::string& name, const std::string& torrentPath) = 0;

    // Adds the magnet link to the session, its data to be written in the
    // folder of partial downloads below the cache folder (made when
    // missing; a link or another user's folder there fails the call), and
    // registers `info` for the
    // magnet's torrent (its info-hash), which must hold the one file `name`
    // (compared as a torrent stores it: libtorrent leaves backslashes out of
    // names). The engine's events reach a registration by info-hash, so two
    // torrents of one file name (two builds of a package) are told apart.
    // True when the torrent is in the session and registered (a torrent
    // already registered to a living record keeps its first record); false
    // when the magnet does not parse, the session refused it or its
    // metadata, already known, names another file or more than one. Metadata
    // that arrives later is checked the same way; a refusal then ends the
    // registration with an exception in `result`.
    // A torrent of the magnet left in an error state is removed and added
    // again, and so is one whose downloaded file is gone from disk (deleted
    // after a failed hash check, say); that one's resume file is deleted
    // too, so the file is fetched again.
    //
    // While the download is registered, the engine ends it early in two
    // cases. A file error on its torrent (a full disk, say) ends it with
    // BTLocalFileError and removes the torrent, its file and its resume file,
    // unless the torrent or the file serves a cached package. A peer banned
    // for corrupt data while no other peer is connected ends it with a
    // std::runtime_error and removes the torrent and its resume file (the
    // file stays), so the next attempt starts without the ban. Banned peers
    // are never written to, nor read from, resume files. In Updater mode the
    // configured agents are dialled at this service's own BitTorrent port;
    // an agent whose host cannot be resolved is logged and skipped (dialling
    // never fails the call).
    virtual bool DownloadByMagnet(const std::string& name, const std::string& magnet, BTDownloadInfo& info) = 0;

    // Throws away what a magnet download of `magnet` brought: takes its
    // torrent out of the session, deletes the torrent's resume file and
    // then its downloaded file, and ends a registration still waiting for
    // it. Never touches a torrent that seeds a cached package. True when a
    // torrent was removed; false when the magnet does not parse, no session
    // exists, no torrent of the magnet is in the session or it seeds a
    // cached package.
    virtual bool DiscardDownload(const std::string& magnet) = 0;

    // Takes a finished magnet download whose file has passed the caller's
    // check into the cache: its torrent leaves the session, its resume file
    // is deleted and its file moves from the folder of partial downloads
    // (where every magnet download writes) to the cache folder under the
    // same name, replacing a file there. `path` is the path the download
    // delivered; on success it is the cached file's path. True on success
    // (also when the file was delivered from the cache already); false when
    // no session exists or the file cannot be moved (logged).
    virtual bool KeepDownload(const std::string& magnet, std::string& path) = 0;

    // Stops seeding the torrent of `torrentPath`, deletes its resume file
    // (also when the torrent is not seeded in this session: the torrent
    // file names it) and then the torrent file itself (never the cached
    // package). True when the torrent file is gone: deleted now, or gone
    // already (a torrent not in the session, or a file already removed, is
    // no error).
    virtual bool DeleteDistribution(const std::string& torrentPath) = 0;

    // Stops the engine thread (which saves resume data and the session
    // state), drops the session and the session builder, builds a new
    // builder from the Configurator and starts the thread again. Throws
    // std::runtime_error "Empty Configurator passed!" when the module holds
    // no Configurator (before Start or after Finalize); the engine then
    // stays stopped without session.
    virtual void ReloadSettings() = 0;

    virtual ~BTEngine() = default;
};

}  // namespace Korvane::Updater

namespace Korvane::Bax {

class Module;

// The module factory: a new BTEngineImpl, owned by the module registry.
Module* CreateBTEngine();

}  // namespace Korvane::Bax
