// The request operations: answers as tables over a real catalogue.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "BrainFixture.h"
#include "support/LogCapture.h"
#include "support/LoopbackHttpServer.h"
#include "support/WaitFor.h"

namespace Korvane::Updater::Testing {
namespace {

using ProductRequest = UpdaterBrain::ProductRequest;
using ComponentRequest = UpdaterBrain::ComponentRequest;
using UpdateResult = UpdaterBrain::UpdateResult;
using Korvane::Test::WaitFor;

// Adds nothing to BrainFixture and only gives these tests a suite name of their own. GoogleTest
// builds a new fixture object for each test, so a test has to boot and fill its brain itself.
class BrainRequestsTest : public BrainFixture {};

TEST_F(BrainRequestsTest, StalenessTestAnswersByTheIndexTable) {
    Boot();
    struct Entry {
        // The state, the version and the unlisted flag of one index, handed to Access::SetIndex as
        // they stand.
        State state;
        std::string version;
        bool unlisted;
    };
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        bool stale;
        // Compared only when `stale` is true; the empty value in the last two rows is a filler.
        HttpResult answer;
    };
    const std::vector<Case> cases = {
        {"no entry", {}, true, {403, ErrorCode::NoIndexUrls}},
        {"never refreshed", {{State::NotStarted, "", false}}, true, {404, ErrorCode::IndexesPending}},
        {"failed and pending",
         {{State::Failure, "", false}, {State::NotStarted, "", false}},
         true,
         {404, ErrorCode::IndexesPending}},
        {"all failed",
         {{State::Failure, "", false}, {State::Failure, "", false}},
         true,
         {500, ErrorCode::UpdateServersUnavailable}},
        {"only unlisted left",
         {{State::Downloaded, "1.0.0.0", true}},
         true,
         {500, ErrorCode::UpdateServersUnavailable}},
        {"one version among failures", {{State::Failure, "", false}, {State::Failure, "2.0.0.0", false}}, false, {}},
        {"downloaded without version", {{State::Failure, "", false}, {State::Downloaded, "", false}}, false, {}},
    };
    for (const auto& c : cases) {
        // Every case shares one brain, so the entries of the case before have to go first; a
        // leftover usable index would make a stale case look fresh.
        Access::ClearIndexes(Brain());
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            // The loop counter gives every entry a URL of its own, so "all failed" really sets up
            // two indexes, i0 and i1.
            Access::SetIndex(Brain(), "http://127.0.0.1/i" + std::to_string(i), c.entries[i].state,
                             c.entries[i].version, c.entries[i].unlisted);
        }
        HttpResult answer;
        EXPECT_EQ(Access::IsStale(Brain(), answer), c.stale) << c.name;
        if (c.stale) {
            EXPECT_EQ(answer, c.answer) << c.name;
        }
    }
}

TEST_F(BrainRequestsTest, RefreshTaskThatThrowsCountsAsFailedAndDoesNotReachTheCaller) {
    Boot();
    std::promise<bool> outcome;
    // The exception is stored before the future is handed over, so the task is already finished
    // when IsStale looks at it and the test needs no waiting.
    outcome.set_exception(std::make_exception_ptr(std::runtime_error("cannot open transaction")));
    Access::SetIndexTask(Brain(), kIndexUrl, outcome.get_future());
    // The capture has to exist before IsStale runs, because that call is the one that collects the
    // task and logs its error text.
    LogCapture log("UpdaterBrain");
    HttpResult answer;
    EXPECT_TRUE(Access::IsStale(Brain(), answer));
    EXPECT_EQ(answer, (HttpResult{500, ErrorCode::UpdateServersUnavailable}));
    EXPECT_GE(log.Find(Severity::error, "cannot open transaction"), 0);
    // The future was used up by the first call, so this second answer can only come from the state
    // that call recorded.
    EXPECT_TRUE(Access::IsStale(Brain(), answer));  // stays failed, not "downloaded"
    EXPECT_EQ(answer.status, 500u);
}

