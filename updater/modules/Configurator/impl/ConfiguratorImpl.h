// The one implementation of the Configurator: a module of the module
// framework that owns the settings store, the three folder records, the
// path of the global settings file and the auth token.
//
// Thread safety: every operation may be called from any thread after Init.
// Lock order: mutex_ is the module's only lock. It is never held across a
// call to another operation of this module, another module or the logger
// set-up, so only the logger's own locks nest under it: records are logged
// with it held. It is held across file-system work: the folder setters make
// their folders under it, and the settings files are read and parsed under
// it, so a slow disk delays every other settings access meanwhile.
// GetCacheSize, which the REST status route calls on every request, reads a
// copy of its value that each change to the store publishes under the lock
// (publishedCacheSize_), so it takes no lock.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/Module.h"
#include "logger/LoggerSettings.h"
#include "modules/Configurator/Configurator.h"
#include "modules/Configurator/impl/Config.h"
#include "modules/Configurator/impl/SettingKeys.h"
#include "modules/Configurator/impl/WorkingFolderLock.h"
#include "utils/Mutex.h"

namespace Korvane::Updater {

class ConfiguratorImpl : public Korvane::Bax::Module, public Configurator {
public:
    ConfiguratorImpl();
    ~ConfiguratorImpl() override;

    // Module hook: applies the key "CachePath" (unless the cache folder came
    // from the command line), marks the module initialised and logs the host
    // name and its addresses. Returns false, with an error record, when a
    // standard exception occurs (for instance the cache folder cannot be
    // created).
    bool Initialize(const Korvane::Bax::ModuleDispatcher& dispatcher) override;

    void SetConfigPriority(Types::ConfigPriority priority) override;
    Types::ConfigPriority GetConfigPriority() const override;
    void SetStandAloneMode() override;
    void RequireWorkingFolderLock() override;
    void UserSettingsApplied() override;
    bool IsDumpLoaded() const override;

    void SetUpdaterMode(Types::UpdaterMode mode) override;
    // "UpdaterAgent", "Updater" or "Misconfigured" (exact); any other text
    // throws std::runtime_error "unknown UpdaterMode" and stores nothing.
    void SetUpdaterMode(const std::string& mode);
    Types::UpdaterMode GetDirectiveUpdaterMode() const override;
    Types::UpdaterMode GetEffectiveUpdaterMode() const override;

    void SetUpdaterAgents(const std::vector<std::string>& agents) override;
    std::vector<HostAddress> GetUpdaterAgents() const override;
    void SetUpdateIndexes(const std::vector<std::string>& indexes) override;
    std::vector<std::string> GetUpdateIndexes() const override;

    void SetConnectionTimeout(int seconds) override;
    int GetConnectionTimeout() const override;
    void SetDownloadTimeout(int seconds) override;
    int GetDownloadTimeout() const override;
    void SetIndexDownloadTimeout(int seconds) override;
    int GetIndexDownloadTimeout() const override;

    void SetCachePath(const Types::PathSettigs& settings) override;
    void SetConfigPath(const Types::PathSettigs& settings) override;
    void SetWorkingPath(const Types::PathSettigs& settings) override;
    Types::PathSettigs GetCacheSettings() override;
    Types::PathSettigs GetConfigSettings() override;
    Types::PathSettigs GetWorkingSettings() override;

    void SetCacheSize(unsigned long long bytes) override;
    unsigned long long GetCacheSize() const override;
    void SetAuthToken(const std::string& token) override;
    std::string GetAuthToken() const override;
    void SetCacheTTL(unsigned int days) override;
    unsigned int GetCacheTTL() const override;

    std::string GetDhtBootstrap() const override;
    void SetDhtBootstrap(const std::string& nodes) override;
    HostAddress GetDhtListen() const override;
    void SetDhtListen(const std::string& address) override;

    void InitalizePaths() override;

    HostAddress GetUpdaterListen() const override;
    void SetUpdaterListen(const std::string& address) override;
    HostAddress GetUpdaterAgentListen() const override;
    void SetUpdaterAgentListen(const std::string& address) override;
    HostAddress GetBrimelAddress() const override;
    void SetBrimelAddress(const std::string& address) override;

