// The object loader over a real index.db written through the real package
// repository.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "framework/ModuleManager.h"
#include "framework/ModuleRegistry.h"
#include "framework/RegisterModule.h"
#include "model/TextRules.h"
#include "modules/StorageRepository/StorageRepository.h"
#include "modules/UpdaterBrain/impl/ObjectLoader.h"
#include "support/FakeConfigurator.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace Korvane::Updater {
namespace {

using Testing::FakeConfigurator;
using Testing::LogCapture;
using ProductRequest = UpdaterBrain::ProductRequest;
using ComponentRequest = UpdaterBrain::ComponentRequest;

// Builds one small catalogue of products, components, patches and a cached package, then asks the
// loader for rows and compares what comes back. The fixture starts the repository module on a
// temporary folder, inserts the rows once and keeps the repository for all tests, and each lookup
// goes through a fresh loader on top of it. Expected ids are not spelled out in most places but
// computed by the model constructors, so stored and expected rows share one id rule. Several rows
// are deliberately unusable, and the tests check that the loader logs them and moves on to the
// next candidate.
const Platform kMac("Darwin", "AMD64");  // mac / x64

// A pattern that accepts every version, padded past the length limit.
std::string OverLongAcceptAll() { return "(" + std::string(ObjectLoader::kMaxPatternLength, 'x') + "|.*)"; }

// Sixteen alternatives under a star before a letter no version holds: a
// backtracking matcher tries 16^n ways for a text of n characters.
std::string ExponentialPattern() {
    // The loop adds fifteen dots, each with a bar, and the return adds the sixteenth, giving
    // "(.|.|...|.)*x". The pattern compiles and is short, so neither the syntax check nor the
    // length limit is what stops it.
    std::string pattern = "(";
    for (int i = 0; i < 15; ++i) pattern += ".|";
    return pattern + ".)*x";
}

// One catalogue for the whole suite: the loader only reads.
class ObjectLoaderTest : public ::testing::Test {
protected:
    // The order matters: the folder exists before the configurator is pointed at it, and both
    // modules are registered before the manager initializes them. StorageRepository names
    // Configurator as its dependency in the third argument.
    static void SetUpTestSuite() {
        folder_ = new Korvane::Test::TempFolder("objectloader-test-");
        Bax::RegisterModule<>("Configurator", {typeid(Configurator)}).CreateFromFunc<&FakeConfigurator::Create>();
        FakeConfigurator::Instance()->SetFolder(folder_->Path());
        Bax::RegisterModule<>("StorageRepository", {typeid(StorageRepository)}, {typeid(Configurator)})
            .CreateFromFunc<&Bax::CreateStorageRepository>();
        manager_ = new Bax::ModuleManager();
        manager_->InitializeAllModules();
        repositoryModule_ = new Bax::ModulePtr(manager_->GetModule<StorageRepository>());
        // A borrowed pointer into the module that repositoryModule_ holds, so it is valid only as
        // long as that holder is.
        repository_ = dynamic_cast<StorageRepository*>(repositoryModule_->get());
        // A failed ASSERT returns from this function, so the null pointer is not dereferenced in
        // the call below.
        ASSERT_NE(repository_, nullptr);
        FillCatalogue(*repository_);
    }

    // Undoes the setup in reverse: first the module reference, then the manager with its modules,
    // and last the folder the repository was working in. The null check is needed for the Destroy
    // call only, since deleting a null pointer does nothing.
    static void TearDownTestSuite() {
        delete repositoryModule_;
        repositoryModule_ = nullptr;
        repository_ = nullptr;
        if (manager_ != nullptr) manager_->Destroy();
        delete manager_;
        manager_ = nullptr;
        delete folder_;
        folder_ = nullptr;
    }