TEST_F(BrainRequestsTest, ProductRequestsAnswerAsTheCatalogueAndCacheSay) {
    Product current;
    // The product is written inside Boot's callback, but requests don't see it until UseCatalogue
    // below; until then they are answered with NoIndexUrls.
    Boot([&] { current = AddProduct("prod", {2, 0, 0, 0}); });
    UpdateResult result;

    // Misconfigured mode and a stale catalogue come first.
    Config().SetMode(Types::UpdaterMode::Misconfigured);
    // Both refusals have status 403, so the code tells them apart. The catalogue is stale here as
    // well, which shows that the mode is tested before it.
    EXPECT_EQ(Brain().UpdateProduct({"prod", "1.0", "mac", "x64", "en", false}, &result).httpResult,
              (HttpResult{403, ErrorCode::UnexpectedError}));
    Config().SetMode(Types::UpdaterMode::UpdaterAgent);
    EXPECT_EQ(Brain().UpdateProduct({"prod", "1.0", "mac", "x64", "en", false}, &result).httpResult,
              (HttpResult{403, ErrorCode::NoIndexUrls}));
    UseCatalogue();

    struct Case {
        ProductRequest request;
        HttpResult answer;
    };
    const std::vector<Case> cases = {
        {{"unknown", "1.0", "mac", "x64", "en", false}, {404, ErrorCode::UnexpectedError}},
        {{"prod", "2.0.0.0", "mac", "x64", "en", false}, {200, ErrorCode::NoError}},
        {{"prod", "2", "mac", "x64", "en", false}, {200, ErrorCode::NoError}},  // "2" reads as 2.0.0.0
        {{"prod", "10.2", "mac", "x64", "en", false}, {200, ErrorCode::NoError}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Brain().UpdateProduct(c.request, &result).httpResult, c.answer)
            << c.request.guid << " " << c.request.version;
    }
    // Neither a 404 nor a 200 may register a package, otherwise the request below would not be the
    // first one for it.
    EXPECT_EQ(Access::PackageCount(Brain()), 0u);

    // First request: registered, 503 with the remote size; second: 503 without.
    Curl().SetSize(777);
    UpdateResult first;
    const UpdateResponse registered = Brain().UpdateProduct({"prod", "1.9", "mac", "x64", "en", false}, &first);
    EXPECT_EQ(registered.httpResult, (HttpResult{503, ErrorCode::NoError}));
    ASSERT_TRUE(registered.details.has_value());
    // Alternative 0 is the product result. The check is an ASSERT because std::get on the next
    // line would throw if another alternative were held.
    ASSERT_EQ(registered.details->index(), 0u);
    EXPECT_EQ(std::get<UpdateProductResult>(*registered.details).file_size, 777);
    // Exactly one URL means that the table's requests asked for no size and that this one asked
    // once, at the product's own address.
    EXPECT_EQ(Curl().Urls(), std::vector<std::string>{current.url});
    // The version reported is the catalogue's, not the 1.9 that the client sent.
    EXPECT_EQ(first.version, "2.0.0.0");
    // The request only registers the package; moving it on from NotStarted is left to the pump's
    // pass.
    EXPECT_EQ(Access::StateOf(Brain(), current.packageId), State::NotStarted);
    const UpdateResponse again = Brain().UpdateProduct({"prod", "1.9", "mac", "x64", "en", false}, &first);
    EXPECT_EQ(again.httpResult, (HttpResult{503, ErrorCode::NoError}));
    EXPECT_FALSE(again.details.has_value());

    // With version_on_match the installed version is not compared.
    const UpdateResponse exact = Brain().UpdateProduct({"prod", "2.0.0.0", "mac", "x64", "en", true}, &first);
    // The same request without the flag got 200 in the table above, so 503 shows that the equal
    // versions were not compared.
    EXPECT_EQ(exact.httpResult.status, 503u);
}

