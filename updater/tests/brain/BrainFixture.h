// The brain booted over a real index.db with the shared fakes around it
// (support/BrainHarness.h): with a catalogue of products the tests fill, or
// with a short tick for the refresh, cache and download tests, which feed it
// update index texts.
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

// An update index text: products and component versions of one product
// "P1" (mac, x64), in the shape the index parser reads.
struct IndexText {
    std::string version;
    std::vector<std::string> productVersions;
    std::vector<std::string> componentVersions;  // of the component "Agent"

    std::string Text() const {
        std::string builds;
        for (const auto& v : productVersions) {
            builds +=
                std::string(builds.empty() ? "" : ",") + R"({"version":")" + v +
                R"(","hash":"0000000000000000000000000000000000000000000000000000000000000000","url":"http://127.0.0.1/p.zip"})";
        }
        std::string components;
        for (const auto& v : componentVersions) {
            components +=
                std::string(components.empty() ? "" : ",") + R"({"version":")" + v +
                R"(","hash":"0000000000000000000000000000000000000000000000000000000000000000","url":"http://127.0.0.1/c.zip","product_version":".*"})";
        }
        return R"({"version":")" + version + R"(","products":[{"id":"P1","name":"Product","os":[{"os_type":"mac",)" +
               R"("arch":[{"arch_type":"x64","versions":[)" + builds +
               R"(],"components":[{"id":"Agent","name":"Agent","versions":[)" + components + "]}]}]}]}]}";
    }
    static std::string ProductId(const std::string& version) {
        return Product("P1", Platform("mac", "x64"), Version::Parse(version), "Product", "00", "u", "").packageId;
    }
    static std::string ComponentId(const std::string& version) {
        return Component("Agent", "P1", Platform("mac", "x64"), Version::Parse(version), "Agent", "00", ".*", "u")
            .packageId;
    }
};

class BrainFixture : public BrainHarness {
protected:
    // The catalogue tests: the pump's tick is one hour unless a test asks
    // otherwise, so passes run only when a test calls them; a failed download
    // is retried after 1 ms. Registers and initialises every module;
    // `beforeStart` runs between initialisation and start (the repository is
    // open then, and holds the index kIndexUrl).
    void Boot(std::function<void()> beforeStart = {}, std::chrono::milliseconds tick = std::chrono::hours(1)) {
        RegisterModules(tick);
        if (HasFatalFailure()) return;
        Access::SetRetryPause(*brain_, std::chrono::milliseconds(1));
        InitializeAndStart([&] {
            indexId_ = repository_->InsertIndex(kIndexUrl);
            if (beforeStart) beforeStart();
        });
    }

    // The refresh, cache and download tests: the tick is short so that waits
    // between attempts and the refresh polls pass quickly; the pump runs but
    // has nothing to do unless a test registers packages. The engine seeds
    // nothing and no torrent is made. `beforeStart` runs between
    // initialisation and start (the repository is open then, the brain has no
    // interfaces yet).
    void BootRefreshing(std::function<void()> beforeStart = {}) {
        RegisterModules(std::chrono::milliseconds(20));
        if (HasFatalFailure()) return;
        Engine().SetDistribute(FakeEngine::Distribute::Refuse);
        Factory().SetSucceed(false);
        InitializeAndStart(beforeStart);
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
    // is the file that FakeServerProxy would write for it. Its URL is
    // http://127.0.0.1/<packageId>.zip unless `url` is given.
    Product AddProduct(const std::string& id, const Version& version, const std::string& url = "") {
        Product probe(id, Platform("mac", "x64"), version, id, "", "", "en");
        Product product(id, Platform("mac", "x64"), version, id, HashOf(FakeServerProxy::Content(probe.packageId)),
                        url.empty() ? "http://127.0.0.1/" + probe.packageId + ".zip" : url, "en");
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

    // Boots (Boot) with one catalogued product "<id>" of `version` whose
    // package is cached and stored, and uses the catalogue.
    void BootWithCachedProduct(const std::string& id, const Version& version, Product& product, Package& cached) {
        Boot([&] {
            product = AddProduct(id, version);
            cached = CacheProduct(product);
        });
        UseCatalogue();
    }

    std::uint16_t indexId_ = 0;
};

}  // namespace Korvane::Updater::Testing
