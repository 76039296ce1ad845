// Test-only seam: a certificate authority bundle that every new CurlContext
// trusts (CURLOPT_CAINFO), so tests can serve HTTPS with a CA of their own.
// Production code never calls it; verification stays on either way.
#pragma once

#include <string>

namespace Korvane::Updater::Testing {

// An empty path returns to libcurl's default bundle. Safe from any thread.
void SetCurlCaBundle(const std::string& path);

}  // namespace Korvane::Updater::Testing
