// The authorization middleware in front of every route.
#include "LocalApiTestSupport.h"

#include "AgentCoreStandin.h"
#include "modules/LocalAPI/impl/LocalMiddleware.h"

namespace LocalApiTest {
namespace {

// Sent with every refusal in these tests. Both tests that use it for whole-body comparisons depend
// on the key order and spacing, so a change to how errors are written shows up here first.
constexpr const char* kWrongToken = R"({"error":"Wrong Token.","error_code":14})";

class MiddlewareTest : public LocalApiFixture {};

TEST_F(MiddlewareTest, AuthorizationValuesAgainstRealTokens) {
    Boot();
    const std::string token = Token();
    // A token of the right form, signed by a key the agent core never published.
    const auto foreignKey = AgentCoreStandin::RsaKey::Generate(2048);
    // The claims run from now to one hour ahead (3600 seconds), so expiry cannot be what gets this
    // token refused.
    const std::string foreign = AgentCoreStandin::SignJwt(
        {{"alg", "RS256"}, {"typ", "JWT"}},
        {{"iss", "brimel"}, {"sub", "caller"}, {"iat", std::time(nullptr)}, {"exp", std::time(nullptr) + 3600}},
        *foreignKey);

    struct Case {
        std::optional<std::string> header;  // the whole header line; none: no header
        bool accepted;
    };
    // The rows fit a cut of seven characters from the front of the value: six for Bearer or
    // bearer, and one more whatever it is. "Bearer_" plus a token therefore leaves the token
    // whole, while two spaces leave one in front of it. A value that starts with neither spelling
    // is taken as the token itself, which is why "BEARER " and "Basic " fail.
    const Case cases[] = {
        {std::nullopt, false},
        {"Authorization: Bearer " + token, true},
        {"Authorization: bearer " + token, true},
        {"authorization: Bearer " + token, true},   // header names ignore case
        {"Authorization: Bearer\t" + token, true},  // any one character after the scheme
        {"Authorization: Bearer_" + token, true},
        {"Authorization: " + token, true},          // a bare token
        {"Authorization: BEARER " + token, false},  // scheme case must match
        {"Authorization: Basic " + token, false},
        {"Authorization: Bearer  " + token, false},  // the token would start with a space
        {"Authorization: Bearer", false},
        {"Authorization: Bearer ", false},
        {"Authorization: Bearer" + token, false},  // first character of the token eaten
        {"Authorization:", false},
        {"Authorization: Bearer " + token + "x", false},
        {"Authorization: Bearer " + foreign, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header.value_or("<none>"));
        std::vector<std::string> headers;
        // A missing header and an empty one are separate rows: the first sends no line at all,
        // "Authorization:" sends one without a value.
        if (c.header) headers.push_back(*c.header);
        const RawResponse response = Exchange(port_, MakeRequest("GET", "/qsm_downloader/api_version", "", headers));
        if (c.accepted) {
            EXPECT_EQ(response.status, 200);
            // This body comes from the route itself, so it shows that the request got past the
            // middleware.
            EXPECT_EQ(response.body, "1");
        } else {
            EXPECT_EQ(response.status, 500);
            EXPECT_EQ(response.body, kWrongToken);
            EXPECT_TRUE(OwnHeaders(response).empty());
        }
    }
    // Checked once after the loop, so these two lines show that some row logged each message, not
    // which one.
    EXPECT_TRUE(Contains(middlewareLog_, Severity::warning, "] Authorize fail. There is no Authorization header"));
    EXPECT_TRUE(
        Contains(middlewareLog_, Severity::warning, "] Request: /qsm_downloader/api_version failed Authorization"));
}

TEST_F(MiddlewareTest, HealthCheckAndUnroutedPaths) {
    Boot();
    struct Case {
        std::string method;
        std::string target;
        bool withToken;
        int status;
        std::string body;
    };
    // The exemption hangs on the method and the exact path, with the query left out:
    // "/healthcheck?probe=1&x" passes and "/healthcheck/" does not. The same target with and
    // without a token shows the order of work: authorization runs before routing, so
    // /no/such/route is 500 without a token and 404 with one.
    const Case cases[] = {
        {"GET", "/healthcheck", false, 200, R"({"result":"ok"})"},
        {"GET", "/healthcheck?probe=1&x", false, 200, R"({"result":"ok"})"},
        {"GET", "/healthcheck", true, 200, R"({"result":"ok"})"},
        {"POST", "/healthcheck", false, 500, kWrongToken},  // only GET passes without a token
        {"POST", "/healthcheck", true, 404, ""},
        {"GET", "/healthcheck/", false, 500, kWrongToken},
        {"GET", "/qsm_downloader/healthcheck", false, 500, kWrongToken},
        {"GET", "/qsm_downloader/api/1/update/healthcheck/1/mac/x64", false, 500, kWrongToken},
        {"GET", "/no/such/route?q=1", false, 500, kWrongToken},  // refused, not 404
        {"GET", "/no/such/route", true, 404, ""},
        {"GET", "/qsm_downloader/api/1/status", false, 500, kWrongToken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + (c.withToken ? " with token" : ""));
        std::vector<std::string> headers;
        if (c.withToken) headers.push_back(Bearer());
        const RawResponse response = Exchange(port_, MakeRequest(c.method, c.target, "", headers));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
    }
    EXPECT_EQ(brain_->Count("GetStatus"), 0);  // a refused request never reaches its route
    // The logged target keeps its query string, unlike the path compared for the health check.
    EXPECT_TRUE(Contains(middlewareLog_, Severity::warning, "] Request: /no/such/route?q=1 failed Authorization"));
}

TEST_F(MiddlewareTest, HealthCheckWithoutTokenLogsNothingAndAsksNobody) {
    Boot();
    // Boot may fetch the keys itself, so the count is taken after it and compared, not expected to
    // be zero.
    const int keyFetches = agentCore_.Count("GET", "/idp/keys");
    const RawResponse response = Exchange(port_, MakeRequest("GET", "/healthcheck"));
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(middlewareLog_.Records().empty());
    EXPECT_EQ(agentCore_.Count("GET", "/idp/keys"), keyFetches);
    // The silence is the middleware's alone; the API log still traces the request and its answer.
    EXPECT_TRUE(Contains(apiLog_, Severity::debug, "] [ >>>>>>>>> REST ]: /healthcheck"));
    EXPECT_TRUE(Contains(apiLog_, Severity::debug, "] [ REST <<<<<<<<<< ]: respond with HTTP 200"));
}

// Without a proxy every request but the health check is refused.
TEST(LocalMiddlewareUnit, WithoutProxyRefusesAllButHealthCheck) {
    namespace Http = Korvane::Bax::Http;
    LogCapture log("LocalMiddleware");
    // Nothing gives this middleware a proxy, which is the state under test.
    Korvane::Updater::LocalMiddleware middleware;
    Korvane::Updater::LocalMiddleware::context context;

    Http::Request health;
    health.SetTarget(Http::Method::Get, "/healthcheck?a=b");
    EXPECT_TRUE(middleware.Authorize(health));

    Http::Request status;
    status.SetTarget(Http::Method::Get, "/qsm_downloader/api/1/status");
    // The request has a header, so the refusal must come from the missing proxy and not from a
    // missing header.
    status.headers.emplace_back("Authorization", "Bearer x");
    Http::Response response;
    middleware.before_handle(status, response, context);
    // Ending the response is how before_handle refuses a request; a response it leaves open, as
    // for the health check below, is still to be filled.
    EXPECT_TRUE(response.IsEnded());
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, kWrongToken);
    EXPECT_TRUE(response.Headers().empty());
    EXPECT_GE(log.Find(Severity::error, "] Authorize fail. BrimelProxy is nullptr"), 0);
    EXPECT_GE(log.Find(Severity::warning, "] Request: /qsm_downloader/api/1/status failed Authorization"), 0);

    // A fresh response is needed, because the one above has already been ended.
    Http::Response passed;
    middleware.before_handle(health, passed, context);
    EXPECT_FALSE(passed.IsEnded());
}

}  // namespace
}  // namespace LocalApiTest
