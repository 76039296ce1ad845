// A Configurator module for tests: the working and cache folders are the one
// folder given to SetFolder before the module is created; every other getter
// answers a fixed default and every setter does nothing.
#pragma once

#include <string>
#include <vector>

#include "framework/Module.h"
#include "logger/LoggerSettings.h"
#include "modules/Configurator/Configurator.h"

namespace Korvane::Updater::Testing {

// Deriving from both bases lets the registry hold the object as a module while other modules reach
// it through the Configurator interface. No setter stores anything, so a test cannot change a
// value by calling one; the folder is the only thing that varies.
class FakeConfigurator : public Configurator, public Bax::Module {
public:
    // The folder is static because Create takes no arguments. It outlives the module and carries
    // over to later tests in the same process until it is set again; before the first call it is
    // empty.
    static void SetFolder(const std::string& folder) { Folder() = folder; }
    // The caller receives a raw pointer to a new object and has to see to its deletion.
    static Bax::Module* Create() { return new FakeConfigurator(); }

    void SetConfigPriority(Types::ConfigPriority) override {}
    Types::ConfigPriority GetConfigPriority() const override { return Types::ConfigPriority::Global; }
    void SetStandAloneMode() override {}
    void UserSettingsApplied() override {}
    bool IsDumpLoaded() const override { return true; }
    void SetUpdaterMode(Types::UpdaterMode) override {}
    Types::UpdaterMode GetDirectiveUpdaterMode() const override { return Types::UpdaterMode::UpdaterAgent; }
    // Equal to the directive mode, so code that compares the two sees no difference.
    Types::UpdaterMode GetEffectiveUpdaterMode() const override { return Types::UpdaterMode::UpdaterAgent; }
    void SetUpdaterAgents(const std::vector<std::string>&) override {}
    // With no agents here and no indexes below, code that walks these lists has nothing to
    // contact.
    std::vector<HostAddress> GetUpdaterAgents() const override { return {}; }
    void SetUpdateIndexes(const std::vector<std::string>&) override {}
    std::vector<std::string> GetUpdateIndexes() const override { return {}; }
    void SetConnectionTimeout(int) override {}
    int GetConnectionTimeout() const override { return 120; }
    void SetDownloadTimeout(int) override {}
    int GetDownloadTimeout() const override { return 3600; }
    void SetIndexDownloadTimeout(int) override {}
    int GetIndexDownloadTimeout() const override { return 600; }
    void SetCachePath(const Types::PathSettigs&) override {}
    void SetConfigPath(const Types::PathSettigs&) override {}
    void SetWorkingPath(const Types::PathSettigs&) override {}
    // Cache, config and working files all land in the same folder, so a test that lists it sees
    // them together.
    Types::PathSettigs GetCacheSettings() override { return {Folder(), 0}; }
    Types::PathSettigs GetConfigSettings() override { return {Folder(), 0}; }
    Types::PathSettigs GetWorkingSettings() override { return {Folder(), 0}; }
    void SetCacheSize(unsigned long long) override {}
    // 200 * 1024 * 1024.
    unsigned long long GetCacheSize() const override { return 209715200ULL; }
    void SetAuthToken(const std::string&) override {}
    std::string GetAuthToken() const override { return {}; }
    void SetCacheTTL(unsigned int) override {}
    unsigned int GetCacheTTL() const override { return 30; }
    std::string GetDhtBootstrap() const override { return {}; }
    void SetDhtBootstrap(const std::string&) override {}
    HostAddress GetDhtListen() const override { return {"0.0.0.0", 6888}; }
    void SetDhtListen(const std::string&) override {}
    void InitalizePaths() override {}
    // The listen ports are fixed numbers, so a test that opens real listeners from these values
    // can collide with another process; WholeUpdaterTest picks free ports instead.
    HostAddress GetUpdaterListen() const override { return {"127.0.0.1", 18019}; }
    void SetUpdaterListen(const std::string&) override {}
    HostAddress GetUpdaterAgentListen() const override { return {"0.0.0.0", 18018}; }
    void SetUpdaterAgentListen(const std::string&) override {}
    HostAddress GetBrimelAddress() const override { return {"127.0.0.1", 9999}; }
    void SetBrimelAddress(const std::string&) override {}
    LoggerSettings GetLoggerSettings() const override { return {}; }
    unsigned int GetServerRetryInterval() const override { return 15; }
    // Both hooks are empty, so no configuration file is read and the fixed answers stand.
    void InitImpl(logger*) override {}
    void LoadConfigsImpl(logger*) override {}

private:
    // A static inside a function needs no separate definition in a source file and is created on
    // first use. Returning a reference lets SetFolder assign through it.
    static std::string& Folder() {
        static std::string folder;
        return folder;
    }
};

}  // namespace Korvane::Updater::Testing
