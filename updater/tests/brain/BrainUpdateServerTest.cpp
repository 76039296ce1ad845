// The brain with the real parser, repository, ServerProxy and CurlAdapter
// against a loopback update server: indexes with entries that cannot be
// used, packages whose hash never matches, and many packages asked for at
// once. The pump runs only when a test calls a pass.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BrainFixture.h"
#include "IndexMaker.h"
#include "UpdateServer.h"
#include "modules/BrimelProxy/BrimelProxyInterface.h"
#include "modules/ServerProxy/ServerProxy.h"
#include "support/LogCapture.h"

namespace Korvane::Updater::Testing {
namespace {

using Json = nlohmann::json;
using ProductRequest = UpdaterBrain::ProductRequest;
using UpdateResult = UpdaterBrain::UpdateResult;

// Hands out one fixed bearer token; the update server does not check it.
class StubBrimelProxy : public Bax::Module, public Bax::BrimelProxyInterface {
public:
    static Bax::Module* Create() { return new StubBrimelProxy(); }
    std::string GetAuthorizationToken(bool) override { return "test-token"; }
    bool VerifyAuthorizationToken(const std::string&) override { return true; }
};

// One build of a product in the index's shape (mac, x64, en).
Json Build(const std::string& version, const std::string& hash, const std::string& url) {
    return {{"version", version}, {"hash", hash}, {"url", url}, {"lang", "en"}};
}

// One component version, with its patches.
Json ComponentVersion(const std::string& version, const std::string& hash, const std::string& url,
                      Json patches = Json::array()) {
    return {{"version", version}, {"hash", hash}, {"url", url}, {"product_version", ".*"}, {"patches", patches}};
}

// A product entry "id" with its builds and components (mac, x64).
Json ProductEntry(const std::string& id, Json builds, Json components = Json::array()) {
    return {
        {"id", id},
        {"name", id},
        {"os",
         {{{"os_type", "mac"}, {"arch", {{{"arch_type", "x64"}, {"versions", builds}, {"components", components}}}}}}}};
}

Json Index(const std::string& version, Json products) { return {{"version", version}, {"products", products}}; }

std::string ProductPackageId(const std::string& id, const std::string& version) {
    return Product(id, Platform("mac", "x64"), Version::Parse(version), id, "", "", "en").packageId;
}

class BrainUpdateServerTest : public BrainFixture {
protected:
    void SetUp() override {
        BrainFixture::SetUp();
        www_ = folder_ + "/www";
        std::filesystem::create_directories(www_ + "/packages");
        server_ = std::make_unique<UpdateServerTool::Server>(UpdateServerTool::Options{www_});
        server_->Start();
        Boot();
        // No settings reload runs here, which would set the cache limit.
        Access::SetCacheLimit(Brain(), std::uint64_t{1} << 30);
        Config().SetUpdateIndexes({IndexUrl()});
    }
    void TearDown() override {
        // Transfers under way end at full speed; the brain waits for them.
        server_->SetBytesPerSecond(0);
        BrainFixture::TearDown();
        server_.reset();
    }

    void RegisterTransport() override {
        using Bax::RegisterModule;
        RegisterModule<>("CurlAdapter", {typeid(CurlAdapterInterface)}).CreateFromFunc<&Bax::CreateCurlAdapter>();
        RegisterModule<>("BrimelProxy", {typeid(Bax::BrimelProxyInterface)}).CreateFromFunc<&StubBrimelProxy::Create>();
        RegisterModule<>("ServerProxy", {typeid(ServerProxy)}).CreateFromFunc<&Bax::CreateServerProxy>();
    }

