// Shared pieces of the configurator tests: the shared temporary folder,
// environment variable and log capture helpers, and the severities.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

namespace ConfiguratorTests {

using Korvane::Test::ScopedEnv;
using Korvane::Test::TempFolder;

using Korvane::Updater::Severity;
using Korvane::Updater::Testing::LogCapture;

inline constexpr Severity kDebug = Severity::debug;
inline constexpr Severity kInfo = Severity::info;
inline constexpr Severity kWarning = Severity::warning;
inline constexpr Severity kError = Severity::error;

}  // namespace ConfiguratorTests
