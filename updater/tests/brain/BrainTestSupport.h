// The brain booted over a real index.db with the shared fakes around it
// (support/BrainHarness.h), with a catalogue of products the tests fill.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "model/Patch.h"
#include "support/BrainHarness.h"

namespace Korvane::Updater::Testing {

inline std::string Sha256OfFile(const std::string& path) {
    char out[65] = {};
    if (Bax::calc_sha256(path.c_str(), out) != 0) return {};
    return out;
}

// The pump's tick is one hour unless a test asks otherwise, so passes run
// only when a test calls them; a failed download is retried after 1 ms.
class BrainFixture : public BrainHarness {
protected:
    // Registers and initialises every module; `beforeStart` runs between
    // initialisation and start (the repository is open then, and holds the
    // index kIndexUrl).
    void Boot(std::function<void()> beforeStart = {}, std::chrono::milliseconds tick = std::chrono::hours(1)) {
        RegisterModules(tick);
        if (HasFatalFailure()) return;
        Access::SetRetryPause(*brain_, std::chrono::milliseconds(1));
        InitializeAndStart([&] {
            indexId_ = repository_->InsertIndex(kIndexUrl);
            if (beforeStart) beforeStart();
        });
    }

    // Stops the brain (Finish) without finalising it.
    void FinishBrain() { brain_->Finish(); }

    void UseCatalogue() { Access::SetIndex(*brain_, kIndexUrl, State::Downloaded, "1.0.0.0"); }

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

    std::uint16_t indexId_ = 0;
};

}  // namespace Korvane::Updater::Testing
