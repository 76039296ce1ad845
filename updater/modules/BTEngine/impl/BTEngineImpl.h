// The BitTorrent engine module: owns the session and its builder, runs the
// session's alert loop on a thread of its own, restores and saves the DHT
// state and the torrents' resume data around each run of that thread.
//
// Internal to the BTEngine folder (other modules include BTEngine.h). It
// names libtorrent types, so it is included only by this module's sources
// and its tests.
//
// Lock order: `mutex` (the engine lock) is taken before `sleepMutex` and
// before a download record's link mutex, never the other way round; neither is held while joining the engine thread or
// while a session is being destroyed. libtorrent's own threads never take
// either lock, so holding the engine lock across a synchronous session call
// cannot close a cycle.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "framework/InterfacePtr.h"
#include "framework/Module.h"
#include "modules/BTEngine/BTEngine.h"
#include "modules/BTEngine/impl/BTEngineSessionBuilder.h"

namespace Korvane::Updater {

class Configurator;

// The 40 lowercase hexadecimal digits of an info-hash, which name the
// torrent's ".resume" file.
std::string hash_to_string(const libtorrent::sha1_hash& hash);

// A torrent's progress in parts per million as a percentage cut (not
// rounded) to one decimal: 123456 gives 12.3.
double ProgressPercent(int progressPpm);

// Whether a torrent in this state reports the data downloaded as its
// progress (checking states report the check instead).
bool IsDownloadProgress(int state);

// Whether the record behind `link` still exists.
bool RecordAlive(const std::shared_ptr<BTDownloadLink>& link);

// Runs `apply` on the record behind `link` under the link's lock; false
// when the record no longer exists.
template <class Apply>
bool WithRecord(const std::shared_ptr<BTDownloadLink>& link, Apply&& apply) {
    Korvane::MutexLock lock(link->mutex);
    if (link->record == nullptr) return false;
    apply(*link->record);
    return true;
}

// Why `torrent` cannot serve the download of the file `name`; empty when it
// can. It must hold exactly that one file, so a download never writes
// another file of the cache, nor a folder of files.
std::string MetadataRefusal(const libtorrent::torrent_info& torrent, const std::string& name);

// Name of a torrent state number in log texts; "unknown" outside 0-7.
const char* TorrentStateName(int state);

// `name` as a torrent keeps it and a session reports it: libtorrent reads a
// backslash as a folder separator and leaves it out of a torrent's name.
// Unchanged when no torrent could carry it (libtorrent refuses it).
std::string TorrentName(const std::string& name);

// One registered magnet download.
struct PendingDownload {
    // The caller's record, reached only through the link (see BTDownloadLink).
    std::shared_ptr<BTDownloadLink> link;
    // The torrent's info-hashes as the magnet gives them.
    libtorrent::info_hash_t hashes;
    // The one file the torrent must hold, as a torrent stores the name.
    std::string name;
    // The torrent's metadata has been checked against the registered name:
    // one file of that name. Until then the torrent is kept in upload mode
    // and out of libtorrent's queue (which would lift upload mode), so it
    // writes nothing.
    bool checked = false;
};

class BTEngineImpl : public BTEngine, public Korvane::Bax::Module {
public:
    BTEngineImpl();
    ~BTEngineImpl() override;

    // Module hooks. Start takes the Configurator (a missing one raises the
    // framework's ModuleException) and starts nothing: the first
    // ReloadSettings starts the session. Finalize stops a running engine and
    // releases the Configurator.
    bool Initialize(const Korvane::Bax::ModuleDispatcher& dispatcher) override;
    void Start(const Korvane::Bax::ModuleDispatcher& dispatcher) override;
    void Finalize(const Korvane::Bax::ModuleDispatcher& dispatcher) override;

    std::int32_t GetState() override;
    void StartSession() override;
    bool IsDistributionActive(const std::string& torrentPath) override;
    bool HasConnectedPeers(const std::string& torrentPath) override;
    bool DistributeFile(const std::string& name, const std::string& torrentPath) override;
    bool DownloadByMagnet(const std::string& name, const std::string& magnet, BTDownloadInfo& info) override;
    bool DeleteDistribution(const std::string& torrentPath) override;
    bool KeepDownload(const std::string& magnet, std::string& path) override;
    bool DiscardDownload(const std::string& magnet) override;
    void ReloadSettings() override;

    // Stops the engine thread and waits for it (it saves resume data and the
    // session state on its way out). Nothing when the engine is not running.
    void Shutdown();

