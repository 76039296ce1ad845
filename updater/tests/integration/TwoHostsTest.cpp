// Two updaters on two test hosts (network namespaces joined by a veth pair),
// each with its own stand-in agent core on its own loopback: an UpdaterAgent
// that downloads from the update server, and an Updater whose only source is
// that agent. The update server listens on the agent host's link address,
// which both hosts reach.
//
// The runs: the updater gets the package from the agent over BitTorrent; the
// agent killed mid-transfer ends in an error while the updater keeps serving;
// a peer that offers a file with the wrong content, which the updater never
// records and never serves.
#include "integration/E2eSupport.h"
#include "integration/UpdaterHost.h"

#include "IndexMaker.h"
#include "UpdateServer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string_view>

namespace Korvane::Updater::e2e {
namespace {

constexpr std::uint16_t kServerPort = 8080;
constexpr const char* kProductRoute = "/qsm_downloader/api/1/update/e2e-product/1.0.0.0/linux/x64";
constexpr const char* kPackagePath = "/packages/e2e-product-2.0.0.0.bin";

// Runs `sql` with one bound text parameter on a read-only connection to the
// database file `db` and returns the first column of every row. A database
// that cannot be read, or a statement that does not run, fails the test.
std::vector<std::string> QueryTexts(const std::filesystem::path& db, const std::string& sql,
                                    const std::string& parameter) {
    std::vector<std::string> texts;
    sqlite3* handle = nullptr;
    sqlite3_stmt* statement = nullptr;
    int code = sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
    if (code == SQLITE_OK) {
        sqlite3_busy_timeout(handle, 5000);
        code = sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr);
    }
    if (code == SQLITE_OK) {
        code = sqlite3_bind_text(statement, 1, parameter.c_str(), -1, SQLITE_TRANSIENT);
    }
    while (code == SQLITE_OK || code == SQLITE_ROW) {
        code = sqlite3_step(statement);
        if (code == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(statement, 0);
            texts.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
    }
    if (code != SQLITE_DONE) {
        ADD_FAILURE() << db << ": " << sql << ": " << (handle ? sqlite3_errmsg(handle) : "cannot open");
    }
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    return texts;
}

// The regular files below `folder`, read while a running updater may add or
// remove some.
std::vector<std::filesystem::path> FilesBelow(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored)) {
            files.push_back(it->path());
        }
    }
    return files;
}

// Whether the updater's log `output` tells a transfer progress above zero
// ("... progress: 12.5"): bytes of the package have arrived.
bool SomeBytesArrived(const std::string& output) {
    constexpr std::string_view kProgress = " progress: ";
    for (auto at = output.find(kProgress); at != std::string::npos; at = output.find(kProgress, at + 1)) {
        if (std::strtod(output.c_str() + at + kProgress.size(), nullptr) > 0.0) return true;
    }
    return false;
}

