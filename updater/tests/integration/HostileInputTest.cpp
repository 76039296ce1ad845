// Hostile input against a running updater (agent mode, root namespace):
// malformed and oversized requests, bad tokens, ids that try to leave the
// cache, a malformed index, and SIGKILL in the middle of a download.
#include "integration/E2eSupport.h"
#include "integration/UpdaterHost.h"

#include "AgentCoreStandin.h"
#include "IndexMaker.h"
#include "UpdateServer.h"
#include "support/LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <ctime>

namespace Korvane::Updater::e2e {
namespace {

// Drives one updater process over HTTP with input it must refuse, and after each kind of abuse
// asks for something ordinary to show that it still works. A test calls Start, which brings up the
// update server, writes a package and its index, then starts the agent core and last the updater,
// since each step needs an address, hash or folder from the one before. The tests then send
// requests, swap the index file or kill the process. The package's hash and size, kept in the
// fixture, are what a 201 answer is checked against. TearDown stops everything in reverse order.
constexpr const char* kProductRoute = "/qsm_downloader/api/1/update/e2e-product/1.0.0.0/linux/x64";
// Compared with the whole reply body as text, so the order of the keys and the spacing count too.
constexpr const char* kWrongToken = R"({"error":"Wrong Token.","error_code":14})";

// Encodes as tokens do: base64 with the URL alphabet and no padding. EVP_EncodeBlock writes 4
// characters for every 3 bytes begun, plus a terminating NUL, hence the size. For 4 bytes of text
// the buffer is 4 * 2 + 1 = 9, n is 8, and dropping two '=' leaves 6 characters.
std::string Base64Url(const std::string& text) {
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // The returned length does not count the NUL, so this cuts it off; otherwise the loop below
    // would see it at the end and strip no padding.
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') {
        out.pop_back();
    }
    for (char& c : out) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return out;
}

// Returns "ok" for a sound database, or the first problem SQLite reports. "cannot open" also
// stands when the file opens but the check cannot be prepared or gives no row, so comparing with
// "ok" catches each of these. Opening read-only keeps a missing file from being created and then
// passing as an empty, sound database.
std::string IntegrityCheck(const std::filesystem::path& db) {
    sqlite3* handle = nullptr;
    std::string result = "cannot open";
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(handle, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            // Copied into the string here because the column's text belongs to the statement and
            // is gone once that is finalized.
            result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        sqlite3_finalize(statement);
    }
    // Reached after a failed open as well: SQLite usually hands out a handle even then, and
    // closing a null one does nothing.
    sqlite3_close(handle);
    return result;
}

// Holds the servers and the updater of one test. There is no SetUp: each test calls Start itself,
// because package size, speed and mode differ between tests.
class HostileInput : public ::testing::Test {
protected:
    // An agent by default; with `agents`, an updater that asks those agents.
    void Start(std::uint64_t packageSize = 256 * 1024, std::uint64_t bytesPerSecond = 0,
               std::vector<std::string> agents = {}) {
        // The server comes first because the index and the settings both contain its base URL, and
        // the package is written before the index because the index carries its hash.
        root_ = dir_.path() / "server";
        UpdateServerTool::Options options{root_.string()};
        options.bytesPerSecond = bytesPerSecond;
        server_ = std::make_unique<UpdateServerTool::Server>(options);
        server_->Start();
        packageSize_ = packageSize;
        hash_ =
            UpdateServerTool::WritePackageFile((root_ / "packages/e2e-product-2.0.0.0.bin").string(), packageSize, 5);
        WriteIndex("1.0.0.0");

        HostSettings settings;
        settings.name = "agent";
        settings.indexes = {server_->BaseUrl() + "/index.json"};
        settings.listenPort = FreePort();
        settings.dhtListen = "127.0.0.1:" + std::to_string(FreePort());
        settings.agentListen = "127.0.0.1:" + std::to_string(FreePort());
        // Peers are given only by the test that plays a peer agent itself; they also change the
        // mode, so this updater is not the agent the other tests run.
        if (!agents.empty()) {
            settings.mode = "Updater";
            settings.agents = std::move(agents);
        }
        host_ = std::make_unique<UpdaterHost>(dir_.path(), settings);

        // The agent core works in the updater's home folder, so the host has to exist first, and
        // its port must be handed to the host before the updater is started.
        AgentCoreStandin::Options core;
        core.home = host_->home().string();
        agentCore_ = std::make_unique<AgentCoreStandin::Server>(core);
        agentCore_->Start();
        host_->SetAgentCorePort(agentCore_->HttpPort());
        // A failed ASSERT returns from Start only, not from the test that called it, which is why
        // the tests look at HasFatalFailure right after the call.
        ASSERT_TRUE(host_->StartUpdater()) << host_->Diagnostics();
    }