    static void FillCatalogue(StorageRepository& repository) {
        // The returned number ties the product, component and patch rows below to this index, so
        // it has to be inserted first.
        const std::uint16_t index = repository.InsertIndex("http://127.0.0.1/index.json");
        const std::vector<Product> products = {
            {"AB12", kMac, {1, 0, 0, 10}, "Product", "AA", "http://127.0.0.1/p1", "en"},
            {"AB12", kMac, {2, 0, 0, 1}, "Product", "BB", "http://127.0.0.1/p2", "en"},
            {"AB12", kMac, {3, 0, 0, 0}, "Product", "CC", "http://127.0.0.1/p3", "de"},
            {"CD34", kMac, {1, 0, 0, 0}, "Other", "DD", "http://127.0.0.1/o1", ""},
            // Shares its packageId with the patch "ppatch1-0-0-0" below.
            {"ppatch", Platform("", ""), {1, 0, 0, 0}, "Twin", "EE", "http://127.0.0.1/twin-product", ""},
        };
        for (const auto& product : products) repository.InsertProduct(&product, index);

        const std::vector<Component> components = {
            {"Agent", "AB12", kMac, {3, 0, 0, 0}, "Agent", "C1", "2\\..*", "http://127.0.0.1/a3"},
            {"Agent", "AB12", kMac, {2, 5, 0, 0}, "Agent", "C2", "1\\..*", "http://127.0.0.1/a25"},
            {"Agent", "AB12", kMac, {2, 0, 0, 0}, "Agent", "C3", "1\\.2", "http://127.0.0.1/a2"},
            {"Exact", "AB12", kMac, {1, 0, 0, 0}, "Exact", "C4", "1\\.2", "http://127.0.0.1/e1"},
            {"Viewer", "AB12", kMac, {1, 0, 0, 0}, "Viewer", "C5", "v1\\..*", "http://127.0.0.1/v1"},
            {"Tool", "AB12", kMac, {4, 0, 0, 0}, "Tool", "C6", "(", "http://127.0.0.1/t4"},
            {"Tool", "AB12", kMac, {3, 5, 0, 0}, "Tool", "C7", OverLongAcceptAll(), "http://127.0.0.1/t35"},
            {"Tool", "AB12", kMac, {3, 0, 0, 0}, "Tool", "C8", ".*", "http://127.0.0.1/t3"},
            {"Greedy", "AB12", kMac, {2, 0, 0, 0}, "Greedy", "C9", ExponentialPattern(), "http://127.0.0.1/g2"},
            {"Greedy", "AB12", kMac, {1, 0, 0, 0}, "Greedy", "CA", ".*", "http://127.0.0.1/g1"},
        };
        for (const auto& component : components) repository.InsertComponent(&component, index);

        const std::string agent3 = components[0].packageId;
        // Besides P1 and P3, agent3 gets two unusable patterns. P4 would accept any version if it
        // were used, so a lookup that expects no patch also proves that it was skipped. P5 gets
        // the id "ppatch1-0-0-0": the component id "p", the word "patch", and the version with
        // dashes for dots.
        const std::vector<Patch> patches = {
            {agent3, "10\\.2\\.0\\.0", "P1", "http://127.0.0.1/patch-10-2"},
            {agent3, "(", "P2", "http://127.0.0.1/patch-broken"},
            {agent3, "2\\.5\\..*", "P3", "http://127.0.0.1/patch-2-5"},
            {agent3, OverLongAcceptAll(), "P4", "http://127.0.0.1/patch-long"},
            {"p", "1.0.0.0", "P5", "http://127.0.0.1/twin-patch"},
            {"onlypatch", "1", "P6", "http://127.0.0.1/only-patch"},
            {"greedypatch", ExponentialPattern(), "P7", "http://127.0.0.1/greedy-slow"},
            {"greedypatch", "1\\.0\\..*", "P8", "http://127.0.0.1/greedy-patch"},
        };
        for (const auto& patch : patches) repository.InsertPatch(&patch, index);

        // Only the database row is made; no zip file is written, and the size 1234 is just a value
        // to read back.
        const Package cached(agent3, *folder_ / (agent3 + ".zip"), "", "", 0, 1234);
        repository.InsertPackage(&cached);
    }