    std::string IndexUrl(const std::string& name = "index.json") { return server_->BaseUrl() + "/" + name; }
    void Publish(const Json& index, const std::string& name = "index.json") {
        UpdateServerTool::WriteFileAtomically(www_ + "/" + name, index.dump());
    }
    // A package file served at /packages/<name>; returns its SHA-256.
    std::string ServePackage(const std::string& name, std::uint64_t size, std::uint32_t seed = 1) {
        return UpdateServerTool::WritePackageFile(www_ + "/packages/" + name, size, seed);
    }
    std::string PackageUrl(const std::string& name) { return server_->BaseUrl() + "/packages/" + name; }
    int Downloads(const std::string& name) { return server_->Count("GET", "/packages/" + name); }
    // The productIds of the platform rows in index.db, in order.
    std::vector<std::string> PlatformRows() {
        sqlite3* db = nullptr;
        std::vector<std::string> rows;
        EXPECT_EQ(sqlite3_open((folder_ + "/index.db").c_str(), &db), SQLITE_OK);
        const auto add = [](void* out, int, char** values, char**) {
            static_cast<std::vector<std::string>*>(out)->push_back(values[0] ? values[0] : "");
            return 0;
        };
        EXPECT_EQ(sqlite3_exec(db, "select productId from product_archs order by productId", add, &rows, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
        return rows;
    }

    HttpResult Ask(const std::string& id, UpdateResult* result = nullptr) {
        UpdateResult unused;
        return Brain()
            .UpdateProduct(ProductRequest(id, "1.0", "mac", "x64", "en", false), result ? result : &unused)
            .httpResult;
    }
    // Two passes: the check finds no cached file, then the download starts;
    // then the download is waited for.
    void CheckAndDownload() {
        Access::Pass(Brain());
        Access::Pass(Brain());
        ASSERT_TRUE(Access::WaitForJobs(Brain()));
    }

    std::string www_;
    std::unique_ptr<UpdateServerTool::Server> server_;
};

// An entry whose hash is no SHA-256 is refused when the index is read; one
// whose SHA-256 does not match the file is downloaded once, then not again
// until its back-off ends or a new index comes: meanwhile requests get the
// answer of a failed package.
TEST_F(BrainUpdateServerTest, APackageWhoseHashCannotMatchIsNotDownloadedAgainAndAgain) {
    const std::string hash = ServePackage("prod.bin", 200000);
    const std::string wrong(64, 'a');
    Publish(Index("1.0.0.0", {ProductEntry("prod", {Build("2.0", wrong, PackageUrl("prod.bin"))}),
                              ProductEntry("sha1", {Build("2.0", std::string(40, 'b'), PackageUrl("prod.bin"))})}));
    LogCapture log("UpdaterBrain");
    ASSERT_TRUE(Brain().UpdateIndexSync(IndexUrl(), true));
    EXPECT_EQ(Ask("sha1"), (HttpResult{404, ErrorCode::UnexpectedError}));
    EXPECT_EQ(log.FindAll("index entry product sha1 2.0 mac x64 refused", Severity::warning).size(), 1u);

    EXPECT_EQ(Ask("prod"), (HttpResult{503, ErrorCode::NoError}));
    CheckAndDownload();
    EXPECT_EQ(Downloads("prod.bin"), 1);
    EXPECT_EQ(Ask("prod"), (HttpResult{500, ErrorCode::HashMismatch}));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Ask("prod"), (HttpResult{500, ErrorCode::HashMismatch}));
        CheckAndDownload();
    }
    EXPECT_EQ(Downloads("prod.bin"), 1);
    EXPECT_FALSE(Access::StateOf(Brain(), ProductPackageId("prod", "2.0")).has_value());

