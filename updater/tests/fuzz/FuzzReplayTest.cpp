// Every fuzz body over its seeds and over the inputs kept under
// tests/data/fuzz/<name>/ (inputs that once crashed or stalled the
// updater). One test per body: CTest runs each in a process of its own, as
// each body runs in an executable of its own when fuzzing.
#include <gtest/gtest.h>

#include "fuzz-harness/FuzzReplay.h"
#include "fuzz/FuzzTargets.h"

namespace Korvane::Fuzz {
namespace {

void Replay(const std::string& name, FuzzHarness::Body body, const Seeds& seeds) {
    FuzzHarness::Replay(KORVANE_FUZZ_DATA_DIR, name, body, seeds);
}

TEST(FuzzReplay, Index) { Replay("index", &FuzzIndex, FuzzIndexSeeds()); }
TEST(FuzzReplay, AgentCore) { Replay("agent_core", &FuzzAgentCore, FuzzAgentCoreSeeds()); }
TEST(FuzzReplay, HttpRequest) { Replay("http_request", &FuzzHttpRequest, FuzzHttpRequestSeeds()); }
TEST(FuzzReplay, RestParts) { Replay("rest_parts", &FuzzRestParts, FuzzRestPartsSeeds()); }
TEST(FuzzReplay, Settings) { Replay("settings", &FuzzSettings, FuzzSettingsSeeds()); }
TEST(FuzzReplay, UrlVersion) { Replay("url_version", &FuzzUrlVersion, FuzzUrlVersionSeeds()); }
TEST(FuzzReplay, VersionPattern) { Replay("version_pattern", &FuzzVersionPattern, FuzzVersionPatternSeeds()); }
TEST(FuzzReplay, PeerReply) { Replay("peer_reply", &FuzzPeerReply, FuzzPeerReplySeeds()); }

}  // namespace
}  // namespace Korvane::Fuzz
