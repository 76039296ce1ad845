// The BitTorrent engine module: owns the session and its builder, runs the
// session's alert loop on a thread of its own, restores and saves the DHT
// state and the torrents' resume data around each run of that thread.
//
// Internal to the BTEngine folder (other modules include BTEngine.h). It
// names libtorrent types, so it is included only by this module's sources
// and its tests.
//
// Lock order: `mutex` (the engine lock) is taken before `sleepMutex`, never
// the other way round; neither is held while joining the engine thread or
// while a session is being destroyed. libtorrent's own threads never take
// either lock, so holding the engine lock across a synchronous session call
// cannot close a cycle.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "framework/InterfacePtr.h"
#include "framework/Module.h"
#include "modules/BTEngine/BTEngine.h"
#include "modules/BTEngine/BTEngineSessionBuilder.h"

namespace Korvane::Updater {

class Configurator;

// The 40 lowercase hexadecimal digits of an info-hash, which name the
// torrent's ".resume" file.
std::string hash_to_string(const libtorrent::sha1_hash& hash);

// A torrent's progress in parts per million as a percentage cut (not
// rounded) to one decimal: 123456 gives 12.3.
double ProgressPercent(int progressPpm);

// Name of a torrent state number in log texts; "unknown" outside 0-7.
const char* TorrentStateName(int state);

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
    bool DistributeFile(const std::string& name, const std::string& torrentPath) override;
    bool DownloadByMagnet(const std::string& name, const std::string& magnet, BTDownloadInfo& info) override;
    bool DeleteDistribution(const std::string& torrentPath) override;
    void ReloadSettings() override;

    // Stops the engine thread and waits for it (it saves resume data and the
    // session state on its way out). Nothing when the engine is not running.
    void Shutdown();

    static constexpr int kMaxStateFileSize = 8000000;
    static constexpr int kMaxResumeFileSize = 8000000;

protected:
    // The engine thread: LoadSession, MainLoop, SaveSession.
    void RunningThread();
    // Drains the alerts once a second until a stop is requested.
    void MainLoop();
    // Applies one alert; true when it counts as handled. Engine thread only.
    bool HandleAlert(libtorrent::alert* alert);
    // Gives each alert of a batch to HandleAlert; a standard exception out
    // of one alert is logged and the batch goes on. With `logUnhandled`,
    // alerts that do not count as handled are logged at debug.
    void HandleAlerts(const std::vector<libtorrent::alert*>& alerts, bool logUnhandled);
    void HandleStateUpdate(const libtorrent::state_update_alert& alert);
    void WriteResumeFile(const libtorrent::save_resume_data_alert& alert);

    // Creates the session from the builder, starting the DHT from the saved
    // state file when one can be read.
    void LoadSession();
    // Pauses the session, collects the torrents' resume data, saves the DHT
    // state and empties `distributions`.
    void SaveSession();

    // Sleeps one second, or less when a stop is requested meanwhile.
    void WaitForNextPass();

    // Torrents seeded from the cache, keyed by torrent file path.
    // Protected by mutex; emptied at the end of every run of the engine thread.
    std::map<std::string, libtorrent::torrent_handle> distributions;
    // Magnet downloads waiting for completion, keyed by torrent name; the
    // records belong to the callers. Protected by mutex.
    std::map<std::string, std::reference_wrapper<BTDownloadInfo>> downloads;
    boost::thread thread;
    // The engine lock over `distributions`, `downloads` and the pointers
    // `session` and `builder`.
    boost::mutex mutex;
    std::atomic<bool> exitRequested{false};
    // Written under mutex: by the engine thread when it creates the session
    // and by ReloadSettings while the engine thread is stopped. The engine
    // thread reads it without the lock (no one else writes it meanwhile).
    std::unique_ptr<libtorrent::session> session;
    // Replaced under mutex, only while the engine thread is stopped.
    std::unique_ptr<BTEngineSessionBuilder> builder;
    Korvane::Bax::InterfacePtr<Configurator> configurator;
    // Resume-data requests made to libtorrent and not yet answered.
    std::atomic<std::int32_t> pendingResumeData{0};
    // 1 from StartSession until Shutdown has joined the thread.
    std::atomic<std::int32_t> running{0};

    // Lets a stop request cut the engine thread's one-second sleep short.
    std::mutex sleepMutex;
    std::condition_variable sleepCondition;
};

}  // namespace Korvane::Updater