TEST_F(BrainRequestsTest, CachedProductIsServedWithItsPathOnceThePumpFoundIt) {
    Product product;
    Package cached;
    BootWithCachedProduct("prod", {3, 1, 0, 0}, product, cached);
    UpdateResult result;
    ProductRequest request("prod", "3.0", "mac", "x64", "en", false);
    // This request is needed for its side effect: it registers the package, and the pass below
    // then has something to look up in the cache.
    ASSERT_EQ(Brain().UpdateProduct(request, &result).httpResult.status, 503u);
    Access::Pass(Brain());  // NotStarted -> Downloaded: the valid file is found, nothing downloaded
    EXPECT_EQ(Access::StateOf(Brain(), product.packageId), State::Downloaded);
    // An empty call list shows that Downloaded was reached from the file on disk, without asking
    // the proxy for anything.
    EXPECT_TRUE(Proxy().Calls().empty());

    // A fresh result, so that the path and version checked below can't be left over from the first
    // request.
    UpdateResult served;
    const UpdateResponse answer = Brain().UpdateProduct(request, &served);
    EXPECT_EQ(answer.httpResult, (HttpResult{201, ErrorCode::NoError}));
    EXPECT_FALSE(answer.details.has_value());
    EXPECT_EQ(served.path, cached.filename);
    // Type 0 stands for a full package; the component test below sees 1 for a patch.
    EXPECT_EQ(served.type, 0);
    EXPECT_EQ(served.version, "3.1.0.0");
}

// The cached file does not change while its sharing starts or stops or
// while the catalogue is rebuilt: it is served in those states too, and the
// sharing goes on. A file that lost its hash is not served there (503).
TEST_F(BrainRequestsTest, CachedPackageIsServedWhileItsSharingStartsOrStops) {
    Product product;
    Package cached;
    BootWithCachedProduct("prod", {3, 1, 0, 0}, product, cached);
    const ProductRequest request("prod", "3.0", "mac", "x64", "en", false);
    UpdateResult result;
    ASSERT_EQ(Brain().UpdateProduct(request, &result).httpResult.status, 503u);
    Access::Pass(Brain());
    ASSERT_EQ(Access::StateOf(Brain(), product.packageId), State::Downloaded);

    // The states are forced one by one instead of being reached through passes, so each is tested
    // on its own with the same valid file.
    const State states[] = {State::CheckDownloaded, State::NeedActivate, State::Activating,
                            State::NeedDeactivate,  State::Deactivating, State::CheckActive};
    for (const State state : states) {
        SCOPED_TRACE(UpdaterBrainImpl::StateToString(state));
        // While this promise has no value its future is not ready, so to the brain the job is
        // still running. A request that waited for the job would hang here.
        std::promise<bool> job;  // the activation or deactivation under way
        Access::SetState(Brain(), product.packageId, state);
        // Only these two states have a job in progress; the other four are set without one.
        if (state == State::Activating || state == State::Deactivating) {
            Access::SetRunningJob(Brain(), product.packageId, job.get_future());
        }
        UpdateResult served;
        EXPECT_EQ(Brain().UpdateProduct(request, &served).httpResult, (HttpResult{201, ErrorCode::NoError}));
        EXPECT_EQ(served.path, cached.filename);
        // Serving the file must not move the package to another state, or the start or stop of the
        // sharing would be cut short.
        EXPECT_EQ(Access::StateOf(Brain(), product.packageId), state);
        // Ends the job before the promise is destroyed; otherwise the future held by the brain
        // would receive a broken_promise exception. In the states without a job nobody took the
        // future, and setting the value has no effect.
        job.set_value(true);
    }

    // Overwrites the cached file under its own name, so its content no longer matches the recorded
    // hash.
    WriteFile(product.packageId + ".zip", "tampered");
    for (const State state : {State::NeedActivate, State::CheckActive}) {
        Access::SetState(Brain(), product.packageId, state);
        UpdateResult served;
        // The same damage in state Downloaded is answered with 500 and the package is forgotten,
        // as BrainDamagedCacheTest shows. In these states the client is told to retry and the
        // state stays as it was.
        EXPECT_EQ(Brain().UpdateProduct(request, &served).httpResult, (HttpResult{503, ErrorCode::NoError}));
        EXPECT_EQ(Access::StateOf(Brain(), product.packageId), state);
    }
}