    // The constructor derives the id, so title, hash and url can stay blank: they have no part in
    // it. The case of the guid has none either, as "ab12" here gives the id of the row entered as
    // "AB12".
    static std::string ProductId(const std::string& guid, const Version& version, const std::string& lang) {
        return Product(guid, kMac, version, "", "", "", lang).packageId;
    }
    // Works like ProductId, with the product guid and platform fixed to those of the component
    // rows. Pattern, hash and url are left blank because the id does not depend on them.
    static std::string ComponentId(const std::string& id, const Version& version) {
        return Component(id, "AB12", kMac, version, "", "", "", "").packageId;
    }

    // A new loader for each call, so no result can lean on state left by an earlier lookup. It
    // borrows the repository, which the fixture keeps alive.
    ObjectLoader Loader() const { return ObjectLoader(repository_); }

    // Static because the suite's setup runs before any test object exists, and pointers so that
    // the teardown can choose the order of destruction.
    static inline Korvane::Test::TempFolder* folder_ = nullptr;
    static inline Bax::ModuleManager* manager_ = nullptr;
    static inline Bax::ModulePtr* repositoryModule_ = nullptr;
    static inline StorageRepository* repository_ = nullptr;
};

TEST_F(ObjectLoaderTest, FindProductTakesTheNewestBuildOrExactlyTheRequestedOne) {
    struct Case {
        ProductRequest request;
        std::string expected;  // packageId; empty: not found
    };
    const std::string newestEn = ProductId("ab12", {2, 0, 0, 1}, "en");
    const std::vector<Case> cases = {
        {{"ab12", "1.0.0.10", "mac", "x64", "en", false}, newestEn},
        {{"AB12", "9.9", "Darwin", "amd64", "EN", false}, newestEn},  // client newer than the catalogue
        {{"ab12", "", "mac", "x64", "en", false}, newestEn},
        {{"ab12", "garbage", "mac", "x64", "de", false}, ProductId("ab12", {3, 0, 0, 0}, "de")},
        {{"ab12", "1.0.0.10", "mac", "x64", "en", true}, ProductId("ab12", {1, 0, 0, 10}, "en")},
        {{"ab12", "1.0.0.10.7", "mac", "x64", "en", true}, ProductId("ab12", {1, 0, 0, 10}, "en")},
        {{"ab12", "1.5", "mac", "x64", "en", true}, ""},  // not catalogued, other versions are
        {{"ab12", "3", "mac", "x64", "en", true}, ""},    // catalogued, but only in "de"
        {{"ab12", "1.0", "mac", "x64", "fr", false}, ""},
        {{"ab12", "1.0", "mac", "x64", "", false}, ""},
        {{"ab12", "1.0", "win", "x64", "en", false}, ""},
        {{"CD34", "0", "macOS", "x86-64", "", false}, ProductId("cd34", {1, 0, 0, 0}, "")},
        {{"cd34", "0", "mac", "x64", "en", false}, ""},
        {{"unknown", "1", "mac", "x64", "en", false}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.guid + " " + c.request.version + " " + c.request.lang +
                     (c.request.version_on_match ? " exact" : ""));
        const Product found = Loader().FindProduct(c.request);
        EXPECT_EQ(found.packageId, c.expected);
        // A miss must be a wholly default product, not a half-filled one, so url and version are
        // checked as well as the id.
        if (c.expected.empty()) {
            EXPECT_TRUE(found.url.empty());
            EXPECT_EQ(found.version, Version{});
        }
    }
    const Product newest = Loader().FindProduct({"ab12", "1", "mac", "x64", "en", false});
    EXPECT_EQ(newest.url, "http://127.0.0.1/p2");
    EXPECT_EQ(newest.hash, "bb");
}

TEST_F(ObjectLoaderTest, FindComponentTakesTheNewestVersionWhosePatternAcceptsTheProductVersion) {
    struct Case {
        std::string productVersion;
        std::string componentId;
        std::string componentVersion;
        bool exact;
        std::string expected;  // packageId; empty: not found
    };
    const std::vector<Case> cases = {
        {"1.7", "agent", "", false, ComponentId("agent", {2, 5, 0, 0})},
        {"2.1.0.0", "agent", "", false, ComponentId("agent", {3, 0, 0, 0})},
        {"2.1.0.0", "AGENT", "", false, ComponentId("agent", {3, 0, 0, 0})},  // id lower-cased
        {"1.2", "agent", "", false, ComponentId("agent", {2, 5, 0, 0})},      // newest applicable
        {"3.0", "agent", "", false, ""},
        {"1.2", "exact", "", false, ComponentId("exact", {1, 0, 0, 0})},
        {"1.2.3", "exact", "", false, ""},  // whole-text match
        {"11.2", "exact", "", false, ""},
        {"1.2.0.0", "exact", "", false, ""},                                 // the raw text, not the parsed version
        {"V1.3", "viewer", "", false, ComponentId("viewer", {1, 0, 0, 0})},  // letter case ignored
        {"anything", "tool", "", false, ComponentId("tool", {3, 0, 0, 0})},  // bad patterns skipped
        {"garbage", "Agent", "2.0.0.0", true, ComponentId("agent", {2, 0, 0, 0})},  // no pattern on this road
        {"1.7", "agent", "2.6", true, ""},
        {"1.7", "missing", "", false, ""},
        {std::string(ObjectLoader::kMaxVersionTextLength + 1, '2'), "tool", "", false, ""},
    };
    for (const auto& c : cases) {
        // The cut to twenty characters keeps the over-long version text out of the failure
        // message.
        SCOPED_TRACE(c.productVersion.substr(0, 20) + " " + c.componentId + " " + c.componentVersion);
        // The product part asks for an exact version, yet 1.7 is not a catalogued AB12 product and
        // its components are still found. The lookup needs the guid and platform, not an existing
        // product row.
        const ComponentRequest request({"AB12", c.productVersion, "Darwin", "AMD64", "en", true}, c.componentId,
                                       c.componentVersion, c.exact);
        const Component found = Loader().FindComponent(request);
        EXPECT_EQ(found.packageId, c.expected);
        if (c.expected.empty()) {
            EXPECT_TRUE(found.componentId.empty());
        }
    }
    const ComponentRequest otherPlatform({"AB12", "1.7", "win", "x64", "en", false}, "agent", "", false);
    EXPECT_TRUE(Loader().FindComponent(otherPlatform).componentId.empty());

    // The language is empty here and "en" in the table above, with the same component found:
    // language does not narrow components.
    const Component agent = Loader().FindComponent({{"AB12", "1.7", "mac", "x64", "", false}, "agent", "", false});
    EXPECT_EQ(agent.url, "http://127.0.0.1/a25");
    EXPECT_EQ(agent.hash, "c2");
    EXPECT_EQ(agent.productVersions, "1\\..*");
}

TEST_F(ObjectLoaderTest, FindComponentLogsEachCandidateInOrder) {
    LogCapture log("ObjectLoader");
    // The component version "1.0" is not in the catalogue, but without the exact flag it is only
    // logged and does not filter.
    Loader().FindComponent({{"AB12", "1.7", "mac", "x64", "en", false}, "Agent", "1.0", false});

    const int request = log.Find(Severity::debug,
                                 "Request - product_guid 'AB12' current_version '1.7' os 'mac' arch 'x64' "
                                 "component name 'Agent' component_version '1.0'");
    const int rejected = log.Find(Severity::debug, "Component agent is not applicable to product version 1.7");
    const int accepted = log.Find(Severity::debug, "Component agent is applicable to product version 1.7");
    ASSERT_GE(request, 0);
    EXPECT_GT(rejected, request);
    EXPECT_GT(accepted, rejected);
    EXPECT_EQ(log.Records().size(), 3u);
}

TEST_F(ObjectLoaderTest, BrokenAndOverLongPatternsAreLoggedAndTheOlderRowWins) {
    LogCapture log("ObjectLoader");
    const Component tool = Loader().FindComponent({{"AB12", "5.0", "mac", "x64", "", false}, "tool", "", false});
    EXPECT_EQ(tool.packageId, ComponentId("tool", {3, 0, 0, 0}));
    EXPECT_GE(log.Find(Severity::error, "Invalid productVersions regex in component tool: "), 0);
    // The check above is satisfied by either unusable Tool row; this one needs the row with the
    // over-long pattern.
    EXPECT_GE(log.Find(Severity::error, "Invalid productVersions regex in component tool: pattern longer than"), 0);
    EXPECT_GE(log.Find(Severity::debug, "Component tool is applicable to product version 5.0"), 0);

    // One character past the limit. The text itself is refused, so even the ".*" row does not
    // apply, and the error speaks of the product version instead of a pattern.
    const std::string overLong(ObjectLoader::kMaxVersionTextLength + 1, '1');
    EXPECT_TRUE(
        Loader().FindComponent({{"AB12", overLong, "mac", "x64", "", false}, "tool", "", false}).componentId.empty());
    EXPECT_GE(log.Find(Severity::error, "Invalid product version of component tool"), 0);
}

// Once a pattern like this took 77 s per request, under the request lock.
TEST_F(ObjectLoaderTest, PatternsThatExplodeAreInvalidRowsAndEndQuickly) {
    LogCapture log("ObjectLoader");
    const auto started = std::chrono::steady_clock::now();
    const Component component =
        Loader().FindComponent({{"AB12", "1.0.0.0", "mac", "x64", "", false}, "greedy", "", false});
    EXPECT_EQ(component.url, "http://127.0.0.1/g1");
    EXPECT_GE(log.Find(Severity::error, "Invalid productVersions regex in component greedy: "), 0);
    EXPECT_EQ(Loader().FindPatch({1, 0, 0, 0}, "greedypatch").url, "http://127.0.0.1/greedy-patch");
    EXPECT_GE(log.Find(Severity::error, "Invalid baseVersion regex in patch "), 0);
    // Covers both the component and the patch lookup. The time is compared only after they return,
    // so a slow match fails the test but is not cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// ECMAScript's rules where engines differ: "." stops at a line break, "^"
// and "$" hold only at the ends of the text, letter case is ignored.
TEST_F(ObjectLoaderTest, PatternsFollowEcmaScriptLineRules) {
    // Returns the url of the component found, which is empty when no row applies.
    auto find = [&](const std::string& version, const std::string& id) {
        return Loader().FindComponent({{"AB12", version, "mac", "x64", "", false}, id, "", false}).url;
    };
    EXPECT_EQ(find("1.2", "agent"), "http://127.0.0.1/a25");
    EXPECT_EQ(find("1.\n2", "agent"), "");  // "1\\..*": "." does not match the line break
    // An engine that lets "$" hold before a final line break would accept this text.
    EXPECT_EQ(find("1.2\n", "exact"), "");  // whole text only
    EXPECT_EQ(find("V1.3", "viewer"), "http://127.0.0.1/v1");
    // Here the second line alone would fit the pattern, so a search by line would wrongly find the
    // row.
    EXPECT_EQ(find("x\n1.2", "exact"), "");
}

TEST_F(ObjectLoaderTest, FindPatchMatchesTheFourPartTextOfTheInstalledVersion) {
    const std::string agent3 = ComponentId("agent", {3, 0, 0, 0});
    struct Case {
        Version installed;
        std::string expectedUrl;  // empty: no patch
    };
    const std::vector<Case> cases = {
        {Version::Parse("10.2"), "http://127.0.0.1/patch-10-2"},  // matched as 10.2.0.0
        {{2, 5, 1, 0}, "http://127.0.0.1/patch-2-5"},
        {{10, 2, 0, 1}, ""},
        {{1, 0, 0, 0}, ""},  // the over-long accept-all pattern is skipped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.installed.ToString());
        const Patch found = Loader().FindPatch(c.installed, agent3);
        EXPECT_EQ(found.url, c.expectedUrl);
        EXPECT_EQ(found.packageId.empty(), c.expectedUrl.empty());
        if (!c.expectedUrl.empty()) {
            EXPECT_EQ(found.componentPackageId, agent3);
        }
    }
    EXPECT_TRUE(Loader().FindPatch({10, 2, 0, 0}, "nosuchcomponent").packageId.empty());
}

TEST_F(ObjectLoaderTest, FindPatchLogsBadPatternsAndGoesOn) {
    const std::string agent3 = ComponentId("agent", {3, 0, 0, 0});
    LogCapture log("ObjectLoader");
    EXPECT_TRUE(Loader().FindPatch({1, 0, 0, 0}, agent3).packageId.empty());

    EXPECT_GE(log.Find(Severity::debug, "Request - base_version '1.0.0.0' guid '" + agent3 + "'"), 0);
    // The patch id is derived from the component id and the pattern text, so a patch with blank
    // hash and url gives the id that the log names.
    EXPECT_GE(
        log.Find(Severity::error, "Invalid baseVersion regex in patch " + Patch(agent3, "(", "", "").packageId + ": "),
        0);
    EXPECT_GE(
        log.Find(Severity::error, "Invalid baseVersion regex in patch " +
                                      Patch(agent3, OverLongAcceptAll(), "", "").packageId + ": pattern longer than"),
        0);
    EXPECT_GE(log.Find(Severity::debug, "Component " + agent3 + " is not applicable for patch "), 0);
}

TEST_F(ObjectLoaderTest, FindUrlHashLooksUpProductsThenComponentsThenPatches) {
    struct Case {
        std::string packageId;
        bool found;
        std::string url;
        std::string hash;
    };
    // The first id belongs to both a product and a patch, and the product's url and hash must win.
    // The last id is in no table: the call returns false and leaves both output strings as they
    // were.
    const std::vector<Case> cases = {
        {"ppatch1-0-0-0", true, "http://127.0.0.1/twin-product", "ee"},  // product before patch
        {ProductId("ab12", {1, 0, 0, 10}, "en"), true, "http://127.0.0.1/p1", "aa"},
        {ComponentId("viewer", {1, 0, 0, 0}), true, "http://127.0.0.1/v1", "c5"},
        {"onlypatchpatch1", true, "http://127.0.0.1/only-patch", "p6"},
        {"nowhere", false, "keep-url", "keep-hash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packageId);
        // Set anew for each case, so a value left from the case before cannot pass for a result.
        std::string url = "keep-url";
        std::string hash = "keep-hash";
        EXPECT_EQ(Loader().FindUrlHash(c.packageId, url, hash), c.found);
        EXPECT_EQ(url, c.url);
        EXPECT_EQ(hash, c.hash);
    }
}

TEST_F(ObjectLoaderTest, FindPackageReturnsTheCachedRowOrTheEmptyPackage) {
    const std::string agent3 = ComponentId("agent", {3, 0, 0, 0});
    const Component component = Loader().FindComponent({{"AB12", "2.0", "mac", "x64", "", false}, "agent", "", false});
    ASSERT_EQ(component.packageId, agent3);

    LogCapture log("ObjectLoader");
    const Package byComponent = Loader().FindPackage(component);
    EXPECT_EQ(byComponent.packageId, agent3);
    EXPECT_EQ(byComponent.filename, (std::filesystem::path(folder_->Path()) / (agent3 + ".zip")).string());
    EXPECT_EQ(byComponent.size, 1234u);
    EXPECT_GE(log.Find(Severity::debug, "Request package for '" + agent3), 0);

    // The overload that takes a package id must reach the same row as the one that takes a
    // component.
    EXPECT_EQ(Loader().FindPackage(agent3).packageId, agent3);
    const Package missing = Loader().FindPackage(std::string("missing"));
    EXPECT_TRUE(missing.packageId.empty());
    EXPECT_TRUE(missing.filename.empty());
    EXPECT_EQ(missing.size, 0u);
}

}  // namespace
}  // namespace Korvane::Updater