    // The version is that of the index, not of the product, which stays at 2.0.0.0. Needs server_
    // and hash_ to be set, so it cannot be called before Start has got that far.
    void WriteIndex(const std::string& version) {
        UpdateServerTool::ProductBuild build{"e2e-product", "E2E Product",
                                             "linux",       "x64",
                                             "2.0.0.0",     server_->BaseUrl() + "/packages/e2e-product-2.0.0.0.bin",
                                             hash_};
        UpdateServerTool::WriteFileAtomically((root_ / "index.json").string(),
                                              UpdateServerTool::MakeIndex(version, {build}));
    }

    // The diagnostics are taken while the host still exists. The updater then goes before the
    // agent core and the update server, so it does not run on without them.
    void TearDown() override {
        if (HasFailure() && host_) {
            std::cerr << host_->Diagnostics() << "\n";
        }
        host_.reset();
        agentCore_.reset();
        server_.reset();
    }

    // Every 201 answer must name a complete, correct package.
    void ExpectNoHalfFile(const std::vector<HttpReply>& replies) {
        // Replies other than 201 are passed over, so a list without a 201 passes; a test that
        // needs the package served asserts the status itself. A failed ASSERT ends this helper and
        // leaves later replies unchecked, but the test goes on.
        for (const auto& reply : replies) {
            if (reply.status != 201) {
                continue;
            }
            // A 201 whose body is not JSON or has no path makes this throw, which gtest reports as
            // a failure of the test.
            const std::string path = nlohmann::json::parse(reply.body)["path"];
            ASSERT_TRUE(std::filesystem::exists(path)) << path;
            EXPECT_EQ(std::filesystem::file_size(path), packageSize_) << path;
            EXPECT_EQ(UpdateServerTool::Sha256OfFile(path), hash_) << path;
        }
    }

    // An updater that has died gives status 0, so this returns false instead of throwing.
    bool Healthy() { return host_->Call("GET", "/healthcheck", {}, false).status == 200; }