class TwoHosts : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        pair_ = NetworkPair::Create(whyNot);
        if (!pair_) {
            GTEST_SKIP() << "network namespaces are not permitted here, so two updaters cannot run side by side: "
                         << whyNot;
        }
    }

    // The route and package path of product `i` of StartAll (0: the one product).
    static std::string ProductId(int i) { return i == 0 ? "e2e-product" : "e2e-product-" + std::to_string(i + 1); }
    static std::string ProductRoute(int i) {
        return "/qsm_downloader/api/1/update/" + ProductId(i) + "/1.0.0.0/linux/x64";
    }
    static std::string PackagePath(int i) {
        return i == 0 ? std::string(kPackagePath) : "/packages/" + ProductId(i) + "-2.0.0.0.bin";
    }

    // Makes the package and the index, starts the update server on A's link
    // address, then both hosts. With `updaterHash`, the updater reads an index
    // of its own that names the same package with that hash instead. With
    // `products` above 1 the index lists that many products, each with a
    // package of its own of the same size; `agentYaml` is added to the
    // agent's settings.
    void StartAll(std::uint64_t packageSize, const std::string& updaterHash = {},
                  const std::vector<std::string>& updaterWrapper = {}, int products = 1,
                  const std::string& agentYaml = {}) {
        const auto root = dir_.path() / "server";
        const std::string base = "http://" + pair_->addressA + ":" + std::to_string(kServerPort);
        package_ = root / ("." + std::string(kPackagePath));
        hash_ = UpdateServerTool::WritePackageFile(package_.string(), packageSize, 42);
        UpdateServerTool::ProductBuild build{"e2e-product", "E2E Product",       "linux", "x64",
                                             "2.0.0.0",     base + kPackagePath, hash_};
        std::vector<UpdateServerTool::ProductBuild> builds{build};
        for (int i = 1; i < products; ++i) {
            const std::string hash =
                UpdateServerTool::WritePackageFile((root / ("." + PackagePath(i))).string(), packageSize, 42 + i);
            builds.push_back({ProductId(i), "E2E Product", "linux", "x64", "2.0.0.0", base + PackagePath(i), hash});
        }
        UpdateServerTool::WriteFileAtomically((root / "index.json").string(),
                                              UpdateServerTool::MakeIndex("1.0.0.0", builds));
        std::string updaterIndex = "/index.json";
        if (!updaterHash.empty()) {
            updaterIndex = "/index-updater.json";
            build.hash = updaterHash;
            UpdateServerTool::WriteFileAtomically((root / ("." + updaterIndex)).string(),
                                                  UpdateServerTool::MakeIndex("1.0.0.0", {build}));
        }
        serverLog_ = dir_.path() / "server-requests.log";
        ProcessOptions options;
        options.program = UpdateServerProgram();
        options.arguments = {"--root",       root.string(),
                             "--host",       pair_->addressA,
                             "--port",       std::to_string(kServerPort),
                             "--log",        serverLog_.string(),
                             "--ready-file", (dir_.path() / "server-ready").string()};
        options.outputFile = dir_.path() / "server.txt";
        options.netns = pair_->hostA();
        server_ = std::make_unique<Process>(options);
        ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir_.path() / "server-ready"); }, 20s))
            << server_->Output();

        HostSettings agent;
        agent.name = "agent";
        agent.netns = pair_->hostA();
        agent.mode = "UpdaterAgent";
        agent.indexes = {base + "/index.json"};
        agent.extraYaml = agentYaml;
        agent_ = std::make_unique<UpdaterHost>(dir_.path(), agent);

        HostSettings updater;
        updater.name = "updater";
        updater.netns = pair_->hostB();
        updater.mode = "Updater";
        updater.agents = {pair_->addressA + ":18018"};
        updater.indexes = {base + updaterIndex};
        updater.wrapper = updaterWrapper;
        updater_ = std::make_unique<UpdaterHost>(dir_.path(), updater);

        agent_->StartAgentCore();
        updater_->StartAgentCore();
        ASSERT_TRUE(agent_->StartUpdater()) << agent_->Diagnostics();
        ASSERT_TRUE(updater_->StartUpdater()) << updater_->Diagnostics();
    }

    void TearDown() override {
        if (HasFailure()) {
            for (auto* host : {agent_.get(), updater_.get()}) {
                if (host) {
                    std::cerr << host->Diagnostics() << "\n";
                }
            }
        }
        updater_.reset();
        agent_.reset();
        server_.reset();
    }

    // Requests of the package's bytes (of product `i`) that came from `peer`.
    int PackageGetsFrom(const std::string& peer, int i = 0) const {
        int count = 0;
        for (const auto& r : UpdateServerTool::ReadRequestLog(serverLog_.string())) {
            if (r.peer == peer && r.method == "GET" && r.target.rfind(PackagePath(i), 0) == 0) {
                ++count;
            }
        }
        return count;
    }

    // The cached file named by a 201 answer; checks it is the package.
    void ExpectServedPackage(const HttpReply& reply) {
        ASSERT_EQ(reply.status, 201) << reply.body;
        auto body = nlohmann::json::parse(reply.body);
        EXPECT_EQ(body["type"], "FULL");
        EXPECT_EQ(body["version"], "2.0.0.0");
        const std::string path = body["path"];
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        EXPECT_EQ(std::filesystem::file_size(path), std::filesystem::file_size(package_));
        EXPECT_EQ(UpdateServerTool::Sha256OfFile(path), hash_) << path;
    }

    TempDir dir_;
    std::unique_ptr<NetworkPair> pair_;
    std::filesystem::path package_;
    std::string hash_;
    std::filesystem::path serverLog_;
    std::unique_ptr<Process> server_;
    std::unique_ptr<UpdaterHost> agent_;
    std::unique_ptr<UpdaterHost> updater_;
};

