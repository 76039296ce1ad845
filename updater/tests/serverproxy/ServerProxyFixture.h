// The ServerProxy module between the real settings module, the real
// CurlAdapter and a BrimelProxy of the test, with a cache folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include "TransportTestSupport.h"
#include "framework/ModuleManager.h"
#include "framework/ModuleSupport.h"
#include "modules/CurlAdapter/impl/CurlAdapter.h"
#include "modules/CurlAdapter/impl/CurlTestSeam.h"
#include "modules/ServerProxy/ServerProxy.h"
#include "modules/ServerProxy/impl/ServerProxyImpl.h"
#include "support/LogCapture.h"
#include "support/LoopbackHttpServer.h"

namespace TransportTest {

using CurlTest::LoopbackHttpServer;
using Korvane::Updater::ErrorCode;
using Korvane::Updater::ServerProxyImpl;
using Korvane::Updater::Severity;
using Korvane::Updater::UpdateIndexStatus;
using Korvane::Updater::Testing::LogCapture;
using TransferResult = ServerProxyImpl::TransferResult;

// Puts a running ServerProxy at each test's disposal. The constructor registers the settings,
// transfer, token and ServerProxy modules, points the settings at a cache inside a temporary
// folder, then initialises and starts them all. Tests call proxy_ directly and steer its
// surroundings through configurator_ and brimel_, which, like proxy_, are plain pointers to what
// the registration returned and are not deleted here. The destructor takes the modules down again.
constexpr std::uint32_t kNoCode = TransferResult::kNoCode;

class ServerProxyFixture : public ::testing::Test {
protected:
    ServerProxyFixture() {
        using Korvane::Bax::RegisterModule;
        configurator_ =
            dynamic_cast<TestConfigurator*>(RegisterModule<>("Configurator", {typeid(Korvane::Updater::Configurator)})
                                                .CreateFromFunc<&TestConfigurator::Create>());
        RegisterModule<>("CurlAdapter", {typeid(Korvane::Updater::CurlAdapterInterface)})
            .CreateFromFunc<&Korvane::Bax::CreateCurlAdapter>();
        brimel_ =
            dynamic_cast<FakeBrimelProxy*>(RegisterModule<>("BrimelProxy", {typeid(Korvane::Bax::BrimelProxyInterface)})
                                               .CreateFromFunc<&CreateFakeBrimelProxy>());
        proxy_ = dynamic_cast<ServerProxyImpl*>(RegisterModule<>("ServerProxy", {typeid(Korvane::Updater::ServerProxy)})
                                                    .CreateFromFunc<&Korvane::Bax::CreateServerProxy>());
        cache_ = folder_ / "cache";
        // The cache path and time limits are set before the modules are initialised and started,
        // so that start-up already finds the test's values.
        configurator_->SetCachePath({cache_, 0});
        configurator_->SetConnectionTimeout(5);
        configurator_->SetDownloadTimeout(30);
        configurator_->SetIndexDownloadTimeout(30);
        manager_.InitializeAllModules();
        manager_.StartAllModules();
    }

    ~ServerProxyFixture() override {
        manager_.Destroy();
        // The CA setting lives outside this object, so without this call a test's own CA would
        // carry over to the next test in the same process.
        Korvane::Updater::Testing::SetCurlCaBundle("");
    }

    // True when the cache folder holds nothing but the (empty) folder of
    // partial downloads, if that was made already.
    bool CacheHoldsNothing() const {
        namespace fs = boost::filesystem;
        // The iterator throws when the cache folder does not exist, so a missing folder does not
        // count as an empty one.
        for (fs::directory_iterator it(cache_), end; it != end; ++it) {
            if (it->path().filename() != "partial" || !fs::is_empty(it->path())) return false;
        }
        return true;
    }

    // Declared before manager_ and therefore destroyed after it: the folder outlives the modules
    // that work in it.
    TempFolder folder_;
    std::string cache_;
    Korvane::Bax::ModuleManager manager_;
    TestConfigurator* configurator_ = nullptr;
    FakeBrimelProxy* brimel_ = nullptr;
    ServerProxyImpl* proxy_ = nullptr;
};

}  // namespace TransportTest
