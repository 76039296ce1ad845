/*
 * Checks the parts of the HTTP layer that need no socket: the router, query string parsing, and
 * the request and response objects. Paths are matched as raw text and captured segments keep their
 * escapes, whereas query keys and values are decoded. Header names compare without regard to case
 * in both requests and responses.
 */
#include <gtest/gtest.h>

#include "http/QueryString.h"
#include "http/Router.h"

namespace Korvane::Bax::Http {
namespace {

TEST(RouterTest, MatchesRawSegments) {
    struct Case {
        Method method;
        std::string path;
        std::string route;  // "" when nothing may match
        Params params;
    };
    Router router;
    // The handler writes its own name into the body, so calling the handler that Find returned
    // shows which route was matched.
    auto named = [](std::string name) {
        return [name](const Request&, Response& response, const Params&) { response.body = name; };
    };
    router.Add(Method::Get, "/api_version", named("version"));
    // Four and six placeholders are registered but not five. A path such as /u/a/b/c/d/e must
    // therefore miss both routes rather than match the shorter one with a segment left over.
    router.Add(Method::Get, "/u/<str>/<str>/<str>/<str>", named("product"));
    router.Add(Method::Get, "/u/<str>/<str>/<str>/<str>/<str>/<str>", named("component"));
    router.Add(Method::Post, "/api/1/package", named("package"));
    router.Add(Method::Put, "/api/1/package", named("package-put"));
    router.Add(Method::Get, "/", named("root"));

    const Case cases[] = {
        {Method::Get, "/api_version", "version", {}},
        {Method::Post, "/api_version", "", {}},   // wrong method
        {Method::Get, "/api_version/", "", {}},   // trailing slash is one more (empty) segment
        {Method::Get, "/API_VERSION", "", {}},    // literals compare exactly
        {Method::Get, "/api%5Fversion", "", {}},  // never decoded
        {Method::Get, "/u/a/b/c/d", "product", {"a", "b", "c", "d"}},
        {Method::Get, "/u/abc%2Fdef/1.0%2B5/c/d", "product", {"abc%2Fdef", "1.0%2B5", "c", "d"}},
        {Method::Get, "/u/a//c/d", "", {}},  // empty segment never matches <str>
        {Method::Get, "/u/a/b/c/d/", "", {}},
        {Method::Get, "/u/a/b/c/d/e", "", {}},  // five segments: no route
        {Method::Get, "/u/a/b/c/d/e/f", "component", {"a", "b", "c", "d", "e", "f"}},
        {Method::Post, "/api/1/package", "package", {}},
        {Method::Put, "/api/1/package", "package-put", {}},
        {Method::Delete, "/api/1/package", "", {}},
        {Method::Get, "/", "root", {}},
        {Method::Get, "", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(MethodName(c.method)) + " " + c.path);
        // Filled beforehand so that the comparison below proves that Find replaces old entries. If
        // it appended, "stale" would still be in front.
        Params params{"stale"};
        const Handler* handler = router.Find(c.method, c.path, params);
        if (c.route.empty()) {
            EXPECT_EQ(handler, nullptr);
            // After a miss the content of params is not checked, so nothing should rely on it.
            continue;
        }
        ASSERT_NE(handler, nullptr);
        Response response;
        (*handler)(Request{}, response, params);
        EXPECT_EQ(response.body, c.route);
        EXPECT_EQ(params, c.params);
    }
}

TEST(RouterTest, RefusesMalformedPatterns) {
    Router router;
    auto noop = [](const Request&, Response&, const Params&) {};
    // A pattern has to start with a slash and may not contain an empty segment, be it in the
    // middle or at the end. The plain "/" registered in the test above is accepted.
    EXPECT_THROW(router.Add(Method::Get, "relative", noop), std::invalid_argument);
    EXPECT_THROW(router.Add(Method::Get, "/a//b", noop), std::invalid_argument);
    EXPECT_THROW(router.Add(Method::Get, "/a/", noop), std::invalid_argument);
}

TEST(QueryStringTest, LookupRules) {
    // The text mixes repeated keys, a key without a value, broken escapes, empty pairs from
    // doubled ampersands, and list keys written both as "[]" and as "%5B%5D".
    const QueryString query(
        "version_match=TRUE&version_match=0&lang=de+DE&flag&empty=&enc=a%2Fb%2Bc&bad=%G1%&"
        "indexUrl[]=http%3A%2F%2Fa&indexUrl=plain&indexUrl[]=b&indexUrl%5B%5D=c&sp%20ace=1&&");
    struct Case {
        std::string key;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"version_match", "TRUE"},  // first occurrence wins
        {"lang", "de DE"},          // "+" is a space
        {"flag", ""},               // key without "="
        {"empty", ""},
        {"enc", "a/b+c"},
        {"bad", "%G1%"},        // malformed escapes stay as written
        {"indexUrl", "plain"},  // the list entries are another key
        {"sp ace", "1"},        // keys are decoded too
        {"absent", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(query.Get(c.key), c.value);
    }
    // GetList looks for the name followed by "[]", after decoding. This takes in
    // "indexUrl%5B%5D=c" but leaves out "indexUrl=plain", and the entries keep the order of the
    // text.
    EXPECT_EQ(query.GetList("indexUrl"), (std::vector<std::string>{"http://a", "b", "c"}));
    // "lang" occurs twice but without brackets, so it is no list.
    EXPECT_TRUE(query.GetList("lang").empty());
    EXPECT_TRUE(QueryString("").Pairs().empty());
}

TEST(RequestTest, SplitsTargetAndFindsHeaders) {
    Request request;
    // The target is split at the first question mark; the second one belongs to the value of y,
    // which decodes from "%41?z" to "A?z". The path and the raw query keep their escapes.
    request.SetTarget(Method::Get, "/a%2Fb/c?x=1&y=%41?z");
    EXPECT_EQ(request.target, "/a%2Fb/c?x=1&y=%41?z");
    EXPECT_EQ(request.path, "/a%2Fb/c");
    EXPECT_EQ(request.rawQuery, "x=1&y=%41?z");
    EXPECT_EQ(request.query.Get("y"), "A?z");

    // Two spellings of one name: the earlier entry wins, even though the later one matches the
    // requested case exactly. A missing header gives an empty string, so it looks the same as a
    // header with an empty value.
    request.headers = {{"authorization", "Bearer one"}, {"Authorization", "Bearer two"}};
    EXPECT_EQ(request.GetHeader("Authorization"), "Bearer one");
    EXPECT_EQ(request.GetHeader("AUTHORIZATION"), "Bearer one");
    EXPECT_EQ(request.GetHeader("Missing"), "");
}

TEST(ResponseTest, SetHeaderReplacesWhateverTheCase) {
    Response response;
    response.SetHeader("content-type", "text/plain");
    // Takes over the place of the earlier header along with the new spelling of the name, so three
    // calls leave two headers and this one stays at index 0.
    response.SetHeader("Content-Type", "application/json");
    response.SetHeader("Retry-After", "10");
    ASSERT_EQ(response.Headers().size(), 2u);
    EXPECT_EQ(response.Headers()[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
    EXPECT_EQ(response.GetHeader("retry-after"), "10");
    // Setting headers does not end a response; it takes a call to End.
    EXPECT_FALSE(response.IsEnded());
    response.End();
    EXPECT_TRUE(response.IsEnded());
}

}  // namespace
}  // namespace Korvane::Bax::Http
