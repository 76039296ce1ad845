/*
 * Drives BrimelProxy against a server object that answers registration, token and key requests and
 * records every request it gets. Most tests start that server, initialize the proxy, ask it to
 * hand out or verify tokens, and then compare the answer, the request counts and the captured log.
 * Two replaceable clocks keep timing under control: a system clock decides whether a stored token
 * is still reusable, and a steady clock spaces the key refreshes. Tests about start-up run
 * Initialize on a second thread and end it through the module manager's stop. The last test needs
 * no server and checks how nested exceptions are turned into text.
 */
#include "modules/BrimelProxy/impl/BrimelProxy.h"

#include "framework/ModuleDispatcher.h"
#include "framework/ModuleManager.h"

#include "AgentCoreStandin.h"
#include "agentcore/TestSupport.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace {

using AgentCoreStandin::CannedReply;
using AgentCoreTest::ScopedEnv;
using AgentCoreTest::TempDir;
using Korvane::Bax::BrimelProxy;
using Korvane::Bax::ModuleDispatcher;
using Korvane::Bax::ModuleManager;
using Korvane::Test::WaitFor;
using Korvane::Updater::Severity;
using Korvane::Updater::Testing::LogCapture;
using Clock = std::chrono::system_clock;

std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}

// With the default empty text every record of the severity counts, because find("") returns 0 for
// any message. A given text matches anywhere in the message.
int Count(const LogCapture& log, Severity severity, const std::string& text = "") {
    int count = 0;
    for (const auto& record : log.Records()) {
        count += record.severity == severity && record.message.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

// The closing quote comes straight after the unit name, so this matches failed registrations only.
// A failed token request names the unit with a hyphen and more text after it.
constexpr char kNoAuthentication[] = "failed to authenticate Agent Unit 'qsm-downloader'";

// Members are built in declaration order, and that order matters: the folder exists before
// BRIMEL_HOME points to it, both environment overrides are in place before the server and the
// proxy are built, and the dispatcher comes after the manager and the proxy it refers to.
class BrimelProxyTest : public ::testing::Test {
protected:
    BrimelProxyTest()
        : home_("BRIMEL_HOME", dir_.Path()),
          issuer_("AGENT_IDP_NAME", std::nullopt),
          server_(Options(dir_.Path())),
          dispatcher_(manager_, &proxy_) {}

    static AgentCoreStandin::Options Options(const std::string& home) {
        AgentCoreStandin::Options options;
        options.home = home;
        options.serveHttp = false;
        return options;
    }

    // The three counters include requests that got an error reply, and they keep their totals when
    // the server is stopped and started again, so tests compare sums since the beginning of the
    // test.
    int Registrations() const { return server_.Count("POST", "/idp/clients"); }
    int TokenRequests() const { return server_.Count("POST", "/idp/token"); }
    int KeyFetches() const { return server_.Count("GET", "/idp/keys"); }

    // The steady clock is replaced before Initialize, so no refresh time is ever taken from the
    // real clock. The ASSERT leaves only this helper when it fails; the calling test goes on.
    void StartAndInitialize() {
        proxy_.SetSteadyClockForTesting([this] { return steadyNow_.load(); });
        server_.Start();
        ASSERT_TRUE(proxy_.Initialize(dispatcher_));
    }

    // Moves the clock that spaces key refreshes.
    void Advance(std::chrono::milliseconds step) { steadyNow_ = steadyNow_.load() + step; }

    TempDir dir_;
    ScopedEnv home_;
    ScopedEnv issuer_;
    AgentCoreStandin::Server server_;
    LogCapture log_{"BrimelProxy"};
    BrimelProxy proxy_;
    ModuleManager manager_;
    ModuleDispatcher dispatcher_;
    // Starts at the clock's epoch and moves only through Advance, so refresh spacing does not
    // depend on how fast a test runs. It is atomic because the proxy may read it from other
    // threads while verifying.
    std::atomic<std::chrono::steady_clock::time_point> steadyNow_{std::chrono::steady_clock::time_point{}};
};

TEST_F(BrimelProxyTest, InitializeTakesTokenAndKeysAndNeverLogsSecrets) {
    // A day is well above the eight hours of remaining life below which a token is renewed, so the
    // token taken at start-up can be handed out again below.
    server_.SetTokenLifetime(std::chrono::hours(24));
    StartAndInitialize();
    EXPECT_EQ(Registrations(), 1);
    EXPECT_EQ(TokenRequests(), 1);
    EXPECT_EQ(KeyFetches(), 1);
    EXPECT_EQ(server_.Requests().at(0).fields.at(0),
              (std::pair<std::string, std::string>{"User-Agent", "qsm-downloader"}));

    const std::string token = proxy_.GetAuthorizationToken(false);
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(TokenRequests(), 1);  // reused: it expires in a day
    EXPECT_TRUE(proxy_.VerifyAuthorizationToken(server_.IssueToken("caller")));

    // The log prints a key's fields in alphabetical order, one per line and without commas, so the
    // expected text is built by hand and not taken from the JSON reply.
    const std::string keyText = "{\n\"alg\" : \"RS256\"\n\"e\" : \"" + server_.SigningKey()->ExponentB64() +
                                "\"\n\"kty\" : \"RSA\"\n\"n\" : \"" + server_.SigningKey()->ModulusB64() + "\"\n}";
    EXPECT_GE(log_.Find(Severity::debug, "] JWKS updated\n" + keyText), 0);
    EXPECT_GE(log_.Find(Severity::debug, "] Token issuer: brimel"), 0);
    EXPECT_GE(log_.Find(Severity::debug, "] Token updated"), 0);

    std::string basic;
    // The local copy keeps the request list alive for the whole loop. Index 1 is the token
    // request, which follows the registration and carries the credentials.
    const auto requests = server_.Requests();
    for (const auto& [name, value] : requests.at(1).fields) {
        // Six characters are the length of "Basic " in front of the encoded credentials. Other
        // header fields leave the value found so far as it is.
        basic = name == "Authorization" ? value.substr(6) : basic;  // the client id and secret
    }
    // An empty string is found at position 0 of every message, so without this check a missing
    // header would show up below as a leak in every record.
    ASSERT_FALSE(basic.empty());
    for (const auto& record : log_.Records()) {
        EXPECT_EQ(record.message.find(token), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find(basic), std::string::npos) << record.message;
    }
}

TEST_F(BrimelProxyTest, TokenIsReusedExactlyUpToTheEightHourEdge) {
    // 100000 seconds are almost 28 hours, so the token is also fresh by the real clock during
    // Initialize, and only the replaced clocks below bring it to the edge.
    const std::int64_t exp = NowSeconds() + 100000;
    server_.SetTokenExpiresAt(exp);
    StartAndInitialize();
    const Clock::time_point expiry{std::chrono::seconds(exp)};

    // Exactly eight hours of life are left here, which still counts as reusable. One second later,
    // with 7:59:59 left, the same call requests a new token.
    proxy_.SetClockForTesting([&] { return expiry - std::chrono::hours(8); });
    EXPECT_FALSE(proxy_.GetAuthorizationToken(false).empty());
    EXPECT_EQ(TokenRequests(), 1);

    proxy_.SetClockForTesting([&] { return expiry - std::chrono::hours(8) + std::chrono::seconds(1); });
    EXPECT_FALSE(proxy_.GetAuthorizationToken(false).empty());
    EXPECT_EQ(TokenRequests(), 2);
    EXPECT_EQ(Registrations(), 1);
}

TEST_F(BrimelProxyTest, TokenWithoutExpiryIsReusedUntilForced) {
    server_.SetTokenWithoutExpiry();
    StartAndInitialize();
    // Fifty years ahead any real expiry would have passed, so the unchanged request count shows
    // that a token without one is not given a default lifetime.
    proxy_.SetClockForTesting([] { return Clock::now() + std::chrono::hours(24 * 365 * 50); });
    EXPECT_FALSE(proxy_.GetAuthorizationToken(false).empty());
    EXPECT_EQ(TokenRequests(), 1);

    EXPECT_FALSE(proxy_.GetAuthorizationToken(true).empty());
    EXPECT_EQ(TokenRequests(), 2);
    EXPECT_EQ(Registrations(), 1);  // forced renewals never register again
}

TEST_F(BrimelProxyTest, FailuresAnswerEmptyAndTheNextCallTriesAgain) {
    StartAndInitialize();
    server_.Stop();
    // The count before the outage is the baseline, so the check below proves one error per failed
    // call, whatever start-up has logged.
    const int before = Count(log_, Severity::error);
    EXPECT_EQ(proxy_.GetAuthorizationToken(true), "");
    EXPECT_EQ(proxy_.GetAuthorizationToken(true), "");
    EXPECT_EQ(Count(log_, Severity::error), before + 2);
    EXPECT_GE(log_.Find(Severity::error, "] failed to retrieve access token for Agent Unit 'qsm-downloader-"), 0);

    server_.Start();  // the agent core comes back
    EXPECT_FALSE(proxy_.GetAuthorizationToken(true).empty());
    // The client registered before the outage is still used afterwards; only the token request is
    // repeated.
    EXPECT_EQ(Registrations(), 1);
}

TEST_F(BrimelProxyTest, FailedRegistrationIsRetriedAndFailedTokenRequestAlone) {
    server_.Start();
    // The lambda runs while the argument is evaluated, so the stop is set before Initialize
    // begins. Initialize then sends no request, and the first registration happens in the calls
    // below, where its reply can be chosen.
    proxy_.Initialize([&]() -> const ModuleDispatcher& {
        manager_.Stop();  // only set up the client
        return dispatcher_;
    }());

    server_.SetCannedReply("/idp/clients", CannedReply{500, "application/json", "{}"});
    EXPECT_EQ(proxy_.GetAuthorizationToken(false), "");
    EXPECT_GE(
        log_.Find(Severity::error,
                  "] failed to authenticate Agent Unit 'qsm-downloader'\n unexpected HTTP response status: 500\n"),
        0);
    server_.ClearCannedReplies();

    server_.SetCannedReply("/idp/token", CannedReply{500, "application/json", "{}"});
    EXPECT_EQ(proxy_.GetAuthorizationToken(false), "");
    server_.ClearCannedReplies();
    EXPECT_FALSE(proxy_.GetAuthorizationToken(false).empty());
    // The first call registers and gets 500, so it never asks for a token. The second registers
    // successfully but its token request fails, and the third repeats the token request alone.
    // That gives two registrations and two token requests.
    EXPECT_EQ(Registrations(), 2);
    EXPECT_EQ(TokenRequests(), 2);
}

TEST_F(BrimelProxyTest, InitializeWithStopAlreadySetContactsNobody) {
    server_.Start();
    manager_.Stop();
    // A stop before the first request is an orderly end and not a failure, hence the true result.
    EXPECT_TRUE(proxy_.Initialize(dispatcher_));
    EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(BrimelProxyTest, InitializeWaitsForTheAgentCoreAndEndsOnStop) {
    // The server is not started, so every registration fails and Initialize keeps trying. A future
    // from std::async waits in its destructor, so the fixture cannot be torn down while the call
    // still runs.
    auto initialized = std::async(std::launch::async, [&] { return proxy_.Initialize(dispatcher_); });
    // One error would only show a failed attempt; the second proves that Initialize tries again by
    // itself.
    EXPECT_TRUE(WaitFor([&] { return Count(log_, Severity::error, kNoAuthentication) >= 2; }));
    EXPECT_EQ(initialized.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_GE(Count(log_, Severity::error, kNoAuthentication), 2);
    manager_.Stop();
    ASSERT_EQ(initialized.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(initialized.get());
}

TEST_F(BrimelProxyTest, InitializeRecoversWhenTheAgentCoreComesBack) {
    auto initialized = std::async(std::launch::async, [&] { return proxy_.Initialize(dispatcher_); });
    ASSERT_TRUE(WaitFor([&] { return Count(log_, Severity::error, kNoAuthentication) >= 1; }));
    server_.Start();
    ASSERT_EQ(initialized.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(initialized.get());
    EXPECT_EQ(KeyFetches(), 1);
    // Accepting its own token shows that the proxy got both a token and the matching keys after
    // the late start of the server.
    EXPECT_TRUE(proxy_.VerifyAuthorizationToken(proxy_.GetAuthorizationToken(false)));
}

TEST_F(BrimelProxyTest, EmptyKeySetStillCompletesStartUp) {
    // A set without keys is a valid answer, so Initialize takes it as fetched and returns instead
    // of trying again.
    server_.SetCannedReply("/idp/keys", CannedReply{200, "application/json", R"({"keys":[]})"});
    StartAndInitialize();
    EXPECT_GE(log_.Find(Severity::debug, "] JWKS updated"), 0);
}

TEST_F(BrimelProxyTest, TokenOfARotatedKeyVerifiesOnTheSecondTry) {
    StartAndInitialize();
    server_.RotateKeys(/*keepOld=*/true);
    // The stored set does not know the new key, so the first try fails, the proxy fetches the set
    // and the second try succeeds. The fetch at start-up does not hold this one back, and the
    // failed first try is not logged as an error.
    EXPECT_TRUE(proxy_.VerifyAuthorizationToken(server_.IssueToken("caller")));
    EXPECT_EQ(KeyFetches(), 2);
    EXPECT_EQ(Count(log_, Severity::error), 0);

    // The stored set now holds the new key: no further fetch.
    EXPECT_TRUE(proxy_.VerifyAuthorizationToken(server_.IssueToken("caller")));
    EXPECT_EQ(KeyFetches(), 2);

    // Right after a refresh, a token of a newly rotated key is refused until
    // the next refresh is due, and accepted then.
    server_.RotateKeys(/*keepOld=*/false);  // one key replaced, fewer keys
    const std::string rotated = server_.IssueToken("caller");
    // The last fetch happened at the present clock value, so this stops one millisecond before the
    // next is allowed. The following single millisecond reaches the interval exactly, and that is
    // enough.
    Advance(BrimelProxy::kRefusalRefreshInterval - std::chrono::milliseconds(1));
    EXPECT_FALSE(proxy_.VerifyAuthorizationToken(rotated));
    EXPECT_EQ(KeyFetches(), 2);
    Advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(proxy_.VerifyAuthorizationToken(rotated));
    EXPECT_EQ(KeyFetches(), 3);
}

// Any local process can send refused tokens as fast as it likes: a token
// that is not an RS256 JWT fetches no keys (no key set could verify it), and
// refused RS256 tokens fetch at most once per interval, however many.
TEST_F(BrimelProxyTest, RefusedTokensFetchKeysAtMostOncePerIntervalAndNeverForMalformedOnes) {
    StartAndInitialize();
    const std::string good = server_.IssueToken("caller");
    // The header is cut off before the first dot and the rest keeps that dot, so a replaced header
    // can be put in front while payload and signature stay those of a good token.
    const std::string header = good.substr(0, good.find('.'));
    const std::string rest = good.substr(good.find('.'));
    auto encoded = [](const std::string& json) { return AgentCoreStandin::Base64UrlEncode(json); };
    const struct {
        const char* what;
        std::string token;
    } malformed[] = {
        {"one word", "x"},
        {"two parts", "a.b"},
        {"four parts", good + ".x"},
        {"not base64url", header + "+" + rest},
        {"header not JSON", encoded("not json") + rest},
        {"header without alg", encoded(R"({"typ":"JWT"})") + rest},
        {"alg none", encoded(R"({"alg":"none"})") + rest},
        {"alg HS256", encoded(R"({"alg":"HS256"})") + rest},
        {"alg not a string", encoded(R"({"alg":256})") + rest},
    };
    for (const auto& c : malformed) {
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(proxy_.VerifyAuthorizationToken(c.token)) << c.what;
            // A whole interval passes after every attempt, so a refresh would always be allowed
            // and only the token's form can be what prevents the fetch.
            Advance(BrimelProxy::kRefusalRefreshInterval);
        }
    }
    EXPECT_EQ(KeyFetches(), 1);  // the one at start-up

    auto foreign = AgentCoreStandin::RsaKey::Generate(2048);
    // Issuer and expiry are valid, which leaves the foreign signature as the only reason for
    // refusal.
    const std::string forged =
        AgentCoreStandin::SignJwt({{"alg", "RS256"}}, {{"iss", "brimel"}, {"exp", NowSeconds() + 600}}, *foreign);
    // Fifty attempts 10 ms apart span 490 ms from first to last. The first one fetches the keys
    // and the others fall within its interval, so the total rises from 1 to 2.
    for (int i = 0; i < 50; ++i) {
        EXPECT_FALSE(proxy_.VerifyAuthorizationToken(forged));
        Advance(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(KeyFetches(), 2);
    // The 27 are the nine malformed tokens, tried three times each.
    EXPECT_EQ(Count(log_, Severity::error, "Token verification failed"), 50 + 27);  // every refusal is still logged
    Advance(BrimelProxy::kRefusalRefreshInterval);
    EXPECT_FALSE(proxy_.VerifyAuthorizationToken(forged));
    EXPECT_EQ(KeyFetches(), 3);
    EXPECT_TRUE(proxy_.VerifyAuthorizationToken(good));  // every other verdict is unchanged
}

// The kept public keys follow the agent core's key set: a rotated set is used
// from the first token that needs it, and a token of a key that left the set
// is refused although its public key had been kept.
TEST_F(BrimelProxyTest, RotatedKeySetReplacesTheKeptKeys) {
    StartAndInitialize();
    const std::string oldToken = server_.IssueToken("caller");
    EXPECT_TRUE(proxy_.VerifyAuthorizationToken(oldToken));
    // The second verification runs with the public key already kept from the first, which is the
    // state that the rotation below must clear.
    EXPECT_TRUE(proxy_.VerifyAuthorizationToken(oldToken));
    EXPECT_EQ(KeyFetches(), 1);

    server_.RotateKeys(/*keepOld=*/false);
    EXPECT_TRUE(proxy_.VerifyAuthorizationToken(server_.IssueToken("caller")));
    EXPECT_EQ(KeyFetches(), 2);
    EXPECT_EQ(Count(log_, Severity::error), 0);

    Advance(BrimelProxy::kRefusalRefreshInterval);
    // Each refusal comes a full interval after the last fetch, so each one fetches again: two
    // fetches so far become four.
    EXPECT_FALSE(proxy_.VerifyAuthorizationToken(oldToken));
    Advance(BrimelProxy::kRefusalRefreshInterval);
    EXPECT_FALSE(proxy_.VerifyAuthorizationToken(oldToken));
    EXPECT_EQ(KeyFetches(), 4);
    // The report shows the key now in the set and not the one that signed the token, because the
    // old key has been replaced.
    EXPECT_EQ(Count(log_, Severity::error,
                    "] Token verification failed:\nReason: signature verification failed. "
                    "\nJWK:\n{\n\"alg\" : \"RS256\"\n\"e\" : \"AQAB\"\n\"kty\" : \"RSA\"\n\"n\" : \"" +
                        server_.SigningKey()->ModulusB64() + "\"\n}\n"),
              2);
    EXPECT_TRUE(proxy_.VerifyAuthorizationToken(server_.IssueToken("caller")));
}

// Each thread verifies with a verifier of its own: a key set stored from
// another thread applies to it from its next request, and what it
// remembered of the old set is gone with that set.
TEST_F(BrimelProxyTest, KeySetStoredByAnotherThreadAppliesAtOnce) {
    StartAndInitialize();
    const std::string oldToken = server_.IssueToken("caller");
    std::promise<bool> before;
    std::promise<bool> after;
    std::promise<void> rotated;
    // The promises fix the order between the threads: the worker verifies with the old set, waits
    // until the main thread has stored the new one, and only then tries the old token again.
    std::thread worker([&, go = rotated.get_future()] {
        before.set_value(proxy_.VerifyAuthorizationToken(oldToken) && proxy_.VerifyAuthorizationToken(oldToken));
        go.wait();
        after.set_value(proxy_.VerifyAuthorizationToken(oldToken));
    });
    EXPECT_TRUE(before.get_future().get());

    server_.RotateKeys(/*keepOld=*/false);
    EXPECT_TRUE(proxy_.VerifyAuthorizationToken(server_.IssueToken("caller")));  // stores the new set
    EXPECT_EQ(KeyFetches(), 2);
    rotated.set_value();
    EXPECT_FALSE(after.get_future().get());
    worker.join();
    EXPECT_EQ(KeyFetches(), 2);  // within the refresh interval: no fetch
    EXPECT_EQ(Count(log_, Severity::error, "Reason: signature verification failed. "), 1);
}

TEST_F(BrimelProxyTest, RefusedTokensCostOneFetchAndOneReportEach) {
    StartAndInitialize();
    auto foreign = AgentCoreStandin::RsaKey::Generate(2048);
    const std::string forged =
        AgentCoreStandin::SignJwt({{"alg", "RS256"}}, {{"iss", "brimel"}, {"exp", NowSeconds() + 600}}, *foreign);

    // An empty token is refused before any key is fetched or anything is logged, unlike other
    // malformed tokens, which are reported.
    EXPECT_FALSE(proxy_.VerifyAuthorizationToken(""));
    EXPECT_EQ(KeyFetches(), 1);
    EXPECT_EQ(Count(log_, Severity::error), 0);

    EXPECT_FALSE(proxy_.VerifyAuthorizationToken(forged));
    // Without this step the second refusal would fall within the interval of the first and the
    // total would stay at 2 instead of 3.
    Advance(BrimelProxy::kRefusalRefreshInterval);
    EXPECT_FALSE(proxy_.VerifyAuthorizationToken(forged));
    EXPECT_EQ(KeyFetches(), 3);
    EXPECT_EQ(Count(log_, Severity::error), 2);
    const std::string keyText = "{\n\"alg\" : \"RS256\"\n\"e\" : \"AQAB\"\n\"kty\" : \"RSA\"\n\"n\" : \"" +
                                server_.SigningKey()->ModulusB64() + "\"\n}";
    EXPECT_GE(
        log_.Find(Severity::error,
                  "] Token verification failed:\nReason: signature verification failed. \nJWK:\n" + keyText + "\n"),
        0);

    // A token that cannot be split is refused before a key is chosen, so the JWK part of the
    // report is empty.
    EXPECT_FALSE(proxy_.VerifyAuthorizationToken("garbage"));
    EXPECT_GE(log_.Find(Severity::error,
                        "] Token verification failed:\nReason: token is not three dot-separated "
                        "parts. \nJWK:\n\n"),
              0);

    // A negative lifetime issues a token that expired a minute ago but is otherwise good, so the
    // signature passes and the expiry decides.
    server_.SetTokenLifetime(std::chrono::seconds(-60));
    EXPECT_FALSE(proxy_.VerifyAuthorizationToken(server_.IssueToken("caller")));
    EXPECT_GE(log_.Find(Severity::error, "Reason: token expired. "), 0);
}

TEST_F(BrimelProxyTest, FailedKeyFetchKeepsTheStoredSet) {
    StartAndInitialize();
    const std::string good = server_.IssueToken("caller");
    server_.SetCannedReply("/idp/keys", CannedReply{503, "application/json", "{}"});
    // The extra character spoils the signature but leaves the RS256 header intact, so the proxy
    // still tries a refresh and meets the 503 reply.
    EXPECT_FALSE(proxy_.VerifyAuthorizationToken(server_.IssueToken("caller") + "x"));
    EXPECT_GE(log_.Find(Severity::error,
                        "] Failed to obtain JWKS: failed to retrieve verification keys\n "
                        "unexpected HTTP response status: 503\n"),
              0);
    EXPECT_TRUE(proxy_.VerifyAuthorizationToken(good));
}

TEST_F(BrimelProxyTest, ExpectedIssuerComesFromTheEnvironment) {
    // Overrides the fixture's setting for this test and has to come before Initialize. An empty
    // value is used as the expected issuer and does not fall back to "brimel", which applies when
    // the variable is not set.
    ScopedEnv issuer("AGENT_IDP_NAME", "");
    StartAndInitialize();
    EXPECT_GE(log_.Find(Severity::debug, "] AGENT_IDP_NAME: "), 0);
    EXPECT_FALSE(proxy_.VerifyAuthorizationToken(server_.IssueToken("caller")));  // iss "brimel" is not ""
    EXPECT_GE(log_.Find(Severity::error, "Reason: issuer does not match. "), 0);
}

TEST_F(BrimelProxyTest, ParallelVerificationsAndRenewals) {
    StartAndInitialize();
    const std::string token = server_.IssueToken("caller");
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                if (t == 0) {
                    proxy_.GetAuthorizationToken(true);
                } else {
                    accepted += proxy_.VerifyAuthorizationToken(token) ? 1 : 0;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Five of the six threads verify ten times each, so every verification must succeed while the
    // remaining thread keeps renewing the proxy's own token.
    EXPECT_EQ(accepted.load(), 50);
}

TEST(NestedExceptionToStr, IndentsEachLevel) {
    try {
        try {
            try {
                // The innermost exception is an int without a text, so the result has no line for
                // it. Each deeper level is indented by one more space and every line ends with a
                // line break.
                throw 5;
            } catch (...) {
                std::throw_with_nested(
                    std::system_error(std::make_error_code(std::errc::connection_refused), "connect"));
            }
        } catch (...) {
            std::throw_with_nested(std::runtime_error("failed to retrieve verification keys"));
        }
    } catch (const std::exception& e) {
        EXPECT_EQ(Korvane::Bax::NestedExceptionToStr(e),
                  "failed to retrieve verification keys\n connect: Connection refused\n");
    }
    EXPECT_EQ(Korvane::Bax::NestedExceptionToStr(std::runtime_error("plain")), "plain\n");
}

}  // namespace