TEST_F(TwoHosts, UpdaterGetsThePackageFromTheAgentOverBitTorrent) {
    StartAll(4 * 1024 * 1024);
    if (HasFatalFailure()) {
        return;
    }

    auto agentReplies = agent_->PollUpdate(kProductRoute, 180s);
    ASSERT_EQ(agentReplies.front().status, 503) << Statuses(agentReplies);
    ExpectServedPackage(agentReplies.back());
    EXPECT_EQ(PackageGetsFrom(pair_->addressA), 1);

    auto updaterReplies = updater_->PollUpdate(kProductRoute, 240s);
    ASSERT_EQ(updaterReplies.front().status, 503) << Statuses(updaterReplies);
    EXPECT_EQ(updaterReplies.front().headers["retry-after"], "10");
    ExpectServedPackage(updaterReplies.back());
    if (HasFatalFailure()) {
        return;
    }
    const std::string path = nlohmann::json::parse(updaterReplies.back().body)["path"];
    EXPECT_EQ(std::filesystem::path(path).parent_path(), updater_->cacheFolder());

    // The bytes came over BitTorrent by magnet link, never from the update server.
    EXPECT_EQ(PackageGetsFrom(pair_->addressB), 0);
    EXPECT_NE(updater_->updater()->Output().find("magnet:?xt=urn:btih:"), std::string::npos);

    // A later request is answered from the cache at once.
    ExpectServedPackage(updater_->Call("GET", kProductRoute));
}

TEST_F(TwoHosts, AgentKilledMidTransferEndsInAnErrorAndTheUpdaterKeepsServing) {
    // 24 MiB sent by the agent over a link held to 8 Mbit/s: about 25
    // seconds of transfer.
    StartAll(24 * 1024 * 1024);
    if (HasFatalFailure()) {
        return;
    }
    ExpectServedPackage(agent_->PollUpdate(kProductRoute, 180s).back());
    if (!pair_->ShapeLinkOfA("tbf rate 8mbit burst 32kbit latency 400ms")) {
        GTEST_SKIP() << "the link between the hosts cannot be slowed down here (tc tbf), so no transfer lasts long "
                        "enough to be interrupted";
    }

    ASSERT_EQ(updater_->Call("GET", kProductRoute).status, 503);
    // Wait until bytes of the package have arrived, then kill the agent.
    ASSERT_TRUE(WaitFor([&] { return SomeBytesArrived(updater_->updater()->Output()); }, 120s))
        << "the transfer never started";
    agent_->KillUpdater();

    auto replies = updater_->PollUpdate(kProductRoute, 300s, 2s);
    const HttpReply& last = replies.back();
    ASSERT_EQ(last.status, 500) << Statuses(replies) << " " << last.body;
    auto body = nlohmann::json::parse(last.body);
    EXPECT_EQ(body["error_code"], 18) << last.body;
    EXPECT_EQ(body["error"], "Could not establish connection to download server.");

    // The updater goes on serving, and never served a half file.
    EXPECT_EQ(updater_->Call("GET", "/healthcheck", {}, false).status, 200);
    auto status = updater_->Call("GET", "/qsm_downloader/api/1/status");
    EXPECT_EQ(status.status, 200) << status.body;
    for (const auto& reply : replies) {
        EXPECT_NE(reply.status, 201) << reply.body;
    }
    EXPECT_EQ(PackageGetsFrom(pair_->addressB), 0);
}

