// A Configurator module for tests: every answer is a field the test sets.
// Nothing is validated, read from or written to a file; the setters of the
// interface store into the same fields the getters answer from. Without a
// change the answers are the defaults of an empty settings store, with every
// folder empty. Safe to use from several threads: the fields are guarded by
// one lock, so a test may change them while the modules it serves run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "framework/Module.h"
#include "logger/LoggerSettings.h"
#include "modules/Configurator/Configurator.h"
#include "modules/Configurator/impl/SettingKeys.h"

namespace Korvane::Updater::Testing {

class FakeConfigurator : public Configurator, public Bax::Module {
public:
    static HostAddress Default(const SettingKeys::Address& key) { return {key.host, key.port}; }

    // The defaults are the Configurator's own (SettingKeys.h), except that
    // the effective mode is the directive one and every folder is empty.
    struct Fields {
        Types::ConfigPriority priority = Bax::Utils::GetConfigPriorityFromString(SettingKeys::kConfigPriority.fallback);
        // Both the directive and the effective mode.
        Types::UpdaterMode mode = Bax::Utils::GetUpdaterModeFromString(SettingKeys::kUpdaterMode.fallback);
        std::vector<HostAddress> agents;
        std::vector<std::string> indexes;
        int connectionTimeout = SettingKeys::kConnectionTimeout.fallback;
        int downloadTimeout = SettingKeys::kDownloadTimeout.fallback;
        int indexDownloadTimeout = SettingKeys::kIndexDownloadTimeout.fallback;
        std::string workingPath;
        std::string configPath;
        std::string cachePath = SettingKeys::kCachePath.fallback;
        unsigned long long cacheSize = SettingKeys::kCacheSize.fallback;
        std::string authToken;
        unsigned int cacheTtl = SettingKeys::kCacheTTL.fallback;
        std::string dhtBootstrap = SettingKeys::kDhtBootstrap.fallback;
        HostAddress dhtListen = Default(SettingKeys::kDhtListen);
        HostAddress updaterListen = Default(SettingKeys::kUpdaterListen);
        HostAddress agentListen = Default(SettingKeys::kUpdaterAgentListen);
        HostAddress brimelAddress = Default(SettingKeys::kBrimelAddress);
        unsigned int serverRetryInterval = SettingKeys::kServerRetryInterval.fallback;
    };

    // The factory for the module registry; the module made last is Instance().
    static Bax::Module* Create() {
        auto* made = new FakeConfigurator();
        Instance() = made;
        return made;
    }
    static FakeConfigurator*& Instance() {
        static FakeConfigurator* instance = nullptr;
        return instance;
    }

    // A copy of the fields, and a change made under the lock.
    Fields Current() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return fields_;
    }
    void Change(const std::function<void(Fields&)>& change) {
        std::lock_guard<std::mutex> lock(mutex_);
        change(fields_);
    }

    // Typed shortcuts for what tests set and read most.
    void SetFolder(const std::string& folder) {  // working, config and cache folder
        Change([&](Fields& f) { f.workingPath = f.configPath = f.cachePath = folder; });
    }
    void SetMode(Types::UpdaterMode mode) { Write(&Fields::mode, mode); }
    void SetAgents(std::vector<HostAddress> agents) { Write(&Fields::agents, std::move(agents)); }
    void SetCacheFolder(const std::string& folder) { Write(&Fields::cachePath, folder); }
    void SetWorkingFolder(const std::string& folder) { Write(&Fields::workingPath, folder); }
    void SetDhtListenAddress(const HostAddress& address) { Write(&Fields::dhtListen, address); }
    std::string CacheFolder() const { return Read(&Fields::cachePath); }
    std::string WorkingFolder() const { return Read(&Fields::workingPath); }

    // How often GetCacheTTL was called (the cache expiry job reads it on every run).
    int CacheTtlReads() const { return ttlReads_; }

