// The brain booted over a real index.db with the shared fakes around it
// (support/BrainHarness.h), and update index texts for the refresh tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/BrainHarness.h"

namespace Korvane::Updater::Testing {

// An update index text: products and component versions of one product
// "P1" (mac, x64), in the shape the index parser reads.
struct IndexText {
    std::string version;
    std::vector<std::string> productVersions;
    std::vector<std::string> componentVersions;  // of the component "Agent"

    std::string Text() const {
        std::string builds;
        for (const auto& v : productVersions) {
            builds += std::string(builds.empty() ? "" : ",") + R"({"version":")" + v +
                      R"(","hash":"00","url":"http://127.0.0.1/p.zip"})";
        }
        std::string components;
        for (const auto& v : componentVersions) {
            components += std::string(components.empty() ? "" : ",") + R"({"version":")" + v +
                          R"(","hash":"00","url":"http://127.0.0.1/c.zip","product_version":".*"})";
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

// The brain's tick is short so that waits between attempts and the refresh
// polls pass quickly; its pump runs but has nothing to do unless a test
// registers packages. The engine seeds nothing and no torrent is made.
class BrainFixture : public BrainHarness {
protected:
    // `beforeStart` runs between initialisation and start (the repository is
    // open then, the brain has no interfaces yet).
    void Boot(std::function<void()> beforeStart = {}) {
        RegisterModules(std::chrono::milliseconds(20));
        if (HasFatalFailure()) return;
        Engine().SetDistribute(FakeEngine::Distribute::Refuse);
        Factory().SetSucceed(false);
        InitializeAndStart(beforeStart);
    }
};

}  // namespace Korvane::Updater::Testing
