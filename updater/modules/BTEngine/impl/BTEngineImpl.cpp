#include "modules/BTEngine/impl/BTEngineImpl.h"

#include <chrono>
#include <exception>
#include <utility>

#include <boost/filesystem.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "framework/ModuleDispatcher.h"
#include "logger/Log.h"
#include "logger/ScopeTracer.h"
#include "modules/BTEngine/impl/BTEngineSessionBuilderImpl.h"
#include "modules/Configurator/Configurator.h"

namespace Korvane::Updater {
namespace {

namespace lt = libtorrent;

constexpr char kChannel[] = "BTEngine";

constexpr const char* kStateNames[] = {
    "checking (q)", "checking", "dl metadata", "downloading", "finished", "seeding", "allocating", "checking (r)",
};

}  // namespace

std::string hash_to_string(const libtorrent::sha1_hash& hash) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(hash.size() * 2);
    for (char c : hash) {
        const auto byte = static_cast<unsigned char>(c);
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

namespace {

// Counts one answer to a resume-data request. After dropped answers the
// count was given up (set to 0): answers still on their way then find it at
// 0 and are ignored, so it never goes below 0 and a later stop waits for
// all of its own answers.
void CountResumeDataAnswer(std::atomic<std::int32_t>& pending) {
    std::int32_t value = pending.load();
    while (value > 0 && !pending.compare_exchange_weak(value, value - 1)) {
    }
}

}  // namespace

double ProgressPercent(int progressPpm) { return (progressPpm / 1000) / 10.0; }

bool IsDownloadProgress(int state) {
    return state == static_cast<int>(lt::torrent_status::downloading) ||
           state == static_cast<int>(lt::torrent_status::finished);
}

bool RecordAlive(const std::shared_ptr<BTDownloadLink>& link) {
    Korvane::MutexLock lock(link->mutex);
    return link->record != nullptr;
}

std::string MetadataRefusal(const lt::torrent_info& torrent, const std::string& name) {
    if (torrent.num_files() != 1) {
        return "it holds " + std::to_string(torrent.num_files()) + " files, not one";
    }
    const std::string file = torrent.files().file_path(lt::file_index_t(0));
    if (file != name) return "it names '" + file + "', not '" + name + "'";
    return {};
}

const char* TorrentStateName(int state) {
    if (state < 0 || state >= static_cast<int>(std::size(kStateNames))) {
        return "unknown";
    }
    return kStateNames[state];
}

BTEngineImpl::BTEngineImpl() = default;

BTEngineImpl::~BTEngineImpl() {
    if (running != 0) {
        Shutdown();
    }
}

bool BTEngineImpl::Initialize(const Korvane::Bax::ModuleDispatcher&) { return true; }

void BTEngineImpl::Start(const Korvane::Bax::ModuleDispatcher& dispatcher) {
    configurator = dispatcher.GetInterface<Configurator>();
}

void BTEngineImpl::Finalize(const Korvane::Bax::ModuleDispatcher&) {
    if (running != 0) {
        Shutdown();
    }
    configurator.reset();
}

std::int32_t BTEngineImpl::GetState() { return running; }

void BTEngineImpl::StartSession() {
    if (running != 0) {
        // A second thread would drain the same session: one run at a time.
        KLOG(debug, kChannel) << "already running";
        return;
    }
    running = 1;
    exitRequested = false;
    std::promise<void> loaded;
    std::future<void> whenLoaded = loaded.get_future();
    try {
        thread = boost::thread([this, loaded = std::move(loaded)]() mutable { RunningThread(loaded); });
    } catch (...) {
        running = 0;
        throw;
    }
    // Torrent operations right after a reload (the brain distributes its
    // cache again at once) find the new session, or know there is none.
    whenLoaded.wait();
}

void BTEngineImpl::Shutdown() {
    if (running == 0) {
        return;
    }
    {
        Korvane::MutexLock lock(sleepMutex);
        exitRequested = true;
    }
    sleepCondition.notify_all();
    KLOG(info, kChannel) << "exit requested...";
    if (thread.joinable()) {
        thread.join();
    }
    running = 0;
}

void BTEngineImpl::ReloadSettings() {
    KLOG(debug, kChannel) << "Called";
    Shutdown();

    std::unique_ptr<BTEngineSessionBuilder> oldBuilder;
    std::unique_ptr<lt::session> oldSession;
    {
        Korvane::MutexLock lock(mutex);
        oldBuilder = std::move(builder);
        oldSession = std::move(session);
        // A download registered while the engine thread stopped has no
        // session left to finish it.
        EndDownloads("the BitTorrent session was rebuilt");
    }
    // Closing a session waits for libtorrent's threads; torrent operations
    // meanwhile find no session and fail instead of waiting.
    oldBuilder.reset();
    oldSession.reset();

    auto fresh = std::make_unique<BTEngineSessionBuilderImpl>(configurator.get());
    {
        Korvane::MutexLock lock(mutex);
        builder = std::move(fresh);
    }
    StartSession();
}

void BTEngineImpl::RunningThread(std::promise<void>& loaded) {
    ScopeTracer tracer(Severity::info, "RunningThread", kChannel);
    try {
        LoadSession();
        loaded.set_value();
    } catch (const std::exception& e) {
        // Without a session there is nothing to run; torrent operations fail
        // until the next reload builds one.
        KLOG(error, kChannel) << "cannot create the BitTorrent session: " << e.what();
        loaded.set_value();
        return;
    }
    try {
        MainLoop();
    } catch (const std::exception& e) {
        KLOG(error, kChannel) << e.what();
    }
    try {
        SaveSession();
    } catch (const std::exception& e) {
        KLOG(error, kChannel) << e.what();
    }
}

void BTEngineImpl::MainLoop() {
    while (!exitRequested) {
        session->post_torrent_updates(lt::status_flags_t::all());
        session->post_session_stats();
        session->post_dht_stats();
        std::vector<lt::alert*> alerts;
        session->pop_alerts(&alerts);
        HandleAlerts(alerts, false);
        ++passes;
        WaitForNextPass();
    }
}

void BTEngineImpl::WaitForNextPass() {
    Korvane::MutexLock lock(sleepMutex);
    lock.WaitFor(sleepCondition, passInterval, [this] { return exitRequested.load(); });
}

void BTEngineImpl::HandleAlerts(const std::vector<lt::alert*>& alerts, bool logUnhandled) {
    for (lt::alert* alert : alerts) {
        try {
            if (!HandleAlert(alert) && logUnhandled) {
                KLOG(debug, kChannel) << alert->message();
            }
        } catch (const std::exception& e) {
            KLOG(error, kChannel) << e.what();
        }
    }
}

bool BTEngineImpl::HandleAlert(lt::alert* alert) {
    if (lt::alert_cast<lt::dht_stats_alert>(alert)) {
        return true;
    }
    if (auto* a = lt::alert_cast<lt::peer_connect_alert>(alert)) {
        KLOG(info, kChannel) << a->message();
        return true;
    }
    if (auto* a = lt::alert_cast<lt::peer_error_alert>(alert)) {
        KLOG(error, kChannel) << a->message();
        return true;
    }
    // Departure: a listen port that cannot be had is an error the log must
    // show (peers are told of that port), not a dropped alert. libtorrent
    // falls back to a port of the system's choice when the port is taken,
    // so a listener on another port tells the same.
    if (auto* a = lt::alert_cast<lt::listen_failed_alert>(alert)) {
        KLOG(error, kChannel) << "cannot listen for BitTorrent peers on port " << a->port << ": " << a->message();
        return true;
    }
    if (auto* a = lt::alert_cast<lt::listen_succeeded_alert>(alert)) {
        const int configured = builder->GetInt(LISTEN_PORT);
        if (a->port != configured) {
            KLOG(error, kChannel) << "cannot listen for BitTorrent peers on port " << configured << " (taken); instead "
                                  << a->message();
        }
        return true;
    }
    if (lt::alert_cast<lt::save_resume_data_failed_alert>(alert)) {
        CountResumeDataAnswer(pendingResumeData);
        return false;
    }
    if (auto* a = lt::alert_cast<lt::save_resume_data_alert>(alert)) {
        CountResumeDataAnswer(pendingResumeData);
        WriteResumeFile(*a);
        return false;
    }
    if (auto* a = lt::alert_cast<lt::peer_disconnected_alert>(alert)) {
        KLOG(info, kChannel) << a->message();
        return a->op == lt::operation_t::connect || a->error == lt::errors::timed_out_no_handshake;
    }
    if (auto* a = lt::alert_cast<lt::file_completed_alert>(alert)) {
        KLOG(debug, kChannel) << a->handle.status(lt::torrent_handle::query_name).name << " FINISHED!";
        return false;
    }
    if (auto* a = lt::alert_cast<lt::torrent_finished_alert>(alert)) {
        a->handle.set_max_connections(builder->GetInt(MAX_CONNECTIONS_PER_TORRENT) / 2);
        a->handle.save_resume_data();
        KLOG(debug, kChannel) << "Start seeding torrent: " << a->torrent_name();
        // Counted once the request is made: a request that threw gets no answer.
        ++pendingResumeData;
        return false;
    }
    if (auto* a = lt::alert_cast<lt::metadata_received_alert>(alert)) {
        HandleMetadata(*a);
        return false;
    }
    // Departs from the documented behaviour, which drops these two alerts:
    // a download whose file cannot be written (a full disk puts the torrent
    // in upload mode for good) or whose only peer was banned would otherwise
    // wait, unlogged, for its caller's whole time limit.
    if (auto* a = lt::alert_cast<lt::file_error_alert>(alert)) {
        return HandleFileError(*a);
    }
    if (auto* a = lt::alert_cast<lt::peer_ban_alert>(alert)) {
        return HandlePeerBan(*a);
    }
    if (auto* a = lt::alert_cast<lt::state_update_alert>(alert)) {
        HandleStateUpdate(*a);
        return true;
    }
    if (auto* a = lt::alert_cast<lt::alerts_dropped_alert>(alert)) {
        // A lost answer would leave the count above zero for ever and the
        // engine's stop waiting for it; stop counting on those answers.
        if (a->dropped_alerts.test(lt::save_resume_data_alert::alert_type) ||
            a->dropped_alerts.test(lt::save_resume_data_failed_alert::alert_type)) {
            KLOG(warning, kChannel) << "resume data answers were dropped by a full alert queue";
            pendingResumeData = 0;
        }
        return false;
    }
    return false;
}

void BTEngineImpl::HandleStateUpdate(const lt::state_update_alert& alert) {
    for (const lt::torrent_status& status : alert.status) {
        const int state = static_cast<int>(status.state);
        {
            Korvane::MutexLock lock(mutex);
            // Callers that stopped waiting took their records with them.
            for (auto entry = downloads.begin(); entry != downloads.end();) {
                entry = RecordAlive(entry->second.link) ? std::next(entry) : downloads.erase(entry);
            }
            // By info-hash: two builds of a package share the file name.
            auto entry = FindDownload(status.info_hashes);
            if (state == static_cast<int>(lt::torrent_status::seeding)) {
                if (entry != downloads.end()) DeliverResult(entry, status);
            } else {
                const double progress = ProgressPercent(status.progress_ppm);
                KLOG(info, kChannel) << "new state for " << status.name << " is " << TorrentStateName(state)
                                     << " progress: " << progress;
                if (entry != downloads.end() && IsDownloadProgress(state)) {
                    WithRecord(entry->second.link, [progress](BTDownloadInfo& record) {
                        // Only the data downloaded counts, and it never shrinks.
                        if (progress > record.progress.load()) record.progress.store(progress);
                    });
                }
            }
        }
        if (status.errc) {
            KLOG(error, kChannel) << status.errc.message();
        }
    }
}

void BTEngineImpl::DeliverResult(std::map<std::string, PendingDownload>::iterator entry,
                                 const lt::torrent_status& status) {
    PendingDownload& download = entry->second;
    if (!download.checked) {
        // Complete before its metadata was checked (the data was all in the
        // cache already): check it now, before handing the file out.
        const std::shared_ptr<const lt::torrent_info> torrent = status.handle.torrent_file();
        const std::string refusal = torrent ? MetadataRefusal(*torrent, download.name) : "no metadata";
        if (!refusal.empty()) {
            KLOG(error, kChannel) << "magnet for '" << download.name << "' refused: " << refusal;
            EndDownload(download, "magnet for '" + download.name + "' refused: " + refusal);
            downloads.erase(entry);
            return;
        }
        download.checked = true;
    }
    const boost::filesystem::path path = boost::filesystem::path(status.save_path) / status.name;
    KLOG(info, kChannel) << status.name << " downloaded successfully to " << path;
    WithRecord(download.link, [&](BTDownloadInfo& record) {
        record.result.set_value(BTResult{path.string(), static_cast<std::uint64_t>(status.total_done)});
    });
    downloads.erase(entry);
}

}  // namespace Korvane::Updater
