// Test-only seams of the transfer layer. Production code never calls them.
//
// SetCurlCaBundle: a certificate authority bundle that every new CurlContext
// trusts (CURLOPT_CAINFO), so tests can serve HTTPS with a CA of their own;
// verification stays on either way.
//
// SetCurlLowSpeedLimit: the rate and the time of CurlContext::LimitLowSpeed,
// so that tests need not wait 30 seconds for a trickling peer to be cut off.
//
// SetCurlSilenceLimit: the time of CurlContext::EndWhenSilent, so that tests
// need not wait 60 seconds for a silent server to be given up.
#pragma once

#include <string>

namespace Korvane::Updater::Testing {

// An empty path returns to libcurl's default bundle. Safe from any thread.
void SetCurlCaBundle(const std::string& path);

// Less than `bytesPerSecond` for `seconds` in a row ends a limited transfer;
// (1024, 30) is the product's setting. Safe from any thread; applies to the
// transfers limited afterwards.
void SetCurlLowSpeedLimit(long bytesPerSecond, long seconds);

// No byte for `seconds` ends a transfer that asked for it; 60 is the
// product's setting. Safe from any thread; applies to the transfers that ask
// afterwards.
void SetCurlSilenceLimit(long seconds);

}  // namespace Korvane::Updater::Testing