    // A new index forgets the back-off: its right hash is fetched at once.
    Publish(Index("2.0.0.0", {ProductEntry("prod", {Build("2.0", hash, PackageUrl("prod.bin"))})}));
    ASSERT_TRUE(Brain().UpdateIndexSync(IndexUrl(), true));
    EXPECT_EQ(Ask("prod"), (HttpResult{503, ErrorCode::NoError}));
    CheckAndDownload();
    UpdateResult served;
    EXPECT_EQ(Ask("prod", &served), (HttpResult{201, ErrorCode::NoError}));
    EXPECT_EQ(UpdateServerTool::Sha256OfFile(served.path), hash);
    EXPECT_EQ(Downloads("prod.bin"), 2);
}

// When the back-off has ended the package is fetched again, and each
// further mismatch doubles the back-off. The back-off is a minute, far
// longer than a round on a loaded machine: the test sees it hold, then ends
// it as its time passing would.
TEST_F(BrainUpdateServerTest, AHashBackoffThatEndedLetsThePackageBeFetchedAgainAndDoubles) {
    ServePackage("prod.bin", 1000);
    Publish(Index("1.0.0.0", {ProductEntry("prod", {Build("2.0", std::string(64, 'a'), PackageUrl("prod.bin"))})}));
    ASSERT_TRUE(Brain().UpdateIndexSync(IndexUrl(), true));
    const std::string id = ProductPackageId("prod", "2.0");
    // 1, 2 and 4 minutes stay below the bound, the refresh interval.
    ASSERT_GE(Config().GetServerRetryInterval(), 4u);
    Access::SetHashBackoff(Brain(), std::chrono::minutes(1));
    EXPECT_EQ(Ask("prod"), (HttpResult{503, ErrorCode::NoError}));
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        CheckAndDownload();
        // The server records a request once the exchange has ended, which
        // may be just after the client has the whole body.
        Korvane::Test::WaitFor([&] { return Downloads("prod.bin") >= round; }, std::chrono::seconds(30));
        EXPECT_EQ(Downloads("prod.bin"), round);
        EXPECT_EQ(Access::HashBackoff(Brain(), id), std::chrono::minutes(1 << (round - 1)));
        // The failed package answers, and is dropped; then the back-off does.
        EXPECT_EQ(Ask("prod"), (HttpResult{500, ErrorCode::HashMismatch}));
        EXPECT_EQ(Ask("prod"), (HttpResult{500, ErrorCode::HashMismatch}));
        ASSERT_TRUE(Access::EndHashBackoff(Brain(), id));
        EXPECT_EQ(Ask("prod"), (HttpResult{503, ErrorCode::NoError}));
    }
}

// One entry listed twice, in one index or across two, costs only that
// entry: the first stays, the rest of the index loads and is served.
TEST_F(BrainUpdateServerTest, RepeatedEntriesAreSkippedAndTheRestOfTheIndexLoads) {
    const std::string hash = ServePackage("prod.bin", 1000);
    const Json patch = {{"base_version", "1.0"}, {"hash", hash}, {"url", PackageUrl("patch.bin")}};
    const Json agent = ComponentVersion("2.0", hash, PackageUrl("agent.bin"), {patch, patch});
    const Json components = {{{"id", "agent"}, {"name", "Agent"}, {"versions", {agent, agent}}}};
    Publish(Index("1.0.0.0", {ProductEntry("prod", {Build("2.0", hash, PackageUrl("prod.bin"))}, components)}));
    // The second index repeats the component and brings a product of its own.
    Publish(Index("1.0.0.0", {ProductEntry("prod", {Build("3.0", hash, PackageUrl("prod.bin"))}, components),
                              ProductEntry("other", {Build("2.0", hash, PackageUrl("prod.bin"))})}),
            "second.json");
    Config().SetUpdateIndexes({IndexUrl(), IndexUrl("second.json")});

    LogCapture log("UpdaterBrain");
    EXPECT_TRUE(Brain().UpdateIndexSync(IndexUrl(), true));
    EXPECT_TRUE(Brain().UpdateIndexSync(IndexUrl("second.json"), true));
    const Component component("agent", "prod", Platform("mac", "x64"), Version::Parse("2.0"), "Agent", "", ".*", "");
    EXPECT_EQ(Repository().QueryComponent(component.packageId).componentId, "agent");
    EXPECT_EQ(Repository().QueryPatches(component.packageId).size(), 1u);
    EXPECT_FALSE(Repository().QueryProduct(ProductPackageId("other", "2.0")).packageId.empty());
    // One warning per repeated row: the patch and the second component in
    // the first index, both components (with their patches) in the second.
    EXPECT_EQ(log.FindAll("again; the repeated entry is skipped", Severity::warning).size(), 4u)
        << ::testing::PrintToString(log.Texts(Severity::warning));

    EXPECT_EQ(Ask("prod"), (HttpResult{503, ErrorCode::NoError}));
    EXPECT_EQ(Ask("other"), (HttpResult{503, ErrorCode::NoError}));
}

// A row that two indexes list stays while either lists it: the first index
// loaded holds it (the second's entry is skipped as repeated); when that one
// drops it, the row comes back from the other. It goes when neither lists it.
TEST_F(BrainUpdateServerTest, ARowListedByTwoIndexesStaysWhileEitherListsIt) {
    const std::string hash = ServePackage("prod.bin", 1000);
    const Json patch = {{"base_version", "1.0"}, {"hash", hash}, {"url", PackageUrl("patch.bin")}};
    const auto agent = [&](Json patches) {
        return Json{{"id", "agent"},
                    {"name", "Agent"},
                    {"versions", {ComponentVersion("2.0", hash, PackageUrl("agent.bin"), std::move(patches))}}};
    };
    const auto shared = [&](Json components) {
        return ProductEntry("prod", {Build("2.0", hash, PackageUrl("prod.bin"))}, std::move(components));
    };
    const Json own = ProductEntry("own", {Build("2.0", hash, PackageUrl("prod.bin"))});
    Publish(Index("1.0.0.0", {shared({agent({patch})}), own}));
    Publish(Index("1.0.0.0", {shared({agent({patch})})}), "second.json");
    Config().SetUpdateIndexes({IndexUrl(), IndexUrl("second.json")});
    ASSERT_TRUE(Brain().UpdateIndexSync(IndexUrl(), true));
    ASSERT_TRUE(Brain().UpdateIndexSync(IndexUrl("second.json"), true));

    const std::string productId = ProductPackageId("prod", "2.0");
    const Component component("agent", "prod", Platform("mac", "x64"), Version::Parse("2.0"), "Agent", "", ".*", "");
    const auto rows = [&] {
        return std::vector<bool>{!Repository().QueryProduct(productId).packageId.empty(),
                                 !Repository().QueryComponent(component.packageId).packageId.empty(),
                                 Repository().QueryPatches(component.packageId).size() == 1};
    };
    const std::vector<bool> all{true, true, true};
    ASSERT_EQ(rows(), all);

    struct Step {
        const char* name;
        const char* file;
        Json index;
        std::vector<bool> rows;  // product, component, patch
    };
    const Step steps[] = {
        {"the first index drops the patch", "index.json", Index("2.0.0.0", {shared({agent(Json::array())}), own}), all},
        {"the first index drops the product and its component", "index.json", Index("3.0.0.0", {own}), all},
        {"the second index drops them too", "second.json", Index("2.0.0.0", {own}), {false, false, false}},
    };
    LogCapture log("UpdaterBrain");
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        Publish(step.index, step.file);
        ASSERT_TRUE(Brain().UpdateIndexSync(IndexUrl(step.file), true));
        EXPECT_EQ(rows(), step.rows);
    }
    EXPECT_EQ(log.FindAll("is no longer listed by " + IndexUrl() + " and is kept from " + IndexUrl("second.json"),
                          Severity::info)
                  .size(),
              3u)
        << ::testing::PrintToString(log.Texts(Severity::info));
}

