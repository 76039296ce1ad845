// The update, check, version and index-refresh routes.
#include "LocalApiTestSupport.h"

#include "modules/LocalAPI/impl/ErrorCodeText.h"

namespace LocalApiTest {
namespace {

constexpr const char* kCheck = "/qsm_downloader/api/1/check_for_update/guid/1.0/mac/x64/comp/2.0";
constexpr const char* kComponent = "/qsm_downloader/api/1/update/guid/1.0/mac/x64/comp/2.0";
// Four segments after the operation name a product; the two component paths above add the
// component and its version to make six. The number of segments decides which route answers.
constexpr const char* kProduct = "/qsm_downloader/api/1/update/guid/1.0/mac/x64";

class UpdateRoutesTest : public LocalApiFixture {};

// Leaves the details empty; the lambda "with" in the first test fills them in where a 503 should
// carry a size.
UpdateResponse Answer(std::uint32_t status, ErrorCode code = ErrorCode::NoError) {
    return {{status, code}, std::nullopt};
}

TEST_F(UpdateRoutesTest, StatusMappingOfTheThreeRoutes) {
    Boot();
    const Header json{"Content-Type", "application/json"};
    const Header retry{"Retry-After", "10"};
    const std::string latest = R"({"result":"latest version is installed"})";
    // The first member chooses the type in the answer: 1 gives PATCH and 0 gives FULL on the check
    // and component routes. The product route answers FULL for both.
    const Korvane::Updater::UpdaterBrain::UpdateResult patch{1, "/cache/pkg.zip", "2.1.0.7"};
    const Korvane::Updater::UpdaterBrain::UpdateResult full{0, "/cache/pkg.zip", "2.1.0.7"};

    // The answer is taken by value, so the caller's copy is untouched, and details is generic
    // because the component and product operations use different result types.
    auto with = [](UpdateResponse answer, auto details) {
        answer.details = details;
        return answer;
    };
    struct Expected {
        int status;
        std::string body;
        std::vector<Header> headers;
    };
    // One brain answer is checked against all three routes, since they word it differently: for
    // 200 the product route has an empty body, and for 201 the check route leaves out the path.
    struct Case {
        std::string name;
        UpdateResponse answer;
        Korvane::Updater::UpdaterBrain::UpdateResult result;
        Expected check, component, product;
    };
    const std::string unexpected0 = R"({"error":"Unexpected error happened.","error_code":0})";
    // 400, 403, 404 and a 503 without details have no body, even when an error code is set. Any
    // other status apart from 200 and 201 is passed on with the error as JSON, so 401 and even 202
    // get one. Code 20 has no text of its own: it borrows the general text but keeps its number.
    const Case cases[] = {
        {"200", Answer(200), {}, {200, latest, {}}, {200, latest, {}}, {200, "", {}}},
        {"201 patch",
         Answer(201),
         patch,
         {201, R"({"type":"PATCH","version":"2.1.0.7"})", {json}},
         {201, R"({"path":"/cache/pkg.zip","type":"PATCH","version":"2.1.0.7"})", {json}},
         {201, R"({"path":"/cache/pkg.zip","type":"FULL","version":"2.1.0.7"})", {json}}},
        {"201 full",
         Answer(201),
         full,
         {201, R"({"type":"FULL","version":"2.1.0.7"})", {json}},
         {201, R"({"path":"/cache/pkg.zip","type":"FULL","version":"2.1.0.7"})", {json}},
         {201, R"({"path":"/cache/pkg.zip","type":"FULL","version":"2.1.0.7"})", {json}}},
        {"400", Answer(400, ErrorCode::UnexpectedError), {}, {400, "", {}}, {400, "", {}}, {400, "", {}}},
        {"403", Answer(403, ErrorCode::UnexpectedError), {}, {403, "", {}}, {403, "", {}}, {403, "", {}}},
        {"404", Answer(404, ErrorCode::PackageNotInIndex), {}, {404, "", {}}, {404, "", {}}, {404, "", {}}},
        {"503 without size", Answer(503), {}, {503, "", {retry}}, {503, "", {retry}}, {503, "", {retry}}},
        {"500/9",
         Answer(500, ErrorCode::PackageNotInIndex),
         {},
         {500, R"({"error":"Package not in current update index.","error_code":9})", {}},
         {500, R"({"error":"Package not in current update index.","error_code":9})", {}},
         {500, R"({"error":"Package not in current update index.","error_code":9})", {}}},
        {"500/0", Answer(500), {}, {500, unexpected0, {}}, {500, unexpected0, {}}, {500, unexpected0, {}}},
        {"500/20",
         Answer(500, static_cast<ErrorCode>(20)),
         {},
         {500, R"({"error":"Unexpected error happened.","error_code":20})", {}},
         {500, R"({"error":"Unexpected error happened.","error_code":20})", {}},
         {500, R"({"error":"Unexpected error happened.","error_code":20})", {}}},
        {"401/14",
         Answer(401, ErrorCode::WrongToken),
         {},
         {401, R"({"error":"Wrong Token.","error_code":14})", {}},
         {401, R"({"error":"Wrong Token.","error_code":14})", {}},
         {401, R"({"error":"Wrong Token.","error_code":14})", {}}},
        {"202/0", Answer(202), {}, {202, unexpected0, {}}, {202, unexpected0, {}}, {202, unexpected0, {}}},
    };
    for (const Case& c : cases) {
        brain_->SetAnswer(c.answer, c.result);
        // The pointers refer to members of the current case, which outlives the inner loop.
        const std::pair<const char*, const Expected*> routes[] = {
            {kCheck, &c.check}, {kComponent, &c.component}, {kProduct, &c.product}};
        for (const auto& [target, expected] : routes) {
            SCOPED_TRACE(c.name + " " + target);
            const RawResponse response = Call("GET", target);
            EXPECT_EQ(response.status, expected->status);
            EXPECT_EQ(response.body, expected->body);
            // The whole list is compared, so an extra header fails the test: Content-Type belongs
            // to 201 and Retry-After to 503.
            EXPECT_EQ(OwnHeaders(response), expected->headers);
        }
    }

    // 503 with the size of the package on its source: only the update routes tell it.
    brain_->SetAnswer(with(Answer(503), UpdateComponentResult{1048576}));
    EXPECT_EQ(Call("GET", kComponent).body, R"({"file_size":1048576})");
    EXPECT_EQ(Call("GET", kCheck).body, "");
    brain_->SetAnswer(with(Answer(503), UpdateProductResult{-1}));
    RawResponse response = Call("GET", kProduct);
    // The size is passed on as it is, even when negative.
    EXPECT_EQ(response.body, R"({"file_size":-1})");
    // Retry-After is still the only header, although this answer has a JSON body.
    EXPECT_EQ(OwnHeaders(response), std::vector<Header>{retry});
    // The alternative of the other operation cannot be read: an empty 500.
    response = Call("GET", kComponent);
    // The brain still holds the product result set above, while this route asks for the component
    // one.
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "");
    EXPECT_TRUE(Contains(apiLog_, Severity::debug, "] UpdaterBrain returned RETRY_LATER code"));
    EXPECT_TRUE(Contains(apiLog_, Severity::debug, "] [ REST <<<<<<<<<< ]: respond with HTTP 503"));
}

TEST_F(UpdateRoutesTest, RequestsBuiltFromPathAndQuery) {
    Boot();
    struct Case {
        std::string query;
        bool flag;
        std::string lang;
    };
    // True, yes and 1 count as set, in any case; everything else, "on" included, does not. When
    // the name is repeated the first value decides, so "no" followed by "yes" is false. Query
    // values are decoded: %31 becomes 1 and + becomes a space.
    const Case cases[] = {
        {"", false, ""},
        {"?version_match=TRUE", true, ""},
        {"?version_match=Yes", true, ""},
        {"?version_match=1", true, ""},
        {"?version_match=on", false, ""},
        {"?version_match=0", false, ""},
        {"?version_match=", false, ""},
        {"?version_match", false, ""},
        {"?version_match=true&version_match=0", true, ""},
        {"?version_match=no&version_match=yes", false, ""},
        {"?lang=de+DE&version_match=%31", true, "de DE"},
        {"?lang=fr%2DFR", false, "fr-FR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // Routing works on the path as received, so %2F does not split a segment: abc%2Fdef stays
        // one segment and becomes abc/def only afterwards. In x%2564 the percent sign is itself
        // escaped, so a single decoding would already show, as x%64.
        const std::string product = "/qsm_downloader/api/1/update/abc%2Fdef/1.0%2B5/mac%20os/x%2564";
        // These must stop the test on failure: the positions used below hold only if each of the
        // three requests reached the brain.
        ASSERT_EQ(Call("GET", product + c.query).status, 200);
        ASSERT_EQ(Call("GET", product + "/comp%2F1/2.0%2B1" + c.query).status, 200);
        ASSERT_EQ(
            Call("GET",
                 "/qsm_downloader/api/1/check_for_update/abc%2Fdef/1.0%2B5/mac%20os/x%2564/comp%2F1/2.0%2B1" + c.query)
                .status,
            200);
        // The record keeps growing over the rows and also holds the start-up reload, so only its
        // last three entries belong to this row.
        const auto calls = brain_->Calls();
        // Guards the unsigned subtractions below, which would wrap around on a shorter list.
        ASSERT_GE(calls.size(), 3u);
        const auto& productCall = calls[calls.size() - 3];
        // Stops before the product is dereferenced if the entry belongs to another operation.
        ASSERT_EQ(productCall.operation, "UpdateProduct");
        EXPECT_EQ(productCall.product->guid, "abc/def");     // decoded
        EXPECT_EQ(productCall.product->version, "1.0%2B5");  // as received
        EXPECT_EQ(productCall.product->os, "mac%20os");
        EXPECT_EQ(productCall.product->arch, "x%2564");
        EXPECT_EQ(productCall.product->lang, c.lang);
        EXPECT_EQ(productCall.product->version_on_match, c.flag);

        // The component update and the check are sent in this order and must build the same
        // request, so both go through the same checks.
        for (size_t i : {calls.size() - 2, calls.size() - 1}) {
            const auto& call = calls[i];
            EXPECT_EQ(call.operation, i == calls.size() - 2 ? "UpdateComponent" : "CheckForAvailableUpdateComponent");
            ASSERT_TRUE(call.component);
            EXPECT_EQ(call.component->product.guid, "abc/def");
            EXPECT_EQ(call.component->product.version, "1.0%2B5");
            EXPECT_EQ(call.component->product.lang, c.lang);
            EXPECT_TRUE(call.component->product.version_on_match);  // always set on the component routes
            EXPECT_EQ(call.component->componentId, "comp/1");
            EXPECT_EQ(call.component->componentVersion, "2.0%2B1");
            // On the component routes the query's flag lands here, on the outer request; on the
            // product route it lands on the product itself.
            EXPECT_EQ(call.component->version_on_match, c.flag);
        }
    }
}

TEST_F(UpdateRoutesTest, BadEscapesUnmatchedPathsAndBrainFailures) {
    Boot();
    // The start-up reload is already in the record, so the count is compared with this value and
    // not with zero.
    const int before = static_cast<int>(brain_->Calls().size());
    struct Case {
        std::string target;
        int status;
    };
    // The first three paths match a route and fail when an identifier is decoded: G is not a hex
    // digit, and the % in "g%" has nothing after it. The others match no route at all. The status
    // tells the two apart, as the body is empty in both.
    const Case cases[] = {
        {"/qsm_downloader/api/1/update/%G1/1.0/mac/x64", 500},
        {"/qsm_downloader/api/1/update/guid/1.0/mac/x64/%G1/2.0", 500},
        {"/qsm_downloader/api/1/check_for_update/g%/1.0/mac/x64/c/2.0", 500},
        {"/qsm_downloader/api/1/update/guid/1.0/mac/x64/comp", 404},       // five segments
        {"/qsm_downloader/api/1/check_for_update/guid/1.0/mac/x64", 404},  // four segments
        {"/qsm_downloader/api/1/update/guid//mac/x64", 404},               // an empty segment
        {"/qsm_downloader/api/1/update/guid/1.0/mac/x64/", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const RawResponse response = Call("GET", c.target);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, "");
    }
    EXPECT_EQ(static_cast<int>(brain_->Calls().size()), before);  // the brain was never asked

    // From here on the brain throws when asked, which the route must turn into an answer.
    brain_->SetThrow(true);
    const RawResponse response = Call("GET", kProduct);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "");  // the exception's text stays out of the answer

    // A version text that is not UTF-8 cannot be written as JSON: an empty 500.
    brain_->SetThrow(false);
    // Throwing was switched off first; otherwise the 500 would come from the exception and prove
    // nothing about the version. The bytes ff and fe never occur in UTF-8.
    brain_->SetAnswer(Answer(201), {0, "/cache/p", "\xff\xfe"});
    // A readable version would give 201 here, so the failure comes from writing the body, after
    // the brain has answered.
    EXPECT_EQ(Call("GET", kProduct).status, 500);
}

TEST_F(UpdateRoutesTest, VersionRoutes) {
    Boot();
    RawResponse response = Call("GET", "/qsm_downloader/api_version");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "1");
    EXPECT_TRUE(OwnHeaders(response).empty());
    // The only recorded call is the start-up reload, so the route answers without asking the
    // brain. The size is tested first, which keeps the index from being used on an empty list.
    EXPECT_TRUE(brain_->Calls().size() == 1u && brain_->Calls()[0].operation == "ReloadSettings");

