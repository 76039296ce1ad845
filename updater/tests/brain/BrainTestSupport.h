// The brain booted through the real module framework over a real index.db
// (the real package repository) in a temporary folder, with the fakes of
// BrainFakes.h around it, and a window into its tables for the tests.
#pragma once

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BrainFakes.h"
#include "framework/ModuleManager.h"
#include "framework/ModuleRegistry.h"
#include "framework/RegisterModule.h"
#include "model/Component.h"
#include "model/Patch.h"
#include "model/Product.h"
#include "modules/StorageRepository/StorageRepository.h"
#include "modules/UpdaterBrain/UpdaterBrainImpl.h"

namespace Korvane::Updater {

// Declared a friend by UpdaterBrainImpl: reaches its tables for the tests.
class UpdaterBrainTestAccess {
public:
    using State = UpdaterBrainImpl::PackageState;

    static void SetTick(UpdaterBrainImpl& brain, std::chrono::milliseconds tick) { brain.tick_ = tick; }
    static void SetRetryPause(UpdaterBrainImpl& brain, std::chrono::milliseconds pause) { brain.retryPause_ = pause; }

    static void Pass(UpdaterBrainImpl& brain) {
        std::lock_guard<std::recursive_mutex> lock(brain.packagesMutex);
        brain.PumpPass();
    }
    // An index entry with a recorded version: the catalogue is usable.
    static void SetIndex(UpdaterBrainImpl& brain, const std::string& url, State state, const std::string& version,
                         bool unlisted = false) {
        std::lock_guard<std::mutex> lock(brain.indexesMutex);
        auto& entry = brain.indexes[url];
        entry.state = state;
        entry.version = version;
        entry.unlisted = unlisted;
    }
    static void SetIndexTask(UpdaterBrainImpl& brain, const std::string& url, std::future<bool> task) {
        std::lock_guard<std::mutex> lock(brain.indexesMutex);
        auto& entry = brain.indexes[url];
        entry.state = State::Downloading;
        entry.task = std::move(task);
    }
    static void ClearIndexes(UpdaterBrainImpl& brain) {
        std::lock_guard<std::mutex> lock(brain.indexesMutex);
        brain.indexes.clear();
    }
    static bool IsStale(UpdaterBrainImpl& brain, HttpResult& result) { return brain.IsUpdateIndexStale(result); }