TEST_F(BrainRequestsTest, FailedPackageIsAnsweredOnceWithItsCodeThenRegisteredAgain) {
    Product product;
    Boot([&] { product = AddProduct("prod", {2, 0, 0, 0}); });
    UseCatalogue();
    ProductRequest request("prod", "1.0", "mac", "x64", "en", false);
    UpdateResult result;
    ASSERT_EQ(Brain().UpdateProduct(request, &result).httpResult.status, 503u);
    // Puts the package straight into Failure with a code, in place of a real failed download.
    Access::SetState(Brain(), product.packageId, State::Failure, ErrorCode::PackageNotFoundOnCdn);

    EXPECT_EQ(Brain().UpdateProduct(request, &result).httpResult, (HttpResult{500, ErrorCode::PackageNotFoundOnCdn}));
    // Giving the answer erases the entry, so the failure is reported once and the next request can
    // start over.
    EXPECT_FALSE(Access::StateOf(Brain(), product.packageId).has_value());
    const UpdateResponse again = Brain().UpdateProduct(request, &result);
    EXPECT_EQ(again.httpResult, (HttpResult{503, ErrorCode::NoError}));
    // The details are back because the package counts as new again; a repeated request for a
    // package still registered carries none.
    EXPECT_TRUE(again.details.has_value());
    EXPECT_EQ(Access::StateOf(Brain(), product.packageId), State::NotStarted);
}

// A cached file that was damaged after the pump found it: the request is
// answered 500 with the case's code and the package forgotten; a file whose
// hash no longer matches is deleted with its row.
struct DamagedCacheCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores, as GoogleTest requires.
    const char* name;
    bool tamper;  // true: rewrite the file; false: remove it
    HttpResult answer;
    const char* logText;  // followed by the file's path and "'"
    // When false, the file and the row are simply not checked; it doesn't claim that the row is
    // still there.
    bool fileAndRowDeleted;
};

// Takes the set-up from BrainFixture and adds GetParam, so one test body runs for both kinds of
// damage.
class BrainDamagedCacheTest : public BrainFixture, public ::testing::WithParamInterface<DamagedCacheCase> {};

TEST_P(BrainDamagedCacheTest, CachedFileIsAnswered500) {
    const DamagedCacheCase& c = GetParam();
    Product product;
    Package cached;
    BootWithCachedProduct("prod", {2, 0, 0, 0}, product, cached);
    ProductRequest request("prod", "1.0", "mac", "x64", "en", false);
    UpdateResult result;
    // Registers the package; its answer is not checked, since the assertion on the state below
    // would catch a failure here.
    Brain().UpdateProduct(request, &result);
    // The damage has to come after this pass. The pass must find a valid file to reach Downloaded,
    // and the request is then the first to notice the change.
    Access::Pass(Brain());
    ASSERT_EQ(Access::StateOf(Brain(), product.packageId), State::Downloaded);

    if (c.tamper) {
        WriteFile(product.packageId + ".zip", "tampered");
    } else {
        // With the file gone no hash can be calculated at all, which is a different case from a
        // hash that doesn't match.
        std::filesystem::remove(cached.filename);
    }
    LogCapture log("UpdaterBrain");
    EXPECT_EQ(Brain().UpdateProduct(request, &result).httpResult, c.answer);
    EXPECT_GE(log.Find(Severity::warning, c.logText + cached.filename + "'"), 0);
    if (c.fileAndRowDeleted) {
        EXPECT_FALSE(std::filesystem::exists(cached.filename));
        // QueryPackage returns a package with an empty id when there is no row, so an empty id
        // means that the row was deleted.
        EXPECT_TRUE(Repository().QueryPackage(product.packageId).packageId.empty());
    }
    EXPECT_FALSE(Access::StateOf(Brain(), product.packageId).has_value());
}