    response = Call("GET", "/qsm_downloader/version");
    EXPECT_EQ(response.status, 200);
    // The text is pinned, so a change to what the route reports must be made here too.
    EXPECT_EQ(response.body, "0.0.1.537");
    EXPECT_TRUE(OwnHeaders(response).empty());

    // A wrong method on a known path is 404, the same as an unknown path.
    EXPECT_EQ(Call("POST", "/qsm_downloader/api_version").status, 404);
}

TEST_F(UpdateRoutesTest, IndexRefreshRoute) {
    Boot();
    const std::string ok = R"({"result":"ok"})";
    const std::string failed = R"({"result":"operation failed"})";
    const std::string route = "/qsm_downloader/api/1/update_indexes";
    brain_->SetIndexResult("http://a/index.json", true);
    brain_->SetIndexResult("http://b/index.json", true);

    RawResponse response = Call("POST", route);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, ok);
    // The argument is part of the recorded name, so this also checks that true was passed.
    EXPECT_EQ(brain_->Count("UpdateIndexesSync(true)"), 1);

    response = Call("POST", route + "?indexUrl=http://a/index.json");  // no list suffix: not a list
    EXPECT_EQ(response.body, ok);
    // The parameter is ignored and everything is refreshed as if no query were given: the count
    // goes from 1 to 2, and no single URL is asked for.
    EXPECT_EQ(brain_->Count("UpdateIndexesSync(true)"), 2);
    EXPECT_TRUE(brain_->IndexUrls().empty());

    // A refresh of all indexes that failed is reported as the query form does.
    brain_->SetAllIndexesResult(false);
    response = Call("POST", route);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, failed);
    // Put back, so that the rows below depend only on the results per URL.
    brain_->SetAllIndexesResult(true);

    struct Case {
        std::string query;
        int status;
        std::vector<std::string> urls;
    };
    // One failure among the URLs makes the whole answer 500, wherever it stands in the list.
    // Escaped URLs are decoded before use, and a URL given twice is refreshed twice.
    const Case cases[] = {
        {"?indexUrl[]=http%3A%2F%2Fa%2Findex.json&indexUrl[]=http://b/index.json",
         200,
         {"http://a/index.json", "http://b/index.json"}},
        {"?indexUrl[]=http://a/index.json&indexUrl[]=http://unknown/", 500, {"http://a/index.json", "http://unknown/"}},
        {"?indexUrl[]=http://unknown/&indexUrl[]=http://a/index.json",
         500,
         {"http://unknown/", "http://a/index.json"}},  // every URL is tried, also after a failure
        {"?indexUrl[]=http://a/index.json&indexUrl[]=http://a/index.json",
         200,
         {"http://a/index.json", "http://a/index.json"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // The brain keeps the URLs of earlier rows too, so the current length marks where this row
        // begins.
        const size_t before = brain_->IndexUrls().size();
        response = Call("POST", route + c.query);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.status == 200 ? ok : failed);
        EXPECT_TRUE(OwnHeaders(response).empty());
        const auto urls = brain_->IndexUrls();
        // Only the part added by this request is compared, and its order must be that of the
        // query.
        EXPECT_EQ(std::vector<std::string>(urls.begin() + before, urls.end()), c.urls);
    }
    EXPECT_EQ(brain_->Count("UpdateIndexSync(false)"), 0);
    EXPECT_TRUE(Contains(apiLog_, Severity::debug, "] [ REST <<<<<<<<<< ]: respond with HTTP 500"));
    // The target is logged with its query; this is the row in which the second URL fails.
    EXPECT_TRUE(Contains(apiLog_, Severity::debug, "] [ >>>>>>>>> REST ]: " + route + cases[1].query));

    EXPECT_EQ(Call("GET", route).status, 404);  // POST only
}