    // Declared first and so destroyed last, after the members that keep their files in this
    // folder.
    TempDir dir_;
    std::filesystem::path root_;
    std::string hash_;
    std::uint64_t packageSize_ = 0;
    std::unique_ptr<UpdateServerTool::Server> server_;
    std::unique_ptr<AgentCoreStandin::Server> agentCore_;
    std::unique_ptr<UpdaterHost> host_;
};

TEST_F(HostileInput, MalformedAndOversizedRequestsAreRefusedAndTheServiceGoesOn) {
    Start();
    // Without this the test would go on with an updater that never started.
    if (HasFatalFailure()) {
        return;
    }
    // Carries its own line end so that it can be spliced into the raw requests, which are written
    // out by hand to be malformed in one chosen place.
    const std::string bearer = "Authorization: Bearer " + host_->Token() + "\r\n";
    // Content-Length is taken from the body, so the request itself is well formed and only the
    // settings document can be the reason for refusing it.
    auto settingsPut = [&](const std::string& body) {
        return "PUT /qsm_downloader/api/1/settings_pack HTTP/1.1\r\n" + bearer +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    // The first six cases are broken as HTTP or too large, so closing without an answer is
    // accepted. The last two are proper requests with a bad document and must be answered: 400
    // when it does not parse, 500 when it parses but has the wrong shape.
    const struct {
        const char* what;
        std::string raw;
        std::vector<int> accepted;  // 0: the connection was closed without an answer
    } cases[] = {
        {"garbage request line", "\x01\x02 nothing HTTP/9\r\n\r\n", {400, 0}},
        {"no version", "GET /healthcheck\r\n\r\n", {400, 0}},
        {"header without colon", "GET /healthcheck HTTP/1.1\r\nHost x\r\n\r\n", {400, 0}},
        {"headers over 8 KiB",
         "GET /healthcheck HTTP/1.1\r\nX-Big: " + std::string(16 * 1024, 'a') + "\r\n\r\n",
         {431, 400, 0}},
        {"bad content length",
         "PUT /qsm_downloader/api/1/settings_pack HTTP/1.1\r\n" + bearer + "Content-Length: -5\r\n\r\n",
         {400, 0}},
        {"body over 1 MiB",
         "PUT /qsm_downloader/api/1/settings_pack HTTP/1.1\r\n" + bearer + "Content-Length: 2000000\r\n\r\n" +
             std::string(2000000, '{'),
         {413, 0}},
        {"malformed settings document", settingsPut(R"({"Updater)"), {400}},
        {"settings document of the wrong shape", settingsPut(R"({"ConnectionTimeout":true})"), {500}},
    };
    for (const auto& c : cases) {
        auto connection = host_->Connect();
        // The result is ignored on purpose: the server may refuse and close before it has taken
        // all of a 2,000,000-byte body, and a broken send is then expected.
        connection->SendRaw(c.raw);
        HttpReply reply = connection->Read(20s);
        EXPECT_NE(std::find(c.accepted.begin(), c.accepted.end(), reply.status), c.accepted.end())
            << c.what << ": status " << reply.status << " " << reply.body;
        EXPECT_TRUE(Healthy()) << "after " << c.what;
    }
    // A half-sent request left hanging does not block others.
    auto hanging = host_->Connect();
    // No empty line follows, so the header section never ends and the server has to wait for more.
    // The variable keeps the connection open until the test returns.
    hanging->SendRaw("GET /healthcheck HTTP/1.1\r\nHost: x\r\n");
    EXPECT_TRUE(Healthy());
    // The refused settings changed nothing that matters: status still answers.
    EXPECT_EQ(host_->Call("GET", "/qsm_downloader/api/1/status").status, 200);
}

// Replies of a peer agent that once brought the updater down: a Retry-After
// followed by 60,000 spaces, a package list of 400,000 nested "[" and an
// error_code nested as deep. The updater refuses them and keeps serving.
TEST_F(HostileInput, HostileAgentRepliesAreRefusedAndTheServiceGoesOn) {
    // The head may bring further header lines after the status, as the Retry-After reply does;
    // Content-Length always fits the body, so the framing is sound and the updater gets to read
    // the hostile part.
    auto answer = [](const std::string& head, const std::string& body) {
        return "HTTP/1.1 " + head + "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    };
    const std::string deepList = answer("200 OK", std::string(400000, '['));
    const std::string emptyList = answer("200 OK", "[]");
    const std::string spaces = answer("503 Busy\r\nRetry-After:" + std::string(60000, ' '), "");
    // Unlike the package list, whose brackets are never closed, this is complete JSON, so it
    // cannot be refused as cut off; only its depth is extreme.
    const std::string deepCode =
        answer("404 Not Found", R"({"error_code":)" + std::string(400000, '[') + std::string(400000, ']') + "}");
    // Atomic because the handler counts on another thread while the test's own thread is polling.
    std::atomic<int> lists{0};
    std::atomic<int> packages{0};
    CurlTest::LoopbackHttpServer agent([&](const std::string& request) {
        // The first list is the hostile one and later ones are empty. Any other request counts as
        // one for a package and gets the spaces first, then the deep error_code.
        if (request.rfind("GET /api/1/packages ", 0) == 0) return lists++ == 0 ? deepList : emptyList;
        return packages++ == 0 ? spaces : deepCode;
    });
    Start(256 * 1024, 0, {"127.0.0.1:" + std::to_string(agent.Port())});
    if (HasFatalFailure()) {
        return;
    }
    // Each round asks for the product again to keep the updater asking its peer. A second list
    // request shows that it outlived the first, deep one, and two package requests mean that both
    // hostile package replies went out.
    EXPECT_TRUE(WaitFor(
        [&] {
            host_->Call("GET", kProductRoute);
            return lists >= 2 && packages >= 2;
        },
        120s, 1s))
        << "lists " << lists << ", packages " << packages;
    EXPECT_TRUE(Healthy());
    EXPECT_EQ(host_->Call("GET", "/qsm_downloader/api/1/status").status, 200);
}

TEST_F(HostileInput, EveryBadTokenIsRefusedWithTheWrongTokenAnswer) {
    Start();
    if (HasFatalFailure()) {
        return;
    }
    const std::string good = host_->Token();
    // A token is header, payload and signature joined by dots. For "aaa.bbb.cc" the dots are at 3
    // and 7, so the payload starts at 4 and is 7 - 3 - 1 = 3 characters long.
    const std::string header = good.substr(0, good.find('.'));
    const std::string payload = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
    const std::string signature = good.substr(good.rfind('.') + 1);
    std::string tamperedSignature = signature;
    // Changes a character in the middle, because the last one of a base64 text can hold unused
    // bits and might decode to the same bytes. Choosing 'B' where an 'A' stands makes sure that it
    // really differs.
    tamperedSignature[tamperedSignature.size() / 2] =
        tamperedSignature[tamperedSignature.size() / 2] == 'A' ? 'B' : 'A';
    // The claims look valid and expire far in the future; sent with the genuine header and
    // signature, only the signature check can refuse them.
    const std::string forgedPayload = Base64Url(R"({"iss":"brimel","sub":"intruder","iat":)" +
                                                std::to_string(std::time(nullptr)) + R"(,"exp":9999999999})");
    agentCore_->SetTokenExpiresAt(std::time(nullptr) - 60);
    const std::string expired = agentCore_->IssueToken("e2e-client");
    // Ends the expired setting, so that tokens issued from here on are good again.
    agentCore_->SetTokenLifetime(std::chrono::hours(1));
    AgentCoreStandin::Options otherOptions;
    // A second core with a home of its own signs for the same unit name, so that the name cannot
    // be what gets this token refused.
    otherOptions.home = (dir_.path() / "other-core").string();
    otherOptions.serveHttp = false;
    AgentCoreStandin::Server other(otherOptions);
    const std::string foreign = other.IssueToken("e2e-client");

    // The 6,000 characters of the huge token stay below the 8 KiB of headers that the test of
    // oversized requests goes over, so the token check answers and not the header limit.
    const struct {
        const char* what;
        std::vector<std::string> headers;
    } cases[] = {
        {"no header", {}},
        {"empty header", {"Authorization: "}},
        {"scheme alone", {"Authorization: Bearer"}},
        {"scheme and a space", {"Authorization: Bearer "}},
        {"upper-case scheme", {"Authorization: BEARER " + good}},
        {"two spaces", {"Authorization: Bearer  " + good}},
        {"basic credentials", {"Authorization: Basic dXNlcjpwYXNz"}},
        {"garbage", {"Authorization: Bearer not.a.token"}},
        {"tampered signature", {"Authorization: Bearer " + header + "." + payload + "." + tamperedSignature}},
        {"forged payload", {"Authorization: Bearer " + header + "." + forgedPayload + "." + signature}},
        {"no signature", {"Authorization: Bearer " + header + "." + payload + "."}},
        {"algorithm none",
         {"Authorization: Bearer " + Base64Url(R"({"alg":"none","typ":"JWT"})") + "." + payload + "."}},
        {"expired", {"Authorization: Bearer " + expired}},
        {"signed by another key", {"Authorization: Bearer " + foreign}},
        {"huge token", {"Authorization: Bearer " + std::string(6000, 'x')}},
    };
    for (const auto& c : cases) {
        // A route that reads, one that changes something and one that does not exist: all must
        // give the same answer, so a caller without a token cannot learn which routes there are.
        for (const char* target : {"/qsm_downloader/api/1/status", "/qsm_downloader/api/1/drop_cache", "/nowhere"}) {
            auto connection = host_->Connect();
            auto reply = connection->Request(std::string(target).find("drop") != std::string::npos ? "POST" : "GET",
                                             target, c.headers);
            EXPECT_EQ(reply.status, 500) << c.what << " " << target;
            EXPECT_EQ(reply.body, kWrongToken) << c.what << " " << target;
        }
    }
    // The counterpart: the good token still works, so the refusals above are not the updater
    // refusing everyone.
    auto accepted = host_->Call("GET", "/qsm_downloader/api/1/status");
    EXPECT_EQ(accepted.status, 200);
    EXPECT_TRUE(nlohmann::json::parse(accepted.body).contains("cache_size")) << accepted.body;
    // Pins how the scheme is matched: "Bearer" and "bearer" are accepted, while "BEARER" is among
    // the refused cases.
    auto lowerScheme =
        host_->Connect()->Request("GET", "/qsm_downloader/api/1/status", {"Authorization: bearer " + good});
    EXPECT_EQ(lowerScheme.status, 200);
}

TEST_F(HostileInput, IdsWithSlashesAndDotsNeverLeaveTheCache) {
    Start();
    if (HasFatalFailure()) {
        return;
    }
    // %2F and %2E are an escaped slash and dot, so "..%2F..%2Fescape" passes as one path segment
    // and climbs only once decoded. The ids stand in the place of the product, version, platform
    // and the later segments in turn; %G1 is not a valid escape at all.
    const std::vector<std::string> targets = {
        "/qsm_downloader/api/1/update/..%2F..%2F..%2Fescape/1.0.0.0/linux/x64",
        "/qsm_downloader/api/1/update/%2E%2E/1.0.0.0/linux/x64",
        "/qsm_downloader/api/1/update/e2e-product/..%2F..%2Fescape/linux/x64",
        "/qsm_downloader/api/1/update/e2e-product/1.0.0.0/..%2Fescape/..",
        "/qsm_downloader/api/1/update/e2e-product/1.0.0.0/linux/x64/..%2F..%2Fescape/1.0",
        "/qsm_downloader/api/1/check_for_update/e2e-product/1.0.0.0/linux/x64/%2Fetc%2Fescape/1.0",
        "/qsm_downloader/api/1/update/../../../../escape/1/2/3",
        "/qsm_downloader/api/1/update/%G1/1.0.0.0/linux/x64",
    };
    for (const auto& target : targets) {
        for (int round = 0; round < 2; ++round) {  // a second ask finds whatever the first registered
            auto reply = host_->Call("GET", target);
            // Any refusal will do. 201 would mean that a package was handed out for the id, and 0
            // that the updater gave no answer.
            EXPECT_NE(reply.status, 201) << target << " " << reply.body;
            EXPECT_NE(reply.status, 0) << target;
        }
    }
    // The peer API of agent mode takes a guid in a JSON body.
    const std::uint16_t peerPort = static_cast<std::uint16_t>(
        std::stoi(host_->settings().agentListen.substr(host_->settings().agentListen.rfind(':') + 1)));
    for (const char* guid : {"../../../escape", "/etc/escape", "..", "a/../../escape"}) {
        auto reply = HttpOnce("127.0.0.1", peerPort, "POST", "/api/1/package", {"Content-Type: application/json"},
                              nlohmann::json{{"guid", guid}}.dump());
        EXPECT_NE(reply.status, 201) << guid << " " << reply.body;
        EXPECT_NE(reply.status, 0) << guid;
    }
    // The real package is still served. It is asked for only now, so its
    // download went through pump passes after every hostile ask.
    const auto served = host_->PollUpdate(kProductRoute, 120s).back();
    EXPECT_TRUE(Healthy());
    // Most of the hostile ids contain "escape", so a file or folder made from one shows by its
    // name anywhere in the test's folder.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
        EXPECT_EQ(entry.path().filename().string().find("escape"), std::string::npos) << entry.path();
    }
    // An id that climbs out of the test's folder would land here, one level up. Only the top level
    // is listed, since the folders below belong to others.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
        EXPECT_EQ(entry.path().filename().string().find("escape"), std::string::npos) << entry.path();
    }
    ExpectNoHalfFile({served});
}

TEST_F(HostileInput, MalformedIndexKeepsTheOldCatalogue) {
    Start();
    if (HasFatalFailure()) {
        return;
    }
    // Naming the index makes the refresh route report this index's outcome.
    std::string encoded;
    for (char c : server_->BaseUrl() + "/index.json") {
        encoded += c == ':' ? std::string("%3A") : c == '/' ? std::string("%2F") : std::string(1, c);
    }
    const std::string refreshRoute = "/qsm_downloader/api/1/update_indexes?indexUrl[]=" + encoded;
    auto first = host_->PollUpdate(kProductRoute, 120s);
    ASSERT_EQ(first.back().status, 201) << Statuses(first);
    const std::string path = nlohmann::json::parse(first.back().body)["path"];

    const struct {
        const char* what;
        std::string text;
    } broken[] = {
        {"not JSON", "{ this is not an index"},
        {"higher version, product without id", R"({"version":"9.0.0.0","products":[{"name":"x","os":[]}]})"},
        {"higher version, no products", R"({"version":"9.0.0.0"})"},
        {"higher version, wrong types", R"({"version":"9.0.0.0","products":[{"id":1,"name":2,"os":3}]})"},
        {"empty file", ""},
    };
    for (const auto& b : broken) {
        UpdateServerTool::WriteFileAtomically((root_ / "index.json").string(), b.text);
        auto refresh = host_->Call("POST", refreshRoute);
        EXPECT_EQ(refresh.status, 500) << b.what << " " << refresh.body;
        EXPECT_EQ(refresh.body, R"({"result":"operation failed"})") << b.what;
        // The refresh has failed, yet the product must still be known and lead to the same file as
        // before, so neither the catalogue nor the cached package was dropped.
        auto again = host_->Call("GET", kProductRoute);
        ASSERT_EQ(again.status, 201) << b.what << " " << again.body;
        EXPECT_EQ(nlohmann::json::parse(again.body)["path"], path) << b.what;
        EXPECT_TRUE(Healthy());
    }
    // A sound index is taken again afterwards.
    WriteIndex("2.0.0.0");
    EXPECT_EQ(host_->Call("POST", refreshRoute).status, 200);
    ExpectNoHalfFile({host_->Call("GET", kProductRoute)});
}

TEST_F(HostileInput, KilledDuringADownloadRestartsWithIntactIndexAndNoHalfFile) {
    // 3 MiB at 300 KiB/s: about ten seconds of download.
    Start(3 * 1024 * 1024, 300 * 1024);
    if (HasFatalFailure()) {
        return;
    }
    std::vector<HttpReply> replies{host_->Call("GET", kProductRoute)};
    ASSERT_TRUE(WaitFor(
        [&] {
            replies.push_back(host_->Call("GET", kProductRoute));
            // Anything but 503 means that the download is over, well or badly, so waiting longer
            // is pointless; the assertion after the wait then stops the test.
            if (replies.back().status != 503) {
                return true;
            }
            // A file with content shows that bytes have reached the disk, so the kill hits a
            // download under way and not one about to begin.
            for (const auto& entry : std::filesystem::recursive_directory_iterator(host_->cacheFolder())) {
                if (entry.is_regular_file() && entry.file_size() > 0) {
                    return true;
                }
            }
            return false;
        },
        60s, 250ms))
        << "the download never started: " << Statuses(replies);
    ASSERT_EQ(replies.back().status, 503) << "finished before it could be interrupted";
    host_->KillUpdater();
    ExpectNoHalfFile(replies);

    // Checked before the restart, so that the updater has had no chance to repair the database
    // first.
    EXPECT_EQ(IntegrityCheck(host_->indexDb()), "ok");
    // Lifts the speed limit so that the download after the restart is quick. The same host is
    // started again, so it finds the cache and database that the kill left behind.
    server_->SetBytesPerSecond(0);
    ASSERT_TRUE(host_->StartUpdater()) << host_->Diagnostics();
    auto after = host_->PollUpdate(kProductRoute, 120s, 250ms);
    ExpectNoHalfFile(after);
    ASSERT_EQ(after.back().status, 201) << Statuses(after);
    // This time the updater is stopped in the ordinary way and must exit with 0; the database is
    // then checked once more with no process using it.
    EXPECT_EQ(host_->StopUpdater(), 0);
    EXPECT_EQ(IntegrityCheck(host_->indexDb()), "ok");
}

}  // namespace
}  // namespace Korvane::Updater::e2e
