// The rigs the end-to-end runs stand on: the update server, the network
// namespaces and the token client. When these fail, nothing else can be
// trusted.
#include "integration/E2eSupport.h"
#include "integration/UpdaterHost.h"

#include "AgentCoreStandin.h"
#include "IndexMaker.h"
#include "UpdateServer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace Korvane::Updater::e2e {
namespace {

// A root holding one package and an empty folder is served, and one file is placed beside the
// root; the status of each request then shows which targets resolve to content. The package is
// fetched first, so a later 404 cannot come from a server that serves nothing.
TEST(UpdateServerRig, ServesFilesBelowItsRootAndNothingElse) {
    TempDir dir;
    const auto root = dir.path() / "root";
    const std::string hash = UpdateServerTool::WritePackageFile((root / "packages/p.bin").string(), 70000, 7);
    std::filesystem::create_directories(root / "folder");
    // This file lies one level above the root, so "/../secret.txt" would name a real file if dots
    // were followed. Without it a 404 would prove only that the file is missing.
    UpdateServerTool::WriteFileAtomically((dir.path() / "secret.txt").string(), "secret");
    UpdateServerTool::Server server({root.string()});
    server.Start();

    auto connection = HttpConnection::Tcp("127.0.0.1", server.Port());
    // The query must not take part in the file lookup, nor in the path the request is counted
    // under: the count at the end asks for the bare path.
    auto reply = connection->Request("GET", "/packages/p.bin?agent_version=1");
    ASSERT_EQ(reply.status, 200);
    ASSERT_EQ(reply.body.size(), 70000u);
    // The hash helper takes a file, so the body goes to disk first. Matching the hash proves the
    // content, where the size check proves only the length.
    UpdateServerTool::WriteFileAtomically((dir.path() / "got.bin").string(), reply.body);
    EXPECT_EQ(UpdateServerTool::Sha256OfFile((dir.path() / "got.bin").string()), hash);
    // Same connection: keep-alive.
    EXPECT_EQ(connection->Request("HEAD", "/packages/p.bin").headers["content-length"], "70000");

    // Two of these name something that exists below the root and are still refused: "/folder" is a
    // directory, and "/packages//p.bin" would open the package if the doubled slash were
    // collapsed.
    const struct {
        const char* target;
        int status;
    } refused[] = {{"/../secret.txt", 404},   {"/packages/../../secret.txt", 404}, {"/folder", 404},
                   {"/packages//p.bin", 404}, {"/%2e%2e/secret.txt", 404},         {"/nothing", 404}};
    for (const auto& c : refused) {
        EXPECT_EQ(HttpOnce("127.0.0.1", server.Port(), "GET", c.target).status, c.status) << c.target;
    }
    EXPECT_EQ(HttpOnce("127.0.0.1", server.Port(), "POST", "/packages/p.bin", {}, "x").status, 405);
    // Only the first GET counts here: the HEAD and the POST on the same path differ in method, and
    // the refused GETs differ in target.
    EXPECT_EQ(server.Count("GET", "/packages/p.bin"), 1);
}

TEST(UpdateServerRig, ThrottledBodyCanBeCutShortAndIsRecordedSo) {
    TempDir dir;
    const auto root = dir.path() / "root";
    UpdateServerTool::WritePackageFile((root / "big.bin").string(), 400000, 1);
    UpdateServerTool::Options options{root.string()};
    // At this rate 400000 bytes take about four seconds, so a client that leaves after half a
    // second does so with most of the body unsent.
    options.bytesPerSecond = 100000;
    options.logPath = (dir.path() / "requests.log").string();
    UpdateServerTool::Server server(options);
    server.Start();
    {
        auto connection = HttpConnection::Tcp("127.0.0.1", server.Port());
        // Sent raw and never read, so the connection can be dropped while the body is still on its
        // way. The empty line ends the request headers.
        connection->SendRaw("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
        std::this_thread::sleep_for(500ms);
    }  // the client goes away mid-body
    // The record appears only when the exchange is over, hence the wait. The log file is read
    // straight afterwards, so its entry must be there by the time the record is visible.
    ASSERT_TRUE(WaitFor([&] { return !server.Requests().empty(); }, 10s));
    auto logged = UpdateServerTool::ReadRequestLog(options.logPath);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].peer, "127.0.0.1");
    EXPECT_EQ(logged[0].target, "/big.bin");
    // The exact count depends on timing and socket buffers, so only the bounds are checked:
    // something was sent, but not all of it.
    EXPECT_GT(logged[0].bodyBytes, 0u);
    EXPECT_LT(logged[0].bodyBytes, 400000u);
}

