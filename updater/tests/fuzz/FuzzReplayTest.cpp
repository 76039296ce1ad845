// Every fuzz body over its seeds and over the inputs kept under
// tests/data/fuzz/<name>/ (inputs that once crashed or stalled the
// updater). One test per body: CTest runs each in a process of its own, as
// each body runs in an executable of its own when fuzzing.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "fuzz/FuzzTargets.h"

namespace Korvane::Fuzz {
namespace {

using Body = void (*)(const std::uint8_t*, std::size_t);

void Replay(const std::string& name, Body body, const Seeds& seeds) {
    std::vector<std::string> inputs = seeds;
    const std::filesystem::path kept = std::filesystem::path(KORVANE_FUZZ_DATA_DIR) / name;
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(kept)) {
        for (const auto& entry : std::filesystem::directory_iterator(kept)) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input.substr(0, 120));
        const auto started = std::chrono::steady_clock::now();
        body(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    }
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