TEST(ErrorCodeTextTable, TextsOfEveryCode) {
    using Korvane::Updater::ErrorCodeText;
    // Codes 2, 4, 12 and 13 share the general text with 0, and so do values beyond the table such
    // as 20. The last row is the largest 32-bit value, so the lookup must cope with any number and
    // not use it as an index unchecked. Callers receive these texts, so they are compared letter
    // for letter.
    const std::pair<unsigned, const char*> table[] = {
        {0, "Unexpected error happened."},
        {1, "Network error."},
        {2, "Unexpected error happened."},
        {3, "Bad update index."},
        {4, "Unexpected error happened."},
        {5, "Hash mismatch."},
        {6, "Invalid cache path."},
        {7, "No update servers configured."},
        {8, "Update server(s) not available."},
        {9, "Package not in current update index."},
        {10, "Package not found on CDN (url is wrong?)."},
        {11, "Torrent activation failed."},
        {12, "Unexpected error happened."},
        {13, "Unexpected error happened."},
        {14, "Wrong Token."},
        {15, "No index urls configured."},
        {16, "Indexes are either being downloaded or download is pending."},
        {17, "Either internet is no available or DNS is misconfigured or it's cache is foul."},
        {18, "Could not establish connection to download server."},
        {19, "Download timedouted."},
        {20, "Unexpected error happened."},
        {0xFFFFFFFFu, "Unexpected error happened."},
    };
    for (const auto& [code, text] : table) {
        // The cast lets the test pass numbers that have no named code, and the number is printed
        // on failure because several rows share a text.
        EXPECT_EQ(ErrorCodeText(static_cast<ErrorCode>(code)), text) << code;
    }
}

}  // namespace
}  // namespace LocalApiTest