// A product that two indexes list is served after the index whose row was
// kept stops listing it.
TEST_F(BrainUpdateServerTest, AProductTheOtherIndexStillListsIsServedAfterTheFirstDropsIt) {
    const std::string hash = ServePackage("prod.bin", 1000);
    const Json shared = ProductEntry("prod", {Build("2.0", hash, PackageUrl("prod.bin"))});
    const Json own = ProductEntry("own", {Build("2.0", hash, PackageUrl("prod.bin"))});
    Publish(Index("1.0.0.0", {shared, own}));
    Publish(Index("1.0.0.0", {shared}), "second.json");
    Config().SetUpdateIndexes({IndexUrl(), IndexUrl("second.json")});
    ASSERT_TRUE(Brain().UpdateIndexSync(IndexUrl(), true));
    ASSERT_TRUE(Brain().UpdateIndexSync(IndexUrl("second.json"), true));
    Publish(Index("2.0.0.0", {own}));
    ASSERT_TRUE(Brain().UpdateIndexSync(IndexUrl(), true));

    EXPECT_EQ(Ask("prod"), (HttpResult{503, ErrorCode::NoError}));
    CheckAndDownload();
    UpdateResult served;
    EXPECT_EQ(Ask("prod", &served), (HttpResult{201, ErrorCode::NoError}));
    EXPECT_EQ(UpdateServerTool::Sha256OfFile(served.path), hash);
}