// The lambda makes the case's name the suffix, as in
// CachedFileIsAnswered500/ThatLostItsHashIsDeleted, so a failure names its case instead of an
// index.
INSTANTIATE_TEST_SUITE_P(
    Brain, BrainDamagedCacheTest,
    ::testing::Values(DamagedCacheCase{"ThatLostItsHashIsDeleted", true, HttpResult{500, ErrorCode::HashMismatch},
                                       "Hash mismatch for package '", true},
                      DamagedCacheCase{"ThatCannotBeReadGivesUnexpectedError", false,
                                       HttpResult{500, ErrorCode::UnexpectedError},
                                       "Couldn't calculate hash for package '", false}),
    [](const ::testing::TestParamInfo<DamagedCacheCase>& info) { return std::string(info.param.name); });

TEST_F(BrainRequestsTest, ComponentRequestsPreferAPatchAndTheCheckRegistersNothing) {
    Component component;
    Patch patch;
    Boot([&] {
        AddProduct("prod", {1, 0, 0, 0});
        component = Component("agent", "prod", Platform("mac", "x64"), {3, 0, 0, 0}, "Agent", HashOf("c"), ".*",
                              "http://127.0.0.1/agent3.zip");
        Repository().InsertComponent(&component, indexId_);
        // The patch refers to the component by its packageId, so the component has to be built
        // first. The pattern is matched against the installed version: 2.5 fits, 1.0 does not.
        patch = Patch(component.packageId, "2\\..*", HashOf("p"), "http://127.0.0.1/agent-patch.zip");
        Repository().InsertPatch(&patch, indexId_);
    });
    UseCatalogue();
    const ProductRequest product("prod", "1.0", "mac", "x64", "en", false);

    struct Case {
        ComponentRequest request;
        HttpResult check;
        std::int32_t type;
    };
    const std::vector<Case> cases = {
        {{product, "unknown", "1.0", false}, {404, ErrorCode::UnexpectedError}, 0},
        {{product, "agent", "3.0.0.0", false}, {200, ErrorCode::NoError}, 0},
        {{product, "agent", "2.5", false}, {201, ErrorCode::NoError}, 0},  // a patch exists; the check says full
        {{product, "agent", "3.0", true}, {201, ErrorCode::NoError}, 0},
    };
    for (const auto& c : cases) {
        UpdateResult result;
        EXPECT_EQ(Brain().CheckForAvailableUpdateComponent(c.request, &result).httpResult, c.check)
            << c.request.componentId << " " << c.request.componentVersion;
        EXPECT_EQ(result.type, c.type);
        // The version is checked only for 201, where an update is on offer; the 404 and 200 rows
        // promise nothing about it.
        if (c.check.status == 201) {
            EXPECT_EQ(result.version, "3.0.0.0");
        }
    }
    // The check must leave the table empty even after a 201. That also makes the requests below
    // the first ones, which is why they carry a size.
    EXPECT_EQ(Access::PackageCount(Brain()), 0u);

    // A patch for 2.x; the full component for 1.x. Sizes are of the full component.
    UpdateResult patched;
    const UpdateResponse viaPatch = Brain().UpdateComponent({product, "agent", "2.5", false}, &patched);
    EXPECT_EQ(viaPatch.httpResult, (HttpResult{503, ErrorCode::NoError}));
    ASSERT_TRUE(viaPatch.details.has_value());
    // Alternative 1 is the component result, even though a patch is what will be delivered.
    EXPECT_EQ(viaPatch.details->index(), 1u);
    EXPECT_EQ(patched.type, 1);
    EXPECT_EQ(patched.version, "3.0.0.0");
    // The entry is registered under the patch's id, not the component's, so the full package for
    // 1.x below is a separate entry with a size query of its own.
    EXPECT_EQ(Access::StateOf(Brain(), patch.packageId), State::NotStarted);

    UpdateResult full;
    EXPECT_EQ(Brain().UpdateComponent({product, "agent", "1.0", false}, &full).httpResult.status, 503u);
    EXPECT_EQ(full.type, 0);
    EXPECT_EQ(Access::StateOf(Brain(), component.packageId), State::NotStarted);
    // Two registrations gave two queries, both to the full component's URL; the patch's URL was
    // never asked.
    EXPECT_EQ(Curl().Urls(), (std::vector<std::string>{component.url, component.url}));
}

