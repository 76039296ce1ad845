// A brain whose answers the test sets and which records what it is asked:
// the one stand-in of the UpdaterBrain module for the tests of the modules
// that call it (the local and peer REST APIs, the gateway's pairing).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/Module.h"
#include "modules/UpdaterBrain/UpdaterBrain.h"

namespace Korvane::Updater::Testing {

// The test sets answers and reads the records while the module under test calls in, possibly from
// other threads, so the shared data is guarded by mutex_. The update operations go through Answer
// and the simpler ones through Record, both of which add to calls_. GetMagnet logs only to asked_,
// and RequestAvailablePackages leaves no record.
class FakeBrain : public Bax::Module, public UpdaterBrain {
public:
    // At most one of the two requests is filled; both are empty for operations logged through
    // Record.
    struct Call {
        std::string operation;
        std::optional<ProductRequest> product;
        std::optional<ComponentRequest> component;
    };
    struct MagnetAnswer {
        HttpResult result;
        std::string magnet;
        bool throws = false;  // GetMagnet throws instead of answering
    };

    // Answer of the three update operations.
    void SetAnswer(UpdateResponse answer, UpdateResult result = {}) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
        result_ = std::move(result);
    }
    // The three update operations throw.
    void SetThrow(bool value) { throw_ = value; }
    // A URL that was not set here is answered with false.
    void SetIndexResult(const std::string& url, bool ok) {
        std::lock_guard lock(mutex_);
        indexResults_[url] = ok;
    }
    void SetStatus(std::uint64_t usage, std::uint64_t size) {
        std::lock_guard lock(mutex_);
        status_ = {usage, size};
    }
    // Runs inside ReloadSettings (on the caller's thread).
    void SetReloadHook(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        reloadHook_ = std::move(hook);
    }
    // GetMagnet's answer for `id`; any other id is answered 503 (registered
    // for fetching).
    void SetMagnet(const std::string& id, MagnetAnswer answer) {
        std::lock_guard lock(mutex_);
        magnets_[id] = std::move(answer);
    }
    // What RequestAvailablePackages lists.
    void SetPackages(std::vector<std::string> ids) {
        std::lock_guard lock(mutex_);
        packages_ = std::move(ids);
    }

    // Returns a copy, so the caller can inspect it without the lock while further calls arrive.
    std::vector<Call> Calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> IndexUrls() {
        std::lock_guard lock(mutex_);
        return indexUrls_;
    }
    // Compares the whole recorded name, flag included: "UpdateIndexesSync(true)" is counted, while
    // plain "UpdateIndexesSync" finds nothing.
    int Count(const std::string& operation) {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const Call& call : calls_) n += call.operation == operation ? 1 : 0;
        return n;
    }
    // The package ids GetMagnet was asked for, in order.
    std::vector<std::string> AskedIds() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

    UpdateResponse UpdateProduct(const ProductRequest& request, UpdateResult* result) override {
        return Answer({"UpdateProduct", request, std::nullopt}, result);
    }
    UpdateResponse UpdateComponent(const ComponentRequest& request, UpdateResult* result) override {
        return Answer({"UpdateComponent", std::nullopt, request}, result);
    }
    UpdateResponse CheckForAvailableUpdateComponent(const ComponentRequest& request, UpdateResult* result) override {
        return Answer({"CheckForAvailableUpdateComponent", std::nullopt, request}, result);
    }
    HttpResult GetMagnet(const std::string& packageId, std::string& magnet) override {
        std::lock_guard lock(mutex_);
        // Recorded before the lookup, so ids that end in a 503 or an exception are listed too. In
        // both of those cases `magnet` keeps its old value.
        asked_.push_back(packageId);
        const auto it = magnets_.find(packageId);
        if (it == magnets_.end()) return HttpResult{503, ErrorCode::NoError};
        if (it->second.throws) throw std::runtime_error("brain broke");
        magnet = it->second.magnet;
        return it->second.result;
    }
    void RequestAvailablePackages(std::vector<std::string>& ids) override {
        std::lock_guard lock(mutex_);
        // Appends; what the caller already had in `ids` stays.
        ids.insert(ids.end(), packages_.begin(), packages_.end());
    }
    std::string GetUpdaterVersion() const override {
        // The interface makes this method const, but recording changes the log, hence the cast. It
        // requires that the object itself was not created const.
        const_cast<FakeBrain*>(this)->Record("GetUpdaterVersion");
        return "0.0.1.537";
    }
    void GetStatus(UpdaterStatus* status) override {
        // Record locks mutex_ itself and releases it before the lock below. Taking that lock first
        // would make this thread lock a non-recursive mutex twice.
        Record("GetStatus");
        std::lock_guard lock(mutex_);
        *status = status_;
    }
    void DropCache() override { Record("DropCache"); }
    void ReloadSettings() override {
        Record("ReloadSettings");
        std::function<void()> hook;
        {
            // The hook is copied under the lock and run after its release, so it may call this
            // object's setters or Calls without a deadlock.
            std::lock_guard lock(mutex_);
            hook = reloadHook_;
        }
        if (hook) hook();
    }
    bool UpdateIndexesSync(bool force) override {
        Record(force ? "UpdateIndexesSync(true)" : "UpdateIndexesSync(false)");
        return allIndexesResult_.load();
    }
    // What UpdateIndexesSync answers (true until set).
    void SetAllIndexesResult(bool refreshed) { allIndexesResult_.store(refreshed); }
    bool UpdateIndexSync(const std::string& url, bool force) override {
        // The call enters calls_ here and indexUrls_ under a second lock, so with concurrent
        // callers the two lists may differ in order.
        Record(force ? "UpdateIndexSync(true)" : "UpdateIndexSync(false)");
        std::lock_guard lock(mutex_);
        indexUrls_.push_back(url);
        const auto it = indexResults_.find(url);
        return it != indexResults_.end() && it->second;
    }

private:
    // Must be called without mutex_ held, because it takes the lock itself.
    void Record(const std::string& operation) {
        std::lock_guard lock(mutex_);
        calls_.push_back({operation, std::nullopt, std::nullopt});
    }
    // Common path of the three update operations. The call is recorded before a requested throw,
    // so a failed operation still counts; `*result` is then left untouched. `result` must point to
    // an object.
    UpdateResponse Answer(Call call, UpdateResult* result) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        if (throw_) throw std::runtime_error("brain broke inside");
        *result = result_;
        return answer_;
    }

    // The two atomics are set and read without relying on mutex_.
    std::atomic<bool> throw_{false};
    std::atomic<bool> allIndexesResult_{true};
    std::mutex mutex_;
    std::vector<Call> calls_;  // protected by mutex_, and so are the fields below
    // Until SetAnswer is called, update operations succeed with status 200 and no error.
    UpdateResponse answer_{{200, ErrorCode::NoError}, std::nullopt};
    UpdateResult result_;
    std::map<std::string, bool> indexResults_;
    std::vector<std::string> indexUrls_;
    UpdaterStatus status_;
    std::function<void()> reloadHook_;
    std::map<std::string, MagnetAnswer> magnets_;
    std::vector<std::string> packages_;
    std::vector<std::string> asked_;
};

}  // namespace Korvane::Updater::Testing