    // Registers the package, or accesses it anew when it has an entry.
    static void Register(UpdaterBrainImpl& brain, const std::string& packageId) {
        std::lock_guard<std::recursive_mutex> lock(brain.packagesMutex);
        if (brain.packages.count(Key(packageId)) != 0) return Touch(brain, packageId);
        auto& entry = brain.RegisterPackage(packageId);
        brain.RecordAccess(packageId, entry.second.lastAccess);
    }
    // A new access of a registered package (a request would do the same).
    static void Touch(UpdaterBrainImpl& brain, const std::string& packageId) {
        std::lock_guard<std::recursive_mutex> lock(brain.packagesMutex);
        auto& progress = brain.packages.at(Key(packageId));
        progress.lastAccess = brain.NextAccessTime();
        brain.RecordAccess(packageId, progress.lastAccess);
    }
    static std::optional<State> StateOf(UpdaterBrainImpl& brain, const std::string& packageId) {
        std::lock_guard<std::recursive_mutex> lock(brain.packagesMutex);
        auto it = brain.packages.find(Key(packageId));
        if (it == brain.packages.end()) return std::nullopt;
        return it->second.state;
    }
    static void SetState(UpdaterBrainImpl& brain, const std::string& packageId, State state,
                         ErrorCode error = ErrorCode::NoError) {
        std::lock_guard<std::recursive_mutex> lock(brain.packagesMutex);
        auto& progress = brain.packages.at(Key(packageId));
        progress.state = state;
        progress.error = error;
    }
    static ErrorCode ErrorOf(UpdaterBrainImpl& brain, const std::string& packageId) {
        std::lock_guard<std::recursive_mutex> lock(brain.packagesMutex);
        return brain.packages.at(Key(packageId)).error;
    }
    static Package KeyOf(UpdaterBrainImpl& brain, const std::string& packageId) {
        std::lock_guard<std::recursive_mutex> lock(brain.packagesMutex);
        return brain.packages.find(Key(packageId))->first;
    }
    static std::size_t PackageCount(UpdaterBrainImpl& brain) {
        std::lock_guard<std::recursive_mutex> lock(brain.packagesMutex);
        return brain.packages.size();
    }
    static std::vector<std::string> AccessOrder(UpdaterBrainImpl& brain) {
        std::lock_guard<std::recursive_mutex> lock(brain.packagesMutex);
        std::vector<std::string> ids;
        for (const auto& record : brain.packageAccess) ids.push_back(record.packageId);
        return ids;
    }
    static void Delete(UpdaterBrainImpl& brain, const Package& package) {
        std::lock_guard<std::recursive_mutex> lock(brain.packagesMutex);
        brain.DeletePackageInProgress(package);
    }
    // Waits (bounded) until no job of the table runs any more.
    static bool WaitForJobs(UpdaterBrainImpl& brain) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            bool running = false;
            {
                std::lock_guard<std::recursive_mutex> lock(brain.packagesMutex);
                for (auto& [key, progress] : brain.packages) {
                    if (progress.task.valid() &&
                        progress.task.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                        running = true;
                    }
                }
            }
            if (!running) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Passes until a pass changes no state and no job runs (bounded).
    static void PassUntilSettled(UpdaterBrainImpl& brain) {
        for (int i = 0; i < 30; ++i) {
            ASSERT_TRUE(WaitForJobs(brain));
            const auto before = States(brain);
            Pass(brain);
            ASSERT_TRUE(WaitForJobs(brain));
            if (States(brain) == before) return;
        }
        FAIL() << "the package states did not settle";
    }
    static std::map<std::string, State> States(UpdaterBrainImpl& brain) {
        std::lock_guard<std::recursive_mutex> lock(brain.packagesMutex);
        std::map<std::string, State> states;
        for (auto& [key, progress] : brain.packages) states[key.packageId] = progress.state;
        return states;
    }

private:
    static Package Key(const std::string& packageId) {
        Package key;
        key.packageId = packageId;
        return key;
    }
};

namespace Testing {

inline std::string Sha256OfFile(const std::string& path) {
    char out[65] = {};
    if (Bax::calc_sha256(path.c_str(), out) != 0) return {};
    return out;
}

// Boots Configurator, the fakes, the real repository and the brain; the
// pump's tick is one hour unless a test asks otherwise, so passes run only
// when a test calls them.
class BrainFixture : public ::testing::Test {
protected:
    using State = UpdaterBrainImpl::PackageState;
    using Access = UpdaterBrainTestAccess;
    static constexpr char kIndexUrl[] = "http://127.0.0.1/index.json";

    void SetUp() override {
        char folder[] = "/tmp/brain-test-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        BrainConfigurator::Folder() = folder_;
    }

    void TearDown() override {
        if (manager_) manager_->Destroy();
        manager_.reset();
        std::filesystem::remove_all(folder_);
    }