    LoggerSettings GetLoggerSettings() const override;
    unsigned int GetServerRetryInterval() const override;

    void InitImpl(logger* log) override;
    void LoadConfigsImpl(logger* log) override;

    // Writes the whole store to the global settings file through a temporary
    // file renamed into place, so the file is never left cut short. Failures
    // are logged, never thrown.
    void SaveSettings();

protected:
    // The addresses of `host` as texts, in resolver order. A seam for tests,
    // which must not ask the machine's resolver. Throws on failure.
    virtual std::vector<std::string> ResolveHostAddresses(const std::string& host);

private:
    // Creates `folder` when missing and takes its lock (once); throws
    // WorkingFolderInUse when another process holds it.
    void LockWorkingFolder(const std::string& folder);
    // Creates the cache folder and records it. `replaceNonDirectory`: the
    // service's own default folder may replace a non-folder standing in its
    // place; a configured path never deletes anything.
    void SetCachePathImpl(const Types::PathSettigs& settings, bool replaceNonDirectory);

    // Throws std::invalid_argument, naming the setting and the value, for the
    // first address setting (or AGENT_LOCATION) that cannot be read.
    void CheckAddresses() const EXCLUDES(mutex_);

    // Every key is read and written through its record (SettingKeys.h):
    // Read answers the fallback for an absent or unconvertible value and
    // applies the bounds; each call takes the lock once.
    template <typename T>
    T Read(const SettingKeys::Number<T>& key) const EXCLUDES(mutex_);
    std::string Read(const SettingKeys::Text& key) const EXCLUDES(mutex_);
    std::vector<std::string> Read(const SettingKeys::List& key) const EXCLUDES(mutex_);
    HostAddress Read(const SettingKeys::Address& key) const EXCLUDES(mutex_);
    template <typename T>
    void Store(const SettingKeys::Number<T>& key, T value) EXCLUDES(mutex_);
    void Store(const SettingKeys::Text& key, const std::string& value) EXCLUDES(mutex_);
    void Store(const SettingKeys::List& key, const std::vector<std::string>& values) EXCLUDES(mutex_);
    void Store(const SettingKeys::Address& key, const std::string& text) EXCLUDES(mutex_);
    // The stored text of a key, if any.
    std::optional<std::string> Find(const char* name) const EXCLUDES(mutex_);
    // The same two for callers that read several keys under one lock.
    std::optional<std::string> Stored(const char* name) const REQUIRES(mutex_);
    std::vector<std::string> Items(const SettingKeys::List& key) const REQUIRES(mutex_);
    // Refreshes the published values below from the store; called after
    // every change to settings_, before the lock is released.
    void Publish() REQUIRES(mutex_);

    // Last in the lock order of the modules (the logger's locks come after
    // it): held for these fields, and while the folder setters make folders
    // and the settings files are parsed; never across a call to another
    // module.
    mutable Korvane::Mutex mutex_;
    std::string globalConfigFile_ GUARDED_BY(mutex_);
    Types::PathSettigs working_ GUARDED_BY(mutex_);
    Types::PathSettigs config_ GUARDED_BY(mutex_);
    Types::PathSettigs cache_ GUARDED_BY(mutex_);
    std::string authToken_ GUARDED_BY(mutex_);  // never logged or stored
    std::atomic<bool> dumpLoaded_{false};
    std::atomic<bool> standAlone_{false};
    std::atomic<bool> lockWorkingFolder_{false};
    // Taken by InitalizePaths when asked for; touched by the main thread
    // only, during Init and destruction.
    std::unique_ptr<WorkingFolderLock> workingFolderLock_;
    Config settings_ GUARDED_BY(mutex_);
    // The value of the key "CacheSize" (its fallback when absent or not a
    // number), before bounds, as settings_ holds it. The status route reads
    // it on every request, so GetCacheSize takes neither the lock nor a
    // look-up by name. Written only by Publish (with mutex_ held, so writes
    // follow the store's order); read anywhere without the lock.
    std::atomic<unsigned long long> publishedCacheSize_{SettingKeys::kCacheSize.fallback};
};

}  // namespace Korvane::Updater