// Index versions that retire products and add others, rebuilt again and
// again: the platform table holds the rows of the listed products only.
TEST_F(BrainUpdateServerTest, PlatformRowsOfRetiredProductsGo) {
    const std::string hash = ServePackage("prod.bin", 1000);
    const auto entry = [&](int n) {
        return ProductEntry("p" + std::to_string(n), {Build("2.0", hash, PackageUrl("prod.bin"))});
    };
    // The second index lists one product for good, and one the first index
    // retires (its row stays, named by the second index's product row).
    Publish(Index("1.0.0.0", {entry(100), entry(0)}), "second.json");
    Config().SetUpdateIndexes({IndexUrl(), IndexUrl("second.json")});
    ASSERT_TRUE(Brain().UpdateIndexSync(IndexUrl("second.json"), true));
    for (int version = 1; version <= 6; ++version) {
        SCOPED_TRACE(version);
        // Version n lists p(n-1), pn and p(n+1): each retires one and adds one.
        Publish(Index(std::to_string(version) + ".0.0.0", {entry(version - 1), entry(version), entry(version + 1)}));
        ASSERT_TRUE(Brain().UpdateIndexSync(IndexUrl(), true));
        std::vector<std::string> listed{"p" + std::to_string(version - 1), "p" + std::to_string(version),
                                        "p" + std::to_string(version + 1), "p100"};
        if (version > 1) listed.push_back("p0");
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(PlatformRows(), listed);
    }
}

// When every refresh failed, clients learn whether the servers did not
// answer or answered with an index that cannot be loaded.
TEST_F(BrainUpdateServerTest, AnIndexThatCannotBeLoadedIsReportedAsABadIndex) {
    struct Case {
        const char* name;
        const char* text;  // null: the server has no index (404)
        HttpResult answer;
    };
    const Case cases[] = {
        {"not JSON", "{\"version\":\"1.0\",\"products\":[", {500, ErrorCode::BadUpdateIndex}},
        {"products missing", "{\"version\":\"1.0\"}", {500, ErrorCode::BadUpdateIndex}},
        {"no index on the server", nullptr, {500, ErrorCode::UpdateServersUnavailable}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(www_ + "/index.json");
        if (c.text != nullptr) UpdateServerTool::WriteFileAtomically(www_ + "/index.json", c.text);
        EXPECT_FALSE(Brain().UpdateIndexSync(IndexUrl(), true));
        EXPECT_EQ(Ask("prod"), c.answer);
    }
}

// However many packages are asked for, at most 8 downloads run at once; the
// others wait their turn and their requests are answered 503.
TEST_F(BrainUpdateServerTest, AtMostEightDownloadsRunAtOnce) {
    constexpr int kPackages = 20;
    Json products = Json::array();
    for (int i = 0; i < kPackages; ++i) {
        const std::string name = "p" + std::to_string(i) + ".bin";
        products.push_back(
            ProductEntry("p" + std::to_string(i), {Build("2.0", ServePackage(name, 20000, i + 1), PackageUrl(name))}));
    }
    Publish(Index("1.0.0.0", products));
    ASSERT_TRUE(Brain().UpdateIndexSync(IndexUrl(), true));
    // Slow enough that no download ends while the test looks.
    server_->SetBytesPerSecond(100);
    for (int i = 0; i < kPackages; ++i) {
        ASSERT_EQ(Ask("p" + std::to_string(i)), (HttpResult{503, ErrorCode::NoError}));
    }
    auto count = [&](State state) {
        int n = 0;
        for (const auto& [id, s] : Access::States(Brain())) n += s == state ? 1 : 0;
        return n;
    };
    for (int pass = 0; pass < 4; ++pass) Access::Pass(Brain());
    EXPECT_EQ(count(State::Downloading), 8);
    EXPECT_EQ(count(State::NeedDownload), kPackages - 8);
    EXPECT_EQ(Access::DownloadsRunning(Brain()), 8);
    for (int i = 0; i < kPackages; ++i) {
        EXPECT_EQ(Ask("p" + std::to_string(i)).status, 503u) << i;
    }

    // At full speed every package arrives, never more than 8 at a time.
    server_->SetBytesPerSecond(0);
    ASSERT_TRUE(Korvane::Test::WaitFor(
        [&] {
            Access::Pass(Brain());
            EXPECT_LE(Access::DownloadsRunning(Brain()), 8);
            return count(State::Downloading) + count(State::NeedDownload) == 0;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(20)));
    ASSERT_TRUE(Access::WaitForJobs(Brain()));
    for (int i = 0; i < kPackages; ++i) {
        EXPECT_EQ(Ask("p" + std::to_string(i)).status, 201u) << i;
        EXPECT_EQ(Downloads("p" + std::to_string(i) + ".bin"), 1) << i;
    }
}

}  // namespace
}  // namespace Korvane::Updater::Testing
