// The engine's files: the session state file (the DHT state, ".kuss") read
// before each session is made and written when the engine thread ends, and
// one ".resume" file per torrent, written when libtorrent delivers resume
// data. Both hold libtorrent's bencoded data and are replaced atomically, so
// a crash never leaves a file cut short.

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "logger/Log.h"
#include "logger/ScopeTracer.h"
#include "modules/BTEngine/impl/BTEngineImpl.h"
#include "utils/FSHelpers.h"

namespace Korvane::Updater {
namespace {

namespace lt = libtorrent;

constexpr char kChannel[] = "BTEngine";
constexpr auto kResumeDataWait = std::chrono::seconds(10);
constexpr int kDecodeDepthLimit = 100;
constexpr int kDecodeTokenLimit = 2000000;

// Writes `data` to a temporary file beside `path` and renames it into place.
// False when either step fails; the temporary file is then removed.
bool ReplaceFile(const std::string& path, const std::vector<char>& data) {
    const std::string temporary = path + ".tmp";
    if (SaveFile(temporary, data) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    boost::system::error_code ec;
    boost::filesystem::rename(temporary, path, ec);
    if (ec) {
        boost::filesystem::remove(temporary, ec);
        return false;
    }
    return true;
}

// The DHT state saved by an earlier run, or an empty state when the file is
// missing, unreadable, too large or not decodable.
lt::session_params ReadDhtState(const std::string& path) {
    std::vector<char> buffer;
    boost::system::error_code ec;
    if (LoadFile(path, buffer, ec, BTEngineImpl::kMaxStateFileSize) != 0 || buffer.empty()) {
        return {};
    }
    lt::error_code decodeError;
    int errorPosition = 0;
    const lt::bdecode_node node =
        lt::bdecode(buffer, decodeError, &errorPosition, kDecodeDepthLimit, kDecodeTokenLimit);
    if (decodeError) {
        return {};
    }
    try {
        return lt::read_session_params(node, lt::session::save_dht_state);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

void BTEngineImpl::LoadSession() {
    const lt::session_params saved = ReadDhtState(builder->GetString(SESSION_STATE_FILE));
    std::unique_ptr<lt::session> created = builder->GetSession(saved);
    std::unique_ptr<lt::session> previous;
    {
        Korvane::MutexLock lock(mutex);
        previous = std::move(session);
        session = std::move(created);
    }
    previous.reset();

    KLOG(info, kChannel) << "Session is loaded";
    const bool dhtRunning = session->is_dht_running();
    KLOG(info, kChannel) << "DHT is " << (dhtRunning ? "running" : "NOT running");
    if (dhtRunning) {
        KLOG(info, kChannel) << "DHT bootstrap nodes: "
                             << session->get_settings().get_str(lt::settings_pack::dht_bootstrap_nodes);
    }
}

void BTEngineImpl::SaveSession() {
    ScopeTracer tracer(Severity::info, "SaveSession", kChannel);
    if (!session->is_paused()) {
        session->pause();
    }

    const std::vector<lt::torrent_status> statuses =
        session->get_torrent_status([](const lt::torrent_status&) { return true; }, lt::torrent_handle::query_name);
    for (const lt::torrent_status& status : statuses) {
        if (!status.handle.is_valid()) {
            KLOG(error, kChannel) << "skipping invalid handle";
        } else if (!status.has_metadata) {
            KLOG(info, kChannel) << "skipping " << status.name << ", no metadata";
        } else if (!status.need_save_resume) {
            KLOG(info, kChannel) << "skipping " << status.name << " resume file up-to-date";
        } else {
            status.handle.save_resume_data();
            ++pendingResumeData;
        }
    }

    KLOG(info, kChannel) << "waiting for resume data " << pendingResumeData;
    while (pendingResumeData > 0) {
        if (session->wait_for_alert(kResumeDataWait) == nullptr) {
            continue;
        }
        std::vector<lt::alert*> alerts;
        session->pop_alerts(&alerts);
        HandleAlerts(alerts, true);
    }

    const lt::session_params state = session->session_state(lt::session::save_dht_state);
    ReplaceFile(builder->GetString(SESSION_STATE_FILE),
                lt::write_session_params_buf(state, lt::session::save_dht_state));

    Korvane::MutexLock lock(mutex);
    distributions.clear();
    // The next session starts without the magnet torrents: their waiting
    // callers get an end now instead of waiting for ever.
    EndDownloads("the BitTorrent session was stopped");
}

void BTEngineImpl::WriteResumeFile(const lt::save_resume_data_alert& alert) {
    if (!alert.handle.is_valid()) {
        return;
    }
    const boost::filesystem::path folder(builder->GetString(RESUME_DATA_DIR));
    const std::string path = (folder / (hash_to_string(alert.params.info_hashes.v1) + ".resume")).string();
    // Departs from the documented behaviour (the resume data as libtorrent
    // gives it): a ban of a peer that once sent corrupt data would outlive
    // the session and shut that agent out for good.
    lt::add_torrent_params params = alert.params;
    params.banned_peers.clear();
    ReplaceFile(path, lt::write_resume_data_buf(params));
}

}  // namespace Korvane::Updater