TEST(IndexMakerRig, IndexNamesEveryBuildWithItsHash) {
    UpdateServerTool::ProductBuild build{"P1", "Product", "linux", "x64", "2.0.0.0", "http://h/p.bin", "ab"};
    auto index = nlohmann::json::parse(UpdateServerTool::MakeIndex("3.0.0.0", {build}));
    EXPECT_EQ(index["version"], "3.0.0.0");
    // Products, systems, architectures and versions are nested arrays; a single build gives each
    // one element, so index 0 is the path to it.
    const auto& version = index["products"][0]["os"][0]["arch"][0]["versions"][0];
    EXPECT_EQ(index["products"][0]["id"], "P1");
    EXPECT_EQ(index["products"][0]["os"][0]["os_type"], "linux");
    EXPECT_EQ(version["hash"], "ab");
    EXPECT_EQ(version["url"], "http://h/p.bin");
}

TEST(NetworkRig, TwoHostsReachEachOtherOnlyOverTheirLink) {
    std::string whyNot;
    auto pair = NetworkPair::Create(whyNot);
    if (!pair) {
        GTEST_SKIP() << "network namespaces are not permitted here: " << whyNot;
    }
    TempDir dir;
    UpdateServerTool::WritePackageFile((dir.path() / "root/f.bin").string(), 1000, 3);
    // A server on A's link address, started from inside A.
    std::unique_ptr<UpdateServerTool::Server> server;
    // A socket belongs to the namespace it is created in, so the server is both built and started
    // inside A. The pointer is declared outside to keep the server alive after the lambda returns.
    RunInNamespace(pair->hostA(), [&] {
        UpdateServerTool::Options options{(dir.path() / "root").string(), pair->addressA, 8080};
        server = std::make_unique<UpdateServerTool::Server>(options);
        server->Start();
    });
    EXPECT_EQ(HttpOnce(pair->addressA, 8080, "GET", "/f.bin", {}, {}, pair->hostB()).status, 200);
    // The server records an exchange once its answer is out, so the client
    // may see the answer a moment before the record exists.
    ASSERT_TRUE(WaitFor([&] { return !server->Requests().empty(); }, 10s));
    auto records = server->Requests();
    ASSERT_EQ(records.size(), 1u);
    // Seeing B's link address as the peer shows that the request crossed the link.
    EXPECT_EQ(records[0].peer, pair->addressB);
    // B's loopback is its own: nothing of A listens there.
    EXPECT_EQ(HttpOnce("127.0.0.1", 8080, "GET", "/f.bin", {}, {}, pair->hostB()).status, 0);
    server->Stop();
}

TEST(AgentCoreRig, TokenFromTheStandInProcessIsSignedByItsKey) {
    TempDir dir;
    ProcessOptions options;
    options.program = AgentCoreProgram();
    const std::uint16_t port = FreePort();
    options.arguments = {"--home", (dir.path() / "home").string(), "--http-port", std::to_string(port)};
    options.outputFile = dir.path() / "agent-core.txt";
    Process agentCore(options);
    // The socket file is the sign that the process is ready; asking for a token earlier could fail
    // merely because of startup time.
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir.path() / "home/var/run/brimel/brimel.sock"); }, 20s))
        << agentCore.Output();
    const std::string token = ObtainBearerToken(dir.path() / "home");
    // Two dots separate the three parts of a signed token: header, payload and signature.
    EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2) << token;
    // The unit address record accepts the token: it is one the agent core issued.
    auto reply = HttpOnce("127.0.0.1", port, "PUT", "/api/agent/v1/units/e2e",
                          {"Authorization: Bearer " + token, "Content-Type: application/json"},
                          R"({"location":"http://127.0.0.1:1"})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(agentCore.Stop(), 0);
}

}  // namespace
}  // namespace Korvane::Updater::e2e