// The updater's cache is a 3 MiB file system of its own mount namespace and
// the package is 8 MiB: the peer download ends at once with error 4 (not
// retried, and no other agent would do better), says which file could not
// be written and why, and leaves nothing in the cache.
TEST_F(TwoHosts, AFullCacheEndsThePeerDownloadAtOnceWithError4) {
    if (RunCommand({"unshare", "--mount", "true"}) != 0) {
        GTEST_SKIP() << "a tmpfs cache in a private mount namespace needs root and unshare(1)";
    }
    const std::filesystem::path cache = dir_.path() / "updater-home/var/qsm-downloader/Cache";
    StartAll(8 * 1024 * 1024, {},
             {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
              "mkdir -p \"$0\" && mount -t tmpfs -o size=3m korvane-cache \"$0\" && exec \"$@\"", cache.string()});
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_EQ(updater_->cacheFolder(), cache);
    ExpectServedPackage(agent_->PollUpdate(kProductRoute, 180s).back());
    if (HasFatalFailure()) {
        return;
    }

    const auto start = std::chrono::steady_clock::now();
    auto replies = updater_->PollUpdate(kProductRoute, 120s, 250ms);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const HttpReply& last = replies.back();
    ASSERT_EQ(last.status, 500) << Statuses(replies) << " " << last.body;
    auto body = nlohmann::json::parse(last.body);
    EXPECT_EQ(body["error_code"], 4) << last.body;
    std::cout << "answer " << last.status << " " << last.body << " after " << took.count() << " ms" << std::endl;

    const std::string output = updater_->updater()->Output();
    const std::size_t line = output.find("cannot be downloaded: file_");
    ASSERT_NE(line, std::string::npos) << "no line names the file";
    const std::size_t lineStart = output.rfind('\n', line) + 1;  // npos + 1 is 0
    const std::string text = output.substr(lineStart, output.find('\n', line) - lineStart);
    std::cout << "log: " << text << std::endl;
    EXPECT_NE(text.find(" of '" + (cache / "").string()), std::string::npos) << text;
    EXPECT_NE(text.find("' failed: No space left on device"), std::string::npos) << text;
    std::size_t lines = 0;
    for (std::size_t at = output.find("No space left on device"); at != std::string::npos;
         at = output.find("No space left on device", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << output;

    // Nothing stays in the cache as the updater sees it.
    const auto seen =
        std::filesystem::path("/proc") / std::to_string(updater_->updater()->pid()) / "root" / cache.relative_path();
    EXPECT_TRUE(WaitFor([&] { return FilesBelow(seen).empty(); }, 30s));
    EXPECT_EQ(PackageGetsFrom(pair_->addressB), 0);
}

TEST_F(TwoHosts, PeerOfferingTheWrongContentIsNeverRecordedNorServed) {
    // The package id comes from the catalogue fields, not from the hash: both
    // hosts mean the same package, but the agent's index names the bytes it
    // holds (B) and the updater's names other content (A). The agent's file
    // is sound for the agent and wrong for the updater.
    constexpr std::uint64_t kSize = 4 * 1024 * 1024;
    const std::string hashOfA = UpdateServerTool::WritePackageFile((dir_.path() / "content-a.bin").string(), kSize, 7);
    StartAll(kSize, hashOfA);
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_NE(hashOfA, hash_);
    ExpectServedPackage(agent_->PollUpdate(kProductRoute, 180s).back());
    if (HasFatalFailure()) {
        return;
    }

    const auto ids = QueryTexts(updater_->indexDb(), "SELECT packageId FROM product WHERE hash = ?", hashOfA);
    ASSERT_EQ(ids.size(), 1u) << "the updater's catalogue does not name the package with A's hash";
    const std::string packageId = ids.front();

    // The whole of B arrives over BitTorrent and fails the check against the
    // index: a hash failure, not one of the retried transfer errors.
    auto replies = updater_->PollUpdate(kProductRoute, 240s);
    ASSERT_EQ(replies.front().status, 503) << Statuses(replies);
    const HttpReply& failed = replies.back();
    ASSERT_EQ(failed.status, 500) << Statuses(replies) << " " << failed.body;
    auto body = nlohmann::json::parse(failed.body);
    EXPECT_EQ(body["error_code"], 5) << failed.body;
    EXPECT_EQ(body["error"], "Hash mismatch.");
    EXPECT_NE(updater_->updater()->Output().find("magnet:?xt=urn:btih:"), std::string::npos);
    EXPECT_NE(updater_->updater()->Output().find("hash mismatch: taken='" + hash_ + "', expected='" + hashOfA),
              std::string::npos)
        << "B never reached the hash check";

    // Asked again soon after, the package is refused at once without being
    // fetched again (a failed hash check holds it back for a while): the
    // wrong file is never handed to a client.
    auto again = updater_->PollUpdate(kProductRoute, 120s);
    EXPECT_EQ(again.size(), 1u) << Statuses(again);
    ASSERT_EQ(again.back().status, 500) << Statuses(again) << " " << again.back().body;
    EXPECT_EQ(nlohmann::json::parse(again.back().body)["error_code"], 5) << again.back().body;
    replies.insert(replies.end(), again.begin(), again.end());
    for (const auto& reply : replies) {
        EXPECT_NE(reply.status, 201) << reply.body;
    }

    // Never recorded: no row and no file for the package, and B is nowhere
    // in the updater's working folder under any name.
    EXPECT_TRUE(
        QueryTexts(updater_->indexDb(), "SELECT packageId FROM packages WHERE packageId = ?", packageId).empty());
    for (const auto& path : FilesBelow(updater_->workingFolder())) {
        EXPECT_NE(path.filename().string().rfind(packageId, 0), 0u) << path;
        std::error_code error;
        if (std::filesystem::file_size(path, error) == kSize) {
            EXPECT_NE(UpdateServerTool::Sha256OfFile(path.string()), hash_) << path;
        }
    }
    // The updater still serves, and never went to the update server for the bytes.
    EXPECT_EQ(updater_->Call("GET", "/healthcheck", {}, false).status, 200);
    EXPECT_EQ(PackageGetsFrom(pair_->addressB), 0);
}

// A peer asks an agent for four packages while the agent's cache holds only
// three. What the agent serves stays: each package is sent by the update
// server once, nothing is deleted while the peer still asks for it or
// fetches it, and the agent says once that its cache stays over its limit.
TEST_F(TwoHosts, AnAgentWhoseCacheHoldsThreeOfFourPackagesFetchesEachOnceAndDeletesNoneItServes) {
    constexpr std::uint64_t kSize = 4 * 1024 * 1024;
    constexpr int kProducts = 4;
    StartAll(kSize, {}, {}, kProducts, "CacheSize: " + std::to_string(3 * kSize + kSize / 2) + "\n");
    if (HasFatalFailure()) {
        return;
    }
    // A client of the peer asks for all four, again and again until each is served.
    std::vector<HttpReply> served(kProducts);
    ASSERT_TRUE(WaitFor(
        [&] {
            bool all = true;
            for (int i = 0; i < kProducts; ++i) {
                if (served[i].status == 201) continue;
                served[i] = updater_->Call("GET", ProductRoute(i));
                all = all && served[i].status == 201;
            }
            return all;
        },
        300s, 1s))
        << agent_->Diagnostics();
    // Asked again: each still served, by the peer and by the agent itself
    // (the path the agent hands out is there).
    for (int i = 0; i < kProducts; ++i) {
        SCOPED_TRACE(ProductId(i));
        EXPECT_EQ(updater_->Call("GET", ProductRoute(i)).status, 201);
        const HttpReply own = agent_->Call("GET", ProductRoute(i));
        ASSERT_EQ(own.status, 201) << own.body;
        EXPECT_TRUE(std::filesystem::exists(std::string(nlohmann::json::parse(own.body)["path"])));
        EXPECT_EQ(PackageGetsFrom(pair_->addressA, i), 1);
        EXPECT_EQ(PackageGetsFrom(pair_->addressB, i), 0);
    }
    EXPECT_EQ(QueryTexts(agent_->indexDb(), "SELECT packageId FROM packages WHERE packageId <> ?", "").size(),
              static_cast<std::size_t>(kProducts));
    const std::string output = agent_->updater()->Output();
    EXPECT_EQ(output.find("Deleting package in progress"), std::string::npos);
    const std::string warning = "the cache stays over its limit of " + std::to_string(3 * kSize + kSize / 2);
    const std::size_t first = output.find(warning);
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(output.find(warning, first + 1), std::string::npos) << "warned more than once";
}

// A peer download is partial until verified: the updater killed with -9
// mid-transfer and started again with an index that no longer lists the
// package keeps nothing of it in its cache (no file that a size check
// could not tell from a whole one), nor its resume data.
TEST_F(TwoHosts, PeerUpdaterKilledMidTransferKeepsNothingOfThePackage) {
    StartAll(16 * 1024 * 1024);
    if (HasFatalFailure()) {
        return;
    }
    ExpectServedPackage(agent_->PollUpdate(kProductRoute, 180s).back());
    if (!pair_->ShapeLinkOfA("tbf rate 8mbit burst 32kbit latency 400ms")) {
        GTEST_SKIP() << "the link between the hosts cannot be slowed down here (tc tbf), so no transfer lasts long "
                        "enough to be interrupted";
    }
    ASSERT_EQ(updater_->Call("GET", kProductRoute).status, 503);
    ASSERT_TRUE(WaitFor([&] { return SomeBytesArrived(updater_->updater()->Output()); }, 120s))
        << "the transfer never started";
    updater_->KillUpdater();
    ASSERT_FALSE(FilesBelow(updater_->cacheFolder()).empty()) << "the kill left nothing to remove";

    // The next index lists another product only.
    const std::string base = "http://" + pair_->addressA + ":" + std::to_string(kServerPort);
    const auto root = dir_.path() / "server";
    const std::string otherHash =
        UpdateServerTool::WritePackageFile((root / "packages/other-1.0.0.0.bin").string(), 1024, 3);
    UpdateServerTool::WriteFileAtomically(
        (root / "index.json").string(),
        UpdateServerTool::MakeIndex("1.0.0.1", {{"other-product", "Other", "linux", "x64", "1.0.0.0",
                                                 base + "/packages/other-1.0.0.0.bin", otherHash}}));
    ASSERT_TRUE(updater_->StartUpdater()) << updater_->Diagnostics();
    EXPECT_TRUE(WaitFor([&] { return FilesBelow(updater_->cacheFolder()).empty(); }, 30s));
    for (const auto& path : FilesBelow(updater_->cacheFolder())) ADD_FAILURE() << "left in the cache: " << path;
    for (const auto& path : FilesBelow(updater_->workingFolder())) {
        EXPECT_NE(path.extension(), ".resume") << path;
    }
    EXPECT_EQ(updater_->Call("GET", "/healthcheck", {}, false).status, 200);
}

// An agent that repairs its shared package seeds the repaired file. Its
// package is damaged on disk (one byte in every 16 KiB flipped, size and
// modification time kept) while the peer downloads it; the agent finds it
// at its next check, fetches it again, and seeds the new file from a check
// of that file, so the peer gets the package.
TEST_F(TwoHosts, AnAgentThatRepairedItsPackageSeedsTheRepairedFile) {
    StartAll(24 * 1024 * 1024);
    if (HasFatalFailure()) {
        return;
    }
    const auto served = agent_->PollUpdate(kProductRoute, 180s).back();
    ExpectServedPackage(served);
    if (HasFatalFailure()) {
        return;
    }
    const std::string shared = nlohmann::json::parse(served.body)["path"];
    ASSERT_TRUE(
        WaitFor([&] { return agent_->updater()->Output().find(".dst successfully added") != std::string::npos; }, 120s))
        << "the agent never shared the package";
    const bool slowed = pair_->ShapeLinkOfA("tbf rate 16mbit burst 32kbit latency 400ms");

    ASSERT_EQ(updater_->Call("GET", kProductRoute).status, 503);
    if (slowed) {
        ASSERT_TRUE(WaitFor([&] { return SomeBytesArrived(updater_->updater()->Output()); }, 120s))
            << "the transfer never started";
    }
    {
        struct stat before {};
        ASSERT_EQ(::stat(shared.c_str(), &before), 0);
        std::fstream file(shared, std::ios::in | std::ios::out | std::ios::binary);
        for (std::uint64_t at = 0; at < static_cast<std::uint64_t>(before.st_size); at += 16 * 1024) {
            file.seekg(static_cast<std::streamoff>(at));
            const int byte = file.get();
            file.seekp(static_cast<std::streamoff>(at));
            file.put(static_cast<char>(byte ^ 0xFF));
        }
        file.close();
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, shared.c_str(), times, 0), 0);
    }

    // The peer asks until it is served; a failed attempt (the damaged
    // pieces get the agent banned) is followed by another.
    HttpReply last;
    std::string statuses;
    const auto deadline = std::chrono::steady_clock::now() + 400s;
    while (std::chrono::steady_clock::now() < deadline) {
        last = updater_->PollUpdate(kProductRoute, 120s, 2s).back();
        statuses += std::to_string(last.status) + " ";
        if (last.status == 201) break;
    }
    ExpectServedPackage(last);
    std::cout << "answers until served: " << statuses << std::endl;
    EXPECT_NE(agent_->updater()->Output().find("failed its check"), std::string::npos);
    EXPECT_EQ(PackageGetsFrom(pair_->addressB), 0);
}

}  // namespace
}  // namespace Korvane::Updater::e2e
