// The settings interface that every module of the updater takes.
//
// One implementation exists (ConfiguratorImpl), created through
// Korvane::Bax::CreateConfigurator and registered as the module
// "Configurator". Every operation may be called from any thread once Init
// has returned: each takes the module's one settings lock for its own access
// to the store, a folder record or the auth token only, so a value set by a
// setter is seen by every getter called after the setter returns.
//
// Getters carry their own defaults and never fail for an absent key or a
// value that does not convert; they return copies. Setters change the
// settings in memory only; UserSettingsApplied writes them to the global
// settings file. Setters validate nothing, except those of addresses (below).
//
// Addresses are "host[:port]" texts: a host name, an IPv4 address or an IPv6
// address in brackets ("[::]:18018", "[2001:db8::1]"); a HostAddress holds an
// IPv6 host without brackets. A setter of an address throws
// std::invalid_argument, naming the setting and the value, and stores
// nothing, when the text cannot be read (no host, an IPv6 address without
// brackets, a port above 65535); Init throws the same for such a value in a
// settings file or in AGENT_LOCATION. A missing port takes the default.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/Types.h"

namespace Korvane::Updater {

class logger;           // logger/logger.h: the process-wide logger
struct LoggerSettings;  // logger/LoggerSettings.h: include it to call GetLoggerSettings

// Thrown by Init when another process holds the lock of the working folder
// (see RequireWorkingFolderLock): another updater runs on that folder.
class WorkingFolderInUse : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Configurator {
public:
    virtual ~Configurator() = default;

    // Key "ConfigPriority". The getter answers Global when the key is absent
    // and throws std::runtime_error "unknown config priority: <text>" for
    // another stored text. The priority only orders the loading of the
    // settings files at start-up; the setter changes the store in memory.
    virtual void SetConfigPriority(Types::ConfigPriority priority) = 0;
    virtual Types::ConfigPriority GetConfigPriority() const = 0;

    // Marks a stand-alone run: all folders are the current folder.
    // Only meaningful before Init.
    virtual void SetStandAloneMode() = 0;

    // Makes Init take an exclusive lock on the file "qsm-downloader.lock" in
    // the working folder as soon as that folder is fixed, before anything in
    // it is created, read or removed, and hold it until this object is
    // destroyed; Init throws WorkingFolderInUse when another process holds
    // it. The service asks for it; other users of the module (tests running
    // several in one process) do not. Only meaningful before Init.
    virtual void RequireWorkingFolderLock() = 0;

    // Writes the whole settings store to the global settings file (replacing
    // it atomically). A failure is logged, never thrown.
    virtual void UserSettingsApplied() = 0;

    // True while the module counts as initialised.
    virtual bool IsDumpLoaded() const = 0;

    // Key "UpdaterMode". SetUpdaterMode throws std::runtime_error
    // "unknown UpdaterMode" for a value outside the enumeration.
    // GetDirectiveUpdaterMode: the mode as configured, UpdaterAgent when absent.
    // GetEffectiveUpdaterMode: the mode the updater acts in, Misconfigured when
    // absent; Updater without any updater agent acts as UpdaterAgent.
    // Both getters throw std::runtime_error "unknown UpdaterMode: <text>" for
    // a stored text that names no mode.
    virtual void SetUpdaterMode(Types::UpdaterMode mode) = 0;
    virtual Types::UpdaterMode GetDirectiveUpdaterMode() const = 0;
    virtual Types::UpdaterMode GetEffectiveUpdaterMode() const = 0;

    // Key "UpdaterAgents": items "host[:port]". The getter gives one address
    // per item in stored order, port 18018 when none.
    virtual void SetUpdaterAgents(const std::vector<std::string>& agents) = 0;
    virtual std::vector<HostAddress> GetUpdaterAgents() const = 0;

    // Key "UpdateIndexes": the update-index URLs, in stored order; empty by default.
    virtual void SetUpdateIndexes(const std::vector<std::string>& indexes) = 0;
    virtual std::vector<std::string> GetUpdateIndexes() const = 0;

    // Key "ConnectionTimeout", seconds: 120 by default; any value above 300 reads as 300.
    virtual void SetConnectionTimeout(int seconds) = 0;
    virtual int GetConnectionTimeout() const = 0;