// A size query that the update server leaves unanswered: the brain asks it
// without holding its locks, so other clients, the pump and a second request
// for the same package go on meanwhile. Run for products and for components.
enum class SizeQueryKind { Product, Component };

class BrainSizeQueryTest : public BrainFixture, public ::testing::WithParamInterface<SizeQueryKind> {
protected:
    // UpdateProduct or UpdateComponent for the product `guid` (version 1.0
    // installed) or its component "<guid>-agent" (1.0 installed).
    UpdateResponse Ask(const std::string& guid) {
        const ProductRequest product(guid, "1.0", "mac", "x64", "en", false);
        UpdateResult result;
        if (GetParam() == SizeQueryKind::Product) return Brain().UpdateProduct(product, &result);
        return Brain().UpdateComponent({product, guid + "-agent", "1.0", false}, &result);
    }
    // The packageId that Ask(guid) serves.
    std::string Served(const std::string& guid) const {
        return GetParam() == SizeQueryKind::Product ? products_.at(guid).packageId : components_.at(guid).packageId;
    }
    // The product `guid` 2.0 and its component "<guid>-agent" 3.0, both
    // downloaded from `server`.
    void AddCatalogued(const std::string& guid, const CurlTest::LoopbackHttpServer& server) {
        products_[guid] = AddProduct(guid, {2, 0, 0, 0}, server.Url("/" + guid + ".zip"));
        Component component(guid + "-agent", guid, Platform("mac", "x64"), {3, 0, 0, 0}, "Agent", HashOf("c"), ".*",
                            server.Url("/" + guid + "-agent.zip"));
        Repository().InsertComponent(&component, indexId_);
        // Copied after the insertion, so the map holds the component as InsertComponent left it.
        components_[guid] = component;
    }
    // The size an answer carries, or nullopt without one; fails the test
    // when the answer carries the size of the other kind.
    std::optional<std::int64_t> SizeOf(const UpdateResponse& response) const {
        if (!response.details.has_value()) return std::nullopt;
        if (GetParam() == SizeQueryKind::Product) {
            // EXPECT doesn't stop the function: with the wrong kind the std::get below throws, and
            // the test fails on that too.
            EXPECT_EQ(response.details->index(), 0u);
            return std::get<UpdateProductResult>(*response.details).file_size;
        }
        EXPECT_EQ(response.details->index(), 1u);
        return std::get<UpdateComponentResult>(*response.details).file_size;
    }

    // Filled during Boot, before any request thread starts, and only read afterwards, so they need
    // no lock.
    std::map<std::string, Product> products_;
    std::map<std::string, Component> components_;
};