    static constexpr int kMaxStateFileSize = 8000000;
    static constexpr int kMaxResumeFileSize = 8000000;

protected:
    // The engine thread: LoadSession, MainLoop, SaveSession. `loaded` is
    // fulfilled once LoadSession has made the session or failed.
    void RunningThread(std::promise<void>& loaded);
    // Drains the alerts every `passInterval` until a stop is requested.
    void MainLoop();
    // Applies one alert; true when it counts as handled. Engine thread only.
    bool HandleAlert(libtorrent::alert* alert);
    // Gives each alert of a batch to HandleAlert; a standard exception out
    // of one alert is logged and the batch goes on. With `logUnhandled`,
    // alerts that do not count as handled are logged at debug.
    void HandleAlerts(const std::vector<libtorrent::alert*>& alerts, bool logUnhandled);
    void HandleStateUpdate(const libtorrent::state_update_alert& alert);
    // Hands the finished download to its record and ends the registration.
    void DeliverResult(std::map<std::string, PendingDownload>::iterator entry, const libtorrent::torrent_status& status)
        REQUIRES(mutex);
    // The registration of the torrent with `hashes`; downloads.end() when
    // there is none.
    std::map<std::string, PendingDownload>::iterator FindDownload(const libtorrent::info_hash_t& hashes)
        REQUIRES(mutex);
    // Checks the metadata of a torrent that has a registration waiting for it.
    void HandleMetadata(const libtorrent::metadata_received_alert& alert);
    // A file error on the torrent of a registered download ends it with
    // BTLocalFileError, logs one error line naming the file and the system's
    // error, and removes the torrent with its file and resume file. True when
    // a download was ended.
    bool HandleFileError(const libtorrent::file_error_alert& alert);
    // A peer banned on the torrent of a registered download while no other
    // peer is connected ends the download with a std::runtime_error and
    // removes the torrent and its resume file (the file stays). True when a
    // download was ended.
    bool HandlePeerBan(const libtorrent::peer_ban_alert& alert);
    void WriteResumeFile(const libtorrent::save_resume_data_alert& alert);

    // Creates the session from the builder, starting the DHT from the saved
    // state file when one can be read.
    void LoadSession();
    // Pauses the session, collects the torrents' resume data, saves the DHT
    // state and empties `distributions`.
    void SaveSession();

    // Sleeps `passInterval`, or less when a stop is requested meanwhile.
    void WaitForNextPass();

    // Seeding: adds the torrent file to the session and the table.
    libtorrent::error_code AddTorrent(const std::string& torrentPath) EXCLUDES(mutex);
    // Adds the magnet, applies the limits, dials the agents and registers
    // `info` under `name`.
    libtorrent::error_code AddMagnet(const std::string& magnet, const std::string& name, BTDownloadInfo& info)
        EXCLUDES(mutex);
    // Takes the torrent of `handle` out of the session and deletes its resume
    // file; with `withFile`, its file goes too (libtorrent deletes it after
    // the writes still queued), unless a torrent seeded from the cache
    // serves a file of the same path. A torrent seeded from the cache is
    // never removed here: false, and nothing changes. False as well when
    // there is no session or the handle is no longer valid.
    bool RemoveTorrent(const libtorrent::torrent_handle& handle, bool withFile) REQUIRES(mutex);
    // Deletes the resume file of the torrent in the torrent file
    // `torrentPath`, when both are there.
    void RemoveResumeOfTorrentFile(const std::string& torrentPath) REQUIRES(mutex);
    // Whether a torrent seeded from the cache serves the file at `path`.
    bool ServesCachedFile(const std::string& path) REQUIRES(mutex);
    // Connects `handle` to every configured agent at this service's own
    // BitTorrent port. An agent that cannot be resolved or dialled is logged
    // and skipped; nothing leaves this function.
    void DialAgents(const libtorrent::torrent_handle& handle) noexcept;
    // Ends every registration with an exception carrying `reason`.
    void EndDownloads(const std::string& reason) REQUIRES(mutex);
    // Ends one registration: the record (when it still exists) gets an
    // exception carrying `reason`. The caller holds the engine lock.
    static void EndDownload(PendingDownload& download, const std::string& reason);
    // The same with the exception `error`.
    static void EndDownload(PendingDownload& download, std::exception_ptr error);

    // The engine lock over `distributions`, `downloads` and the pointers
    // `session` and `builder`.
    Korvane::Mutex mutex;
    // Torrents seeded from the cache, keyed by torrent file path; emptied at
    // the end of every run of the engine thread.
    std::map<std::string, libtorrent::torrent_handle> distributions GUARDED_BY(mutex);
    // Magnet downloads waiting for completion, keyed by the hex text of the
    // magnet's info-hash (see FindDownload); the records belong to the
    // callers. Departs from the documented table keyed by torrent name: two
    // agents' builds of one package share the file name, and a torrent of
    // the one must never deliver to a download of the other.
    std::map<std::string, PendingDownload> downloads GUARDED_BY(mutex);
    boost::thread thread;
    std::atomic<bool> exitRequested{false};
    // Written under mutex: by the engine thread when it creates the session
    // and by ReloadSettings while the engine thread is stopped. The engine
    // thread reads it without the lock (no one else writes it meanwhile).
    std::unique_ptr<libtorrent::session> session;
    // Replaced under mutex, only while the engine thread is stopped; the
    // engine thread reads it without the lock, so, like `session`, it
    // carries no GUARDED_BY.
    std::unique_ptr<BTEngineSessionBuilder> builder;
    Korvane::Bax::InterfacePtr<Configurator> configurator;
    // Resume-data requests made to libtorrent and not yet answered.
    std::atomic<std::int32_t> pendingResumeData{0};
    // 1 from StartSession until Shutdown has joined the thread.
    std::atomic<std::int32_t> running{0};

    // Lets a stop request cut the engine thread's sleep between passes short.
    Korvane::Mutex sleepMutex;
    std::condition_variable sleepCondition;
    // The time between two passes of the alert loop. A test seam like the
    // brain's tick: changed only while the engine thread is stopped.
    std::chrono::milliseconds passInterval{1000};
    // Passes of the alert loop completed since construction, so that a test
    // can wait for "one more pass" instead of for a time.
    std::atomic<std::uint64_t> passes{0};
};

}  // namespace Korvane::Updater
