// A Configurator for the repository tests: only the folders matter; every
// other operation is inert. The folders are read from variables the test
// sets, so a test can move the cache folder while the repository runs.
#pragma once

#include <string>

#include "framework/Module.h"
#include "logger/LoggerSettings.h"
#include "modules/Configurator/Configurator.h"

namespace StorageTest {

using namespace Korvane::Updater;

// Inline variables: every source file that includes this header shares the same two strings. They
// have no lock, so change them only while no other thread is calling the getters.
inline std::string g_workingFolder;
inline std::string g_cacheFolder;

// Has two bases because the factory hands it out as a Module while its users need the Configurator
// interface. Getting from one to the other takes a dynamic_cast.
class FakeConfigurator : public Korvane::Bax::Module, public Configurator {
public:
    void SetConfigPriority(Types::ConfigPriority) override {}
    Types::ConfigPriority GetConfigPriority() const override { return {}; }
    void SetStandAloneMode() override {}
    void UserSettingsApplied() override {}
    // Unlike the other inert getters, which return empty or zero values, this one reports true:
    // the configuration counts as loaded.
    bool IsDumpLoaded() const override { return true; }
    void SetUpdaterMode(Types::UpdaterMode) override {}
    Types::UpdaterMode GetDirectiveUpdaterMode() const override { return {}; }
    Types::UpdaterMode GetEffectiveUpdaterMode() const override { return {}; }
    void SetUpdaterAgents(const std::vector<std::string>&) override {}
    std::vector<HostAddress> GetUpdaterAgents() const override { return {}; }
    void SetUpdateIndexes(const std::vector<std::string>&) override {}
    std::vector<std::string> GetUpdateIndexes() const override { return {}; }
    void SetConnectionTimeout(int) override {}
    int GetConnectionTimeout() const override { return 0; }
    void SetDownloadTimeout(int) override {}
    int GetDownloadTimeout() const override { return 0; }
    void SetIndexDownloadTimeout(int) override {}
    int GetIndexDownloadTimeout() const override { return 0; }
    // The path setters drop their argument; the folders change only through the two variables
    // above.
    void SetCachePath(const Types::PathSettigs&) override {}
    void SetConfigPath(const Types::PathSettigs&) override {}
    void SetWorkingPath(const Types::PathSettigs&) override {}
    // Builds the answer from the variable on each call, so a new value shows at the next call. A
    // caller that keeps the returned settings keeps the old folder.
    Types::PathSettigs GetCacheSettings() override { return {g_cacheFolder, 0}; }
    // Stays empty: no variable stands behind the config folder.
    Types::PathSettigs GetConfigSettings() override { return {}; }
    Types::PathSettigs GetWorkingSettings() override { return {g_workingFolder, 0}; }
    void SetCacheSize(unsigned long long) override {}
    unsigned long long GetCacheSize() const override { return 0; }
    void SetAuthToken(const std::string&) override {}
    std::string GetAuthToken() const override { return {}; }
    void SetCacheTTL(unsigned int) override {}
    unsigned int GetCacheTTL() const override { return 0; }
    std::string GetDhtBootstrap() const override { return {}; }
    void SetDhtBootstrap(const std::string&) override {}
    HostAddress GetDhtListen() const override { return {}; }
    void SetDhtListen(const std::string&) override {}
    void InitalizePaths() override {}
    HostAddress GetUpdaterListen() const override { return {}; }
    void SetUpdaterListen(const std::string&) override {}
    HostAddress GetUpdaterAgentListen() const override { return {}; }
    void SetUpdaterAgentListen(const std::string&) override {}
    HostAddress GetBrimelAddress() const override { return {}; }
    void SetBrimelAddress(const std::string&) override {}
    LoggerSettings GetLoggerSettings() const override { return {}; }
    unsigned int GetServerRetryInterval() const override { return 0; }
    void InitImpl(logger*) override {}
    void LoadConfigsImpl(logger*) override {}
};

// Returns an object made with new and keeps no pointer to it, so whoever calls the factory takes
// over its lifetime. It is a free function without parameters, the form that registration by
// function address takes.
inline Korvane::Bax::Module* CreateFakeConfigurator() { return new FakeConfigurator(); }

}  // namespace StorageTest
