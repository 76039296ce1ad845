// Shared pieces of the configurator tests: the shared temporary folder,
// environment variable and log capture helpers, and the severities.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/Files.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

namespace ConfiguratorTests {

using Korvane::Test::ScopedEnv;
using Korvane::Test::TempFolder;

using Korvane::Test::ReadFile;
using Korvane::Updater::Severity;
using Korvane::Updater::Testing::LogCapture;

inline constexpr Severity kDebug = Severity::debug;
inline constexpr Severity kInfo = Severity::info;
inline constexpr Severity kWarning = Severity::warning;
inline constexpr Severity kError = Severity::error;

// Writes a settings file; a test whose file cannot be written fails there.
inline void WriteFile(const std::string& path, const std::string& text) {
    ASSERT_TRUE(Korvane::Test::WriteFile(path, text)) << path;
}

}  // namespace ConfiguratorTests