// Polls without waiting. The future must still be valid, so this can't be called after get().
template <typename T>
bool Ready(const std::future<T>& future) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TEST_P(BrainSizeQueryTest, AnUnansweredSizeQueryHoldsNeitherOtherRequestsNorThePump) {
    using namespace std::chrono_literals;
    std::promise<void> release;
    // Shared, so that the handler can hold its own copy and wait on it in every call; a plain
    // future could be neither copied nor waited for by several calls.
    std::shared_future<void> released = release.get_future().share();
    // Answers a size query only once the test releases it (bounded, so the
    // server's thread also ends when the test fails early).
    CurlTest::LoopbackHttpServer hanging([released](const std::string&) {
        released.wait_for(120s);
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 555\r\n\r\n");
    });
    // A server of its own for the second package, so that a delay there can only come from the
    // brain and not from the handler that is blocked.
    CurlTest::LoopbackHttpServer quick(
        [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 321\r\n\r\n"); });
    // The queries must really travel over HTTP, or the loopback servers would have nothing to hold
    // back.
    UseRealCurlAdapter();
    Boot([&] {
        AddCatalogued("hang", hanging);
        AddCatalogued("quick", quick);
    });
    UseCatalogue();
    LogCapture log("UpdaterBrain");

    std::future<UpdateResponse> first;
    std::future<UpdateResponse> other;
    std::future<UpdateResponse> again;
    std::future<void> pass;
    // Declared after the futures, so it goes first: every request can end
    // before a future's destruction waits for it.
    struct Release {
        std::promise<void>& promise;
        bool done = false;
        void operator()() {
            if (!done) promise.set_value();
            done = true;
        }
        ~Release() { (*this)(); }
    } releaseHang{release};

    first = std::async(std::launch::async, [&] { return Ask("hang"); });
    // The others may start only when this query has arrived. Otherwise the second "hang" request
    // could register the package first and be the one that gets stuck.
    ASSERT_TRUE(WaitFor([&] { return !hanging.Requests().empty(); })) << "the size query never reached the server";
    // rfind with position 0 matches only at the start, so this asserts that the size is asked for
    // with HEAD and the file itself is not fetched.
    EXPECT_EQ(hanging.Requests().front().rfind("HEAD /", 0), 0u) << hanging.Requests().front();

    other = std::async(std::launch::async, [&] { return Ask("quick"); });
    again = std::async(std::launch::async, [&] { return Ask("hang"); });
    pass = std::async(std::launch::async, [&] { Access::Pass(Brain()); });
    // The result is ignored on purpose: if time runs out, the three checks below say which of the
    // calls was held up.
    WaitFor([&] { return Ready(other) && Ready(again) && Ready(pass); });
    EXPECT_TRUE(Ready(other)) << "another client's request waited for the size query";
    EXPECT_TRUE(Ready(again)) << "a request for the same package waited for the size query";
    EXPECT_TRUE(Ready(pass)) << "the pump's pass waited for the size query";
    // The first request is still open, which proves that the other three ended during the query
    // and not after it.
    EXPECT_FALSE(Ready(first));
    releaseHang();

    const UpdateResponse otherAnswer = other.get();
    EXPECT_EQ(otherAnswer.httpResult, (HttpResult{503, ErrorCode::NoError}));
    EXPECT_EQ(SizeOf(otherAnswer), 321);
    const UpdateResponse againAnswer = again.get();
    EXPECT_EQ(againAnswer.httpResult, (HttpResult{503, ErrorCode::NoError}));
    // The first request had already registered the package before it asked for the size, so this
    // one is a repeat and gets none.
    EXPECT_EQ(SizeOf(againAnswer), std::nullopt);
    pass.get();
    // The pass moved the package on from NotStarted, which is possible only if it was registered
    // before its size was known.
    EXPECT_EQ(Access::StateOf(Brain(), Served("hang")), State::NeedDownload) << "the pass did not check the package";

    // The server's answer, not the time limit, ends the first request.
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    const UpdateResponse firstAnswer = first.get();
    EXPECT_EQ(firstAnswer.httpResult, (HttpResult{503, ErrorCode::NoError}));
    EXPECT_EQ(SizeOf(firstAnswer), 555);
    const bool product = GetParam() == SizeQueryKind::Product;
    // Both sides are bools: the message must appear for products and must be absent for
    // components.
    EXPECT_EQ(log.Find(Severity::debug, "Retry later. Remote file size:555") >= 0, product);
    EXPECT_EQ(log.Find(Severity::debug, "Retry later. Remote file size:321") >= 0, product);
    // Two requests for "hang" led to a single query, because only the registering request asks for
    // the size.
    EXPECT_EQ(hanging.Requests().size(), 1u);
}

// The lambda names the runs Product and Component, so a failure shows which kind of request it
// came from.
INSTANTIATE_TEST_SUITE_P(Kinds, BrainSizeQueryTest, ::testing::Values(SizeQueryKind::Product, SizeQueryKind::Component),
                         [](const ::testing::TestParamInfo<SizeQueryKind>& info) {
                             return info.param == SizeQueryKind::Product ? "Product" : "Component";
                         });

TEST_F(BrainRequestsTest, MagnetRequestsOfPeers) {
    Product product;
    Boot([&] { product = AddProduct("prod", {2, 0, 0, 0}); });
    UseCatalogue();
    std::string magnet;

    Config().SetMode(Types::UpdaterMode::Updater);
    // Mode Updater gets no magnets, whereas UpdaterAgent, set on the next line, is answered from
    // the catalogue.
    EXPECT_EQ(Brain().GetMagnet(product.packageId, magnet), (HttpResult{403, ErrorCode::UnexpectedError}));
    Config().SetMode(Types::UpdaterMode::UpdaterAgent);

    // An id the catalogue does not know never enters the table.
    EXPECT_EQ(Brain().GetMagnet("../../etc/passwd", magnet), (HttpResult{404, ErrorCode::PackageNotInIndex}));
    EXPECT_EQ(Access::PackageCount(Brain()), 0u);

    // A known id is registered by the peer's request itself, just as by a client's request.
    EXPECT_EQ(Brain().GetMagnet(product.packageId, magnet), (HttpResult{503, ErrorCode::NoError}));
    EXPECT_EQ(Access::StateOf(Brain(), product.packageId), State::NotStarted);

    // PackageNotInIndex is used as the stored failure code here; together with status 500 it
    // differs from the 404 given above for an unknown id.
    Access::SetState(Brain(), product.packageId, State::Failure, ErrorCode::PackageNotInIndex);
    EXPECT_EQ(Brain().GetMagnet(product.packageId, magnet), (HttpResult{500, ErrorCode::PackageNotInIndex}));
    EXPECT_EQ(Access::StateOf(Brain(), product.packageId), State::NotStarted);  // reset, not deleted
    // The reset also cleared the failure code, so a peer sees the error once and is then told to
    // retry.
    EXPECT_EQ(Brain().GetMagnet(product.packageId, magnet), (HttpResult{503, ErrorCode::NoError}));
    // None of the answers above was a success, so the output string must have stayed empty
    // throughout.
    EXPECT_TRUE(magnet.empty());
}

TEST_F(BrainRequestsTest, VersionStatusAndStoredPackageList) {
    Boot([&] {
        // The contents are 4 and 2 bytes long, which gives the cache usage of 6 expected below.
        CachePackage("one", "1111");
        CachePackage("two", "22");
    });
    EXPECT_EQ(Brain().GetUpdaterVersion(), "0.0.1.537");
    UpdaterBrain::UpdaterStatus status;
    Brain().GetStatus(&status);
    EXPECT_EQ(status.cache_usage, 6u);
    // 209715200 is 200 * 1024 * 1024, a cache limit of 200 MiB.
    EXPECT_EQ(status.cache_size, 209715200u);
    // Starts with an entry of its own to show that the call appends to the list and doesn't
    // replace it.
    std::vector<std::string> ids = {"kept"};
    Brain().RequestAvailablePackages(ids);
    // An ASSERT, because the lines below index the vector and step past its first element.
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0], "kept");
    // Compared as sets, since the order of the stored packages is not part of what is tested.
    EXPECT_EQ(std::set<std::string>(ids.begin() + 1, ids.end()), (std::set<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace Korvane::Updater::Testing
