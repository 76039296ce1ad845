// The session builder: turns the configuration into libtorrent session
// settings and creates the BitTorrent session from them; it also holds the
// engine's own per-torrent values and folders, read through the getters.
//
// Thread safety: no lock. After construction only GetSession writes (the
// listen address parts and the pack), on the engine thread; the getters may
// then be read from any thread. A caller that changes entries after handing
// the builder to the engine must serialise that itself.
#pragma once

#include <memory>
#include <string>

#include <libtorrent/fwd.hpp>

namespace Korvane::Updater {

// The builder's own settings. 0-19 integer entries (SetInt), 20-33 boolean
// entries (SetBool), 34-43 text entries (SetString). The four rate and limit
// entries take kilobytes per second (of 1000 bytes) and store bytes per
// second. A setter given an entry outside its own range changes nothing and
// logs "unexciting SettingsEntry (<n>)".
enum SettingsPack : int {
    LISTEN_PORT = 0,
    PEER_TIMEOUT = 1,
    IO_THREADS = 2,
    DL_RATE_LIMIT = 3,
    UL_RATE_LIMIT = 4,
    UNCHOKE_SLOTS_LIMIT = 5,
    UPLOAD_LIMIT = 6,
    DOWNLOAD_LIMIT = 7,
    WEB_SEED_RETRY_TIME = 8,
    POLL_INTERVAL = 9,
    LISTEN_QUEUE_SIZE = 10,
    MAX_PEER_LIST_SIZE = 11,
    MAX_CONNECTIONS = 12,
    MAX_CONNECTIONS_PER_TORRENT = 13,
    CACHE_SIZE = 14,
    ALLOWED_PIECE_SET_SIZE = 15,
    READ_CACHE_BLOCKS = 16,
    ACTIVE_DOWNLOADS = 17,
    ACTIVE_SEEDS = 18,
    ACTIVE_LOADED_LIMIT = 19,

    ENABLE_DHT = 20,
    FORCE_ENCRYPTION = 21,
    SHARE_MODE = 22,
    ANNOUNCE_TO_ALL_TIERS = 23,
    SEED_MODE = 24,
    MULTIPLE_CONNECTIONS_PER_IP = 25,
    DISK_READ_AHEAD = 26,
    HASH_CHECKS = 27,
    ENABLE_TCP = 28,
    ENABLE_UTP = 29,
    ENABLE_UPNP = 30,
    ENABLE_NATPMP = 31,
    ENABLE_LSD = 32,
    ENABLE_STORAGE = 33,

    ALLOCATION_MODE = 34,
    SAVE_PATH = 35,
    BIND_INTERFACE = 36,
    MONITOR_DIR = 37,
    SOCKS5_PROXY = 38,
    SOCKS5_PROXY_CREDS = 39,
    OUTGOING_INTERFACE = 40,
    SESSION_STATE_FILE = 41,
    RESUME_DATA_DIR = 42,
    CERTS_PATH = 43,
};

class BTEngineSessionBuilder {
public:
    virtual void SetInt(SettingsPack entry, int value) = 0;
    virtual void SetBool(SettingsPack entry, bool value) = 0;
    virtual void SetString(SettingsPack entry, std::string const& value) = 0;

    // The builder's own values: GetInt answers LISTEN_PORT, UPLOAD_LIMIT,
    // DOWNLOAD_LIMIT, POLL_INTERVAL, MAX_CONNECTIONS_PER_TORRENT, CACHE_SIZE,
    // ACTIVE_LOADED_LIMIT and ALLOCATION_MODE (the storage mode, 1 sparse,
    // 0 allocate), -1 for any other entry; GetBool answers SHARE_MODE,
    // SEED_MODE and ENABLE_STORAGE, false otherwise; GetString answers
    // SAVE_PATH, BIND_INTERFACE, MONITOR_DIR, SESSION_STATE_FILE,
    // RESUME_DATA_DIR and CERTS_PATH, "" otherwise. Session settings written
    // into the pack cannot be read back through them.
    virtual int GetInt(SettingsPack entry) = 0;
    virtual bool GetBool(SettingsPack entry) = 0;
    virtual std::string GetString(SettingsPack entry) = 0;

    // Applies the settings to an existing session.
    virtual void ApplySettings(libtorrent::session* session) = 0;

    // A new session made from the settings; the caller owns it. Makes sure
    // the resume folder exists (a failure is logged, the session is made all
    // the same) and completes the listen address, user agent and alert mask.
    // libtorrent's errors pass to the caller. May be called more than once.
    virtual std::unique_ptr<libtorrent::session> GetSession() = 0;

    // As GetSession, starting the DHT from `dhtState` (node id and nodes
    // saved by an earlier session); only the DHT state of it is used.
    virtual std::unique_ptr<libtorrent::session> GetSession(const libtorrent::session_params& dhtState) = 0;

    virtual ~BTEngineSessionBuilder() = default;
};

}  // namespace Korvane::Updater