    void SetConfigPriority(Types::ConfigPriority priority) override { Write(&Fields::priority, priority); }
    Types::ConfigPriority GetConfigPriority() const override { return Read(&Fields::priority); }
    void SetStandAloneMode() override {}
    void RequireWorkingFolderLock() override {}
    void UserSettingsApplied() override {}
    bool IsDumpLoaded() const override { return true; }
    void SetUpdaterMode(Types::UpdaterMode mode) override { SetMode(mode); }
    Types::UpdaterMode GetDirectiveUpdaterMode() const override { return Read(&Fields::mode); }
    Types::UpdaterMode GetEffectiveUpdaterMode() const override { return Read(&Fields::mode); }
    // Items "host[:port]"; a missing port reads as 18018.
    void SetUpdaterAgents(const std::vector<std::string>& agents) override {
        std::vector<HostAddress> parsed;
        for (const auto& text : agents) {
            HostAddress address{"", SettingKeys::kDefaultAgentPort};
            ParseAddress(text, address);
            parsed.push_back(address);
        }
        SetAgents(std::move(parsed));
    }
    std::vector<HostAddress> GetUpdaterAgents() const override { return Read(&Fields::agents); }
    void SetUpdateIndexes(const std::vector<std::string>& indexes) override { Write(&Fields::indexes, indexes); }
    std::vector<std::string> GetUpdateIndexes() const override { return Read(&Fields::indexes); }
    void SetConnectionTimeout(int seconds) override { Write(&Fields::connectionTimeout, seconds); }
    int GetConnectionTimeout() const override { return Read(&Fields::connectionTimeout); }
    void SetDownloadTimeout(int seconds) override { Write(&Fields::downloadTimeout, seconds); }
    int GetDownloadTimeout() const override { return Read(&Fields::downloadTimeout); }
    void SetIndexDownloadTimeout(int seconds) override { Write(&Fields::indexDownloadTimeout, seconds); }
    int GetIndexDownloadTimeout() const override { return Read(&Fields::indexDownloadTimeout); }
    // Folders are stored as given; nothing is created.
    void SetCachePath(const Types::PathSettigs& settings) override { SetCacheFolder(settings.path); }
    void SetConfigPath(const Types::PathSettigs& settings) override { Write(&Fields::configPath, settings.path); }
    void SetWorkingPath(const Types::PathSettigs& settings) override { SetWorkingFolder(settings.path); }
    Types::PathSettigs GetCacheSettings() override { return {Read(&Fields::cachePath), 0}; }
    Types::PathSettigs GetConfigSettings() override { return {Read(&Fields::configPath), 0}; }
    Types::PathSettigs GetWorkingSettings() override { return {Read(&Fields::workingPath), 0}; }
    void SetCacheSize(unsigned long long bytes) override { Write(&Fields::cacheSize, bytes); }
    unsigned long long GetCacheSize() const override { return Read(&Fields::cacheSize); }
    void SetAuthToken(const std::string& token) override { Write(&Fields::authToken, token); }
    std::string GetAuthToken() const override { return Read(&Fields::authToken); }
    void SetCacheTTL(unsigned int days) override { Write(&Fields::cacheTtl, days); }
    unsigned int GetCacheTTL() const override {
        ++ttlReads_;
        return Read(&Fields::cacheTtl);
    }
    std::string GetDhtBootstrap() const override { return Read(&Fields::dhtBootstrap); }
    void SetDhtBootstrap(const std::string& nodes) override { Write(&Fields::dhtBootstrap, nodes); }
    // Addresses "host:port"; a text without a colon changes only the host.
    HostAddress GetDhtListen() const override { return Read(&Fields::dhtListen); }
    void SetDhtListen(const std::string& address) override {
        Change([&](Fields& f) { ParseAddress(address, f.dhtListen); });
    }
    void InitalizePaths() override {}
    HostAddress GetUpdaterListen() const override { return Read(&Fields::updaterListen); }
    void SetUpdaterListen(const std::string& address) override {
        Change([&](Fields& f) { ParseAddress(address, f.updaterListen); });
    }
    HostAddress GetUpdaterAgentListen() const override { return Read(&Fields::agentListen); }
    void SetUpdaterAgentListen(const std::string& address) override {
        Change([&](Fields& f) { ParseAddress(address, f.agentListen); });
    }
    HostAddress GetBrimelAddress() const override { return Read(&Fields::brimelAddress); }
    void SetBrimelAddress(const std::string& address) override {
        Change([&](Fields& f) { ParseAddress(address, f.brimelAddress); });
    }
    LoggerSettings GetLoggerSettings() const override { return {}; }
    unsigned int GetServerRetryInterval() const override { return Read(&Fields::serverRetryInterval); }
    void InitImpl(logger*) override {}
    void LoadConfigsImpl(logger*) override {}

private:
    static void ParseAddress(const std::string& text, HostAddress& address) {
        const auto colon = text.rfind(':');
        address.host = text.substr(0, colon);
        if (colon != std::string::npos) address.port = static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1)));
    }
    template <class T>
    T Read(T Fields::*field) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return fields_.*field;
    }
    template <class T>
    void Write(T Fields::*field, T value) {
        std::lock_guard<std::mutex> lock(mutex_);
        fields_.*field = std::move(value);
    }

    mutable std::mutex mutex_;
    Fields fields_;  // protected by mutex_
    mutable std::atomic<int> ttlReads_{0};
};

}  // namespace Korvane::Updater::Testing
