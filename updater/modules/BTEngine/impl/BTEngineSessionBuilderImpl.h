// The session builder made from the Configurator: the Updater and
// UpdaterAgent profiles, the DHT bootstrap list, the listen address and the
// engine's folders. See BTEngineSessionBuilder.h for the contract.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "modules/BTEngine/impl/BTEngineSessionBuilder.h"
#include "utils/Types.h"

namespace Korvane::Updater {

class Configurator;

class BTEngineSessionBuilderImpl : public BTEngineSessionBuilder {
public:
    // Reads the configuration once, here; keeps no pointer to it. Throws
    // std::runtime_error "Empty Configurator passed!" for a null pointer;
    // the Configurator's own exceptions pass through.
    explicit BTEngineSessionBuilderImpl(Configurator* configurator);
    ~BTEngineSessionBuilderImpl() override;

    void SetInt(SettingsPack entry, int value) override;
    void SetBool(SettingsPack entry, bool value) override;
    void SetString(SettingsPack entry, std::string const& value) override;
    int GetInt(SettingsPack entry) override;
    bool GetBool(SettingsPack entry) override;
    std::string GetString(SettingsPack entry) override;
    void ApplySettings(libtorrent::session* session) override;
    std::unique_ptr<libtorrent::session> GetSession() override;
    std::unique_ptr<libtorrent::session> GetSession(const libtorrent::session_params& dhtState) override;

    // The session settings as they stand (what the next GetSession uses).
    const libtorrent::settings_pack& GetPack() const { return *pack; }

    // The name of the session state file inside the working folder.
    static constexpr char kSessionStateFileName[] = ".kuss";

private:
    // One record per settings entry: the libtorrent settings it writes and
    // how its value is converted for each, the builder's own value it sets
    // (what the getters answer), and the text of its log record. Defined
    // with the table in the .cpp.
    struct EntryRecord;
    static const EntryRecord kEntries[];
    // The record of `entry`, or null.
    static const EntryRecord* FindEntry(SettingsPack entry);
    // The record of an entry the calling setter takes (`takes` says which);
    // for any other, logs "unexciting SettingsEntry" and answers null.
    static const EntryRecord* EntryFor(SettingsPack entry, bool (*takes)(SettingsPack));
    // What a record's entry does with a number (a boolean as 0 or 1) or a text.
    void Apply(const EntryRecord& record, int value);
    void Apply(const EntryRecord& record, const std::string& value);

    void SetMode(Types::UpdaterMode mode, Configurator* configurator);
    void LoadUpdaterMode();
    void LoadUpdaterAgentMode();

    void SetSocks5Proxy(const std::string& value);
    void SetSocks5ProxyCredentials(const std::string& value);
    void SetAllocationMode(const std::string& value);

    // Never null; a pointer only to keep libtorrent's headers out of here.
    std::unique_ptr<libtorrent::settings_pack> pack;
    std::int32_t listenPort = 0;
    std::string savePath = ".";
    std::string sessionStateFile = kSessionStateFileName;
    std::string resumeDataDir = ".";
    std::string certsPath = ".certs";
    std::int32_t uploadLimit = 0;
    std::int32_t downloadLimit = 0;
    std::int32_t storageMode = 1;  // 1 sparse, 0 allocate
    std::string monitorDir;
    std::string bindInterface;
    std::int32_t pollInterval = 5;
    std::int32_t maxConnectionsPerTorrent = 50;
    bool seedMode = false;
    std::int32_t cacheSize = 1024;
    bool shareMode = false;
    std::int32_t activeLoadedLimit = 20;
    // Storage is a property of the whole session in libtorrent 2.0; this
    // system always writes torrent data to disk, so it never turns false.
    bool storageEnabled = true;
};

}  // namespace Korvane::Updater