    // Registers and initialises every module; `beforeStart` runs between
    // initialisation and start (the repository is open then).
    void Boot(std::function<void()> beforeStart = {}, std::chrono::milliseconds tick = std::chrono::hours(1)) {
        using Bax::RegisterModule;
        RegisterModule<>("Configurator", {typeid(Configurator)}).CreateFromFunc<&BrainConfigurator::Create>();
        RegisterModule<>("CurlAdapter", {typeid(CurlAdapterInterface)}).CreateFromFunc<&FakeCurl::Create>();
        RegisterModule<>("BTEngine", {typeid(BTEngine)}).CreateFromFunc<&FakeEngine::Create>();
        RegisterModule<>("StorageRepository", {typeid(StorageRepository)})
            .CreateFromFunc<&Bax::CreateStorageRepository>();
        RegisterModule<>("ServerProxy", {typeid(ServerProxy)}).CreateFromFunc<&FakeServerProxy::Create>();
        RegisterModule<>("UpdaterAPIGateway", {typeid(UpdaterAPIGateway)}).CreateFromFunc<&FakeGateway::Create>();
        RegisterModule<>("TorrentCreateFactory", {typeid(TorrentCreationFactory)})
            .CreateFromFunc<&FakeTorrentFactory::Create>();
        brain_ = dynamic_cast<UpdaterBrainImpl*>(
            RegisterModule<>("UpdaterBrain", {typeid(UpdaterBrain)}).CreateFromFunc<&Bax::CreateUpdaterBrain>());
        ASSERT_NE(brain_, nullptr);
        Access::SetTick(*brain_, tick);
        Access::SetRetryPause(*brain_, std::chrono::milliseconds(1));
        manager_ = std::make_unique<Bax::ModuleManager>();
        manager_->InitializeAllModules();
        repositoryModule_ = manager_->GetModule<StorageRepository>();
        repository_ = dynamic_cast<StorageRepository*>(repositoryModule_.get());
        indexId_ = repository_->InsertIndex(kIndexUrl);
        if (beforeStart) beforeStart();
        manager_->StartAllModules();
        repositoryModule_.reset();
    }

    // Stops the brain (Finish) without finalising it.
    void FinishBrain() { brain_->Finish(); }

    UpdaterBrainImpl& Brain() { return *brain_; }
    StorageRepository& Repository() { return *repository_; }
    BrainConfigurator& Config() { return *BrainConfigurator::Instance(); }
    FakeServerProxy& Proxy() { return *FakeServerProxy::Instance(); }
    FakeEngine& Engine() { return *FakeEngine::Instance(); }
    FakeTorrentFactory& Factory() { return *FakeTorrentFactory::Instance(); }
    FakeCurl& Curl() { return *FakeCurl::Instance(); }
    FakeGateway& Gateway() { return *FakeGateway::Instance(); }

    void UseCatalogue() { Access::SetIndex(*brain_, kIndexUrl, State::Downloaded, "1.0.0.0"); }

    std::string WriteFile(const std::string& name, const std::string& content) {
        const std::string path = Bax::Utils::CombinePath(folder_, name);
        EXPECT_EQ(SaveFile(path, std::vector<char>(content.begin(), content.end())), 0);
        return path;
    }
    std::string HashOf(const std::string& content) {
        const std::string path = WriteFile(".hash-scratch", content);
        const std::string hash = Sha256OfFile(path);
        std::filesystem::remove(path);
        return hash;
    }

    // A catalogued product "<id>" (mac, x64, en) of `version`; its package
    // is the file that FakeServerProxy would write for it.
    Product AddProduct(const std::string& id, const Version& version) {
        Product probe(id, Platform("mac", "x64"), version, id, "", "", "en");
        Product product(id, Platform("mac", "x64"), version, id, HashOf(FakeServerProxy::Content(probe.packageId)),
                        "http://127.0.0.1/" + probe.packageId + ".zip", "en");
        repository_->InsertProduct(&product, indexId_);
        return product;
    }
    // The product's package as a cached, stored file.
    Package CachePackage(const std::string& packageId, const std::string& content) {
        const std::string path = WriteFile(packageId + ".zip", content);
        Package package(packageId, path, "", "", 0, content.size());
        repository_->InsertPackage(&package);
        return package;
    }
    Package CacheProduct(const Product& product) {
        return CachePackage(product.packageId, FakeServerProxy::Content(product.packageId));
    }

    // Runs SQL on index.db beside the repository (used to age rows).
    void Sql(const std::string& statement) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((folder_ + "/index.db").c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error);
        EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }

    std::string folder_;
    std::unique_ptr<Bax::ModuleManager> manager_;
    Bax::ModulePtr repositoryModule_;
    UpdaterBrainImpl* brain_ = nullptr;
    StorageRepository* repository_ = nullptr;
    std::uint16_t indexId_ = 0;
};

}  // namespace Testing
}  // namespace Korvane::Updater