    // Key "DownloadTimeout", seconds: 3600 by default.
    virtual void SetDownloadTimeout(int seconds) = 0;
    virtual int GetDownloadTimeout() const = 0;

    // Key "IndexDownloadTimeout", seconds: 600 by default.
    virtual void SetIndexDownloadTimeout(int seconds) = 0;
    virtual int GetIndexDownloadTimeout() const = 0;

    // Folder setters create the folder (with its parents) before they store
    // the record; on failure they throw the file-system error and change
    // nothing. SetCachePath also stores the key "CachePath"; it refuses a path
    // where something other than a folder stands (it never deletes it).
    virtual void SetCachePath(const Types::PathSettigs& settings) = 0;
    virtual void SetConfigPath(const Types::PathSettigs& settings) = 0;
    virtual void SetWorkingPath(const Types::PathSettigs& settings) = 0;
    virtual Types::PathSettigs GetCacheSettings() = 0;
    virtual Types::PathSettigs GetConfigSettings() = 0;
    virtual Types::PathSettigs GetWorkingSettings() = 0;

    // Key "CacheSize", bytes: 209715200 by default.
    virtual void SetCacheSize(unsigned long long bytes) = 0;
    virtual unsigned long long GetCacheSize() const = 0;

    // The auth token lives in memory only: never stored in the settings,
    // written to a file or logged.
    virtual void SetAuthToken(const std::string& token) = 0;
    virtual std::string GetAuthToken() const = 0;

    // Key "CacheTTL", days: 30 by default.
    virtual void SetCacheTTL(unsigned int days) = 0;
    virtual unsigned int GetCacheTTL() const = 0;

    // Key "DhtBootstrap": "host:port" items separated by commas; empty by default.
    virtual std::string GetDhtBootstrap() const = 0;
    virtual void SetDhtBootstrap(const std::string& nodes) = 0;

    // Key "DhtListen": BitTorrent listen address, 0.0.0.0:6888 by default.
    virtual HostAddress GetDhtListen() const = 0;
    virtual void SetDhtListen(const std::string& address) = 0;

    // Fixes the working, config and cache folders and the global settings
    // file path (start-up; called by InitImpl).
    virtual void InitalizePaths() = 0;

    // Key "UpdaterListen": local REST API address, 127.0.0.1:18019 by default.
    virtual HostAddress GetUpdaterListen() const = 0;
    virtual void SetUpdaterListen(const std::string& address) = 0;

    // Key "UpdaterAgentListen": peer API address, 0.0.0.0:18018 by default.
    virtual HostAddress GetUpdaterAgentListen() const = 0;
    virtual void SetUpdaterAgentListen(const std::string& address) = 0;

    // The agent core's address: the environment variable AGENT_LOCATION
    // (read once per process) before the key "brimel.http", else 127.0.0.1:9999.
    virtual HostAddress GetBrimelAddress() const = 0;
    virtual void SetBrimelAddress(const std::string& address) = 0;

    // The logger configuration from the store (keys "LogPath" and "Logger.*").
    // Throws std::invalid_argument for a severity, destination or format text
    // it does not know and std::out_of_range for an output element that lacks
    // "destination" or "format".
    virtual LoggerSettings GetLoggerSettings() const = 0;

    // Key "UpdateServerRetryInterval", minutes: 15 by default; no setter.
    virtual unsigned int GetServerRetryInterval() const = 0;

    // Start-up, on the main thread, before any other module exists: fixes
    // the folders, reads the settings files and sets up the log sinks from
    // the user settings file. A null logger skips the log set-up. Throws when
    // the cache folder cannot be created, the user settings file is
    // structurally broken, the logger settings are invalid or an address
    // cannot be read. A user settings file that exists but cannot be read or
    // parsed throws std::runtime_error "User config <file> is malformed: <the
    // parser's text>"; a missing one is only logged.
    void Init(logger* log) { InitImpl(log); }
    void LoadConfigs(logger* log) { LoadConfigsImpl(log); }
    virtual void InitImpl(logger* log) = 0;
    virtual void LoadConfigsImpl(logger* log) = 0;
};

}  // namespace Korvane::Updater

namespace Korvane::Bax {

class Module;

// The module factory: a new ConfiguratorImpl, owned by the module registry.
Module* CreateConfigurator();

}  // namespace Korvane::Bax
