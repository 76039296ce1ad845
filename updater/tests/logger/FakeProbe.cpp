// Puts a stand-in `sw_vers` first in the search path before any test runs, so
// that the process-wide OSInfo, built at the first file header, shows the
// known values of LoggerTestSupport.
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "LoggerTestSupport.h"

namespace {

class FakeProbeEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        folder_ = std::make_unique<TempFolder>();
        const auto probe = folder_->Write(
            "sw_vers", std::string("#!/bin/sh\n") + "echo 'ProductName:\t" + LoggerTestSupport::kFakeProductName +
                           "'\n" + "echo 'ProductVersion:\t" + LoggerTestSupport::kFakeVersion + "'\n" +
                           "echo 'BuildVersion:\t" + LoggerTestSupport::kFakeBuild + "'\n");
        ::chmod(probe.c_str(), 0755);
        const char* path = std::getenv("PATH");
        const std::string searchPath = folder_->Path() + ":" + (path ? path : "");
        ::setenv("PATH", searchPath.c_str(), 1);
    }

private:
    std::unique_ptr<TempFolder> folder_;
};

[[maybe_unused]] const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new FakeProbeEnvironment);

}  // namespace
