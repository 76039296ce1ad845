/*
 * Exercises client registration, token requests and key retrieval against a test server on a unix
 * socket, checking the exact request bytes going out and the exception chain coming back. The
 * fixture points BRIMEL_HOME at a fresh folder and starts the server there; a test then plants a
 * canned reply or a behaviour, calls the client and reads the recorded request. Failures are
 * compared as a chain: an outer message naming the operation, then its cause. The two tests at the
 * end do without the fixture, one to fail before any connection, the other to supply its own
 * listener.
 */
#include "agentcore/AuthClient.h"
#include "agentcore/LocalSyncHTTPConnection.h"
#include "agentcore/TokenVerifier.h"

#include "AgentCoreStandin.h"
#include "TestSupport.h"
#include "support/ForkedChild.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

namespace {

using AgentCoreStandin::CannedReply;
using AgentCoreTest::ExceptionChain;
using AgentCoreTest::ScopedEnv;
using AgentCoreTest::TempDir;

class AuthClientTest : public ::testing::Test {
protected:
    // The client member is built before this body starts the server, so constructing a client must
    // not need a listener.
    AuthClientTest() : env_("BRIMEL_HOME", dir_.Path()), server_(Options(dir_.Path())) { server_.Start(); }

    static AgentCoreStandin::Options Options(const std::string& home) {
        AgentCoreStandin::Options options;
        options.home = home;
        options.serveHttp = false;
        return options;
    }

    // Text of the newest request the server recorded, or an empty string when nothing has arrived.
    std::string LastRaw() const {
        auto requests = server_.Requests();
        return requests.empty() ? std::string() : requests.back().raw;
    }

    // The exception chain of `call`, outermost first; empty when it succeeded.
    template <class Call>
    static std::vector<std::string> Failure(Call call) {
        // Only std::exception is turned into a chain; anything else thrown by the call leaves this
        // helper and fails the test.
        try {
            call();
        } catch (const std::exception& e) {
            return ExceptionChain(e);
        }
        return {};
    }

    // Whether IsRecoverableError holds for the exception `call` throws.
    template <class Call>
    static bool Recoverable(Call call) {
        try {
            call();
        } catch (...) {
            // IsRecoverableError takes no argument and judges the exception being handled, so it
            // has to be called inside the handler. Catching everything lets a thrown int be judged
            // too.
            return Quorix::AuthClient::IsRecoverableError();
        }
        ADD_FAILURE() << "no exception";
        return false;
    }

    // Declaration order matters: the environment variable and the server options are both made
    // from the folder's path. Destruction runs backwards, so the folder is removed last, after the
    // server that works inside it.
    TempDir dir_;
    ScopedEnv env_;
    AgentCoreStandin::Server server_;
    Quorix::AuthClient client_;
};

// Walks the normal path once: register, fetch a token with the credentials received, fetch the
// keys, then verify that token with those keys.
TEST_F(AuthClientTest, RegistrationTokenAndKeysFitTogether) {
    Quorix::OAuth2ClientCredentials credentials = client_.AuthenticateAgentUnit("qsm-downloader");
    EXPECT_EQ(LastRaw(), "POST /idp/clients HTTP/1.1\r\nUser-Agent: qsm-downloader\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_FALSE(credentials.client_id.empty());
    EXPECT_FALSE(credentials.client_secret.empty());

    Quorix::BearerToken token = client_.GetAccessToken(credentials);
    EXPECT_TRUE(token.HasExpirationTime());

    Quorix::JWKSet keys = client_.GetVerificationKeys();
    EXPECT_EQ(LastRaw(), "GET /idp/keys HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_EQ(keys.size(), 1u);
    // The published modulus must be that of the server's signing key; otherwise the verification
    // below could not succeed.
    EXPECT_EQ((*keys.begin())->Get("n"), server_.SigningKey()->ModulusB64());
    Quorix::TokenVerifier verifier(keys, "brimel");
    EXPECT_TRUE(verifier.Verify(token.ToString()));
}

TEST_F(AuthClientTest, TokenRequestBytes) {
    const struct {
        Quorix::OAuth2ClientCredentials credentials;
        std::string basic;
    } cases[] = {
        {{"unit-1", "se:cret"}, "dW5pdC0xOnNlOmNyZXQ="},  // "unit-1:se:cret", not escaped
        {{"unit-1", ""}, "dW5pdC0xOg=="},                 // "unit-1:"
    };
    for (const auto& c : cases) {
        // The call has to fail, yet its request has been recorded by then, so the bytes can still
        // be compared. The length of 29 is 11 for "grant_type=" plus 18 for "client_credentials".
        EXPECT_FALSE(Failure([&] { client_.GetAccessToken(c.credentials); }).empty());  // unknown client: 401
        EXPECT_EQ(LastRaw(), "POST /idp/token HTTP/1.1\r\nUser-Agent: unit-1\r\nAuthorization: Basic " + c.basic +
                                 "\r\nContent-Length: 29\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                 "Host: 127.0.0.1\r\n\r\ngrant_type=client_credentials");
    }
}

// The grant type and assertion go into the body unescaped, giving a Content-Length of 70 here: 54
// up to the ampersand, 11 for "&assertion=" and 5 for the token. Unlike the client credentials
// request, this one carries no User-Agent or Authorization header.
TEST_F(AuthClientTest, UpstreamTokenRequestBytes) {
    Quorix::BearerToken token = client_.GetUpstreamToken("a.b+c");
    EXPECT_FALSE(token.ToString().empty());
    const std::string body = "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=a.b+c";
    EXPECT_EQ(LastRaw(), "POST /idp/token HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nContent-Type: application/x-www-form-urlencoded\r\nHost: 127.0.0.1\r\n\r\n" + body);
}

TEST_F(AuthClientTest, ConnectionReplacesTheCallersHost) {
    Quorix::Internals::LocalSyncHTTPConnection connection(server_.SocketPath());
    Quorix::Internals::HttpRequest request{boost::beast::http::verb::get, "/idp/keys", 11};
    // The caller sets Host first, yet it is expected after Accept and with another value: the
    // connection puts its own Host in place of this one when sending.
    request.set(boost::beast::http::field::host, "example.org");
    request.set(boost::beast::http::field::accept, "*/*");
    connection.Send(request);
    EXPECT_EQ(connection.Receive().result_int(), 200u);
    EXPECT_EQ(LastRaw(), "GET /idp/keys HTTP/1.1\r\nAccept: */*\r\nHost: 127.0.0.1\r\n\r\n");
}

// The checks run in the order status, empty body, content type, JSON, and the first that fails
// gives the cause. An empty text/plain reply therefore reports the empty body and not the type.
// Only 200 passes, so a 201 with a good body is refused, and the content type must match exactly,
// including case and without parameters. The last case nests 129 levels, the outer object plus 128
// arrays, one more than is accepted.
TEST_F(AuthClientTest, ReplyChecksRunInOrder) {
    const struct {
        CannedReply reply;
        std::string cause;
    } cases[] = {
        {{201, "application/json", R"({"keys":[]})"}, "unexpected HTTP response status: 201"},
        {{500, std::nullopt, ""}, "unexpected HTTP response status: 500"},
        {{200, std::nullopt, ""}, "HTTP response body is empty"},
        {{200, "text/plain", ""}, "HTTP response body is empty"},
        {{200, std::nullopt, "{}"}, "unexpected HTTP response content type: "},
        {{200, "application/json; charset=utf-8", "{}"},
         "unexpected HTTP response content type: application/json; charset=utf-8"},
        {{200, "Application/JSON", "{}"}, "unexpected HTTP response content type: Application/JSON"},
        {{200, "application/json", "{"},
         "failed to parse JSON document from HTTP response body: Missing a name for object member."},
        {{200, "application/json", "{} x"},
         "failed to parse JSON document from HTTP response body: The document root must not be followed by other "
         "values."},
        // Once overflowed the stack of rapidjson's recursive parser.
        {{200, "application/json", std::string(200000, '[')},
         "failed to parse JSON document from HTTP response body: nested too deeply"},
        {{200, "application/json", "{\"keys\":" + std::string(128, '[') + std::string(128, ']') + "}"},
         "failed to parse JSON document from HTTP response body: nested too deeply"},
    };
    for (const auto& c : cases) {
        server_.SetCannedReply("/idp/keys", c.reply);
        EXPECT_EQ(Failure([&] { client_.GetVerificationKeys(); }),
                  (std::vector<std::string>{"failed to retrieve verification keys", c.cause}))
            << c.reply.status << " " << c.reply.body;
    }
}

// Separates replies that are malformed as a whole from entries that are merely skipped. A root
// that is not an object, or a "keys" member that is missing or not an array, fails the call.
// Inside the array, a non-object or an object without "kty" is passed over. A member of the wrong
// type reads as empty, so a numeric "kty" still yields a key. Two keys differing only in "kid"
// collapse into one, and RSA comes before EC because the set runs in descending order. The deepest
// case is object, array and 126 more arrays: 128 levels.
TEST_F(AuthClientTest, KeySetShapes) {
    const std::string rsa = R"({"kty":"RSA","alg":"RS256","n":"AQAB","e":"AQAB","kid":"1"})";
    const struct {
        std::string body;
        std::vector<std::string> keys;  // kty/alg/n/e of each key in set order; "!" for the malformed error
    } cases[] = {
        {R"({"keys":{}})", {"!"}},
        {"[]", {"!"}},
        {R"({"other":[]})", {"!"}},
        {R"({"keys":[]})", {}},
        {R"({"keys":["x",{"alg":"RS256"},)" + rsa + "]}", {"RSA/RS256/AQAB/AQAB"}},
        {R"({"keys":[)" + rsa + "," + R"({"kty":"RSA","alg":"RS256","n":"AQAB","e":"AQAB","kid":"2"}]})",
         {"RSA/RS256/AQAB/AQAB"}},
        {R"({"keys":[{"kty":5,"alg":"RS256","n":7}]})", {"/RS256//"}},
        {R"({"keys":[{"kty":"EC"},)" + rsa + "]}", {"RSA/RS256/AQAB/AQAB", "EC///"}},
        // 128 levels are still read.
        {R"({"keys":[)" + rsa + "," + std::string(126, '[') + std::string(126, ']') + "]}", {"RSA/RS256/AQAB/AQAB"}},
    };
    for (const auto& c : cases) {
        server_.SetCannedReply("/idp/keys", CannedReply{200, "application/json", c.body});
        std::vector<std::string> got;
        try {
            // The request is made in the loop header, so a malformed reply throws before anything
            // is collected and the result is just "!".
            for (const auto& key : client_.GetVerificationKeys()) {
                got.push_back(key->Get("kty") + "/" + key->Get("alg") + "/" + key->Get("n") + "/" + key->Get("e"));
                // Validate refuses a key that holds a "kid" field, so this also shows that the
                // "kid" of the reply was not taken over.
                EXPECT_TRUE(key->Validate());
            }
        } catch (const std::exception& e) {
            EXPECT_EQ(ExceptionChain(e), (std::vector<std::string>{"failed to retrieve verification keys",
                                                                   "JWKS: malformed JSON in response"}));
            got.push_back("!");
        }
        EXPECT_EQ(got, c.keys) << c.body;
    }
}

// An array as root is reported as a missing 'client_id', not as a parse error. In the last case
// the value ends at its first NUL, giving "ab", and the first of two members with the same name
// wins over "second".
TEST_F(AuthClientTest, RegistrationReplyMembers) {
    const struct {
        std::string body;
        std::string cause;  // "" when it succeeds
        std::string clientId;
    } cases[] = {
        {R"({"client_id":"a"})", "JSON document doesn't contain 'client_secret' member", ""},
        {R"({"client_id":"a","client_secret":5})",
         "member 'client_secret' of JSON document has value whose type isn't a string", ""},
        {R"(["client_id"])", "JSON document doesn't contain 'client_id' member", ""},
        {R"({"client_id":"ab\u0000cd","client_secret":"s","client_id":"second"})", "", "ab"},
    };
    for (const auto& c : cases) {
        server_.SetCannedReply("/idp/clients", CannedReply{200, "application/json", c.body});
        std::vector<std::string> chain;
        Quorix::OAuth2ClientCredentials credentials;
        try {
            credentials = client_.AuthenticateAgentUnit("qsm-downloader");
        } catch (const std::exception& e) {
            chain = ExceptionChain(e);
        }
        // The empty cause marks the case that must succeed; for the others the outer message has
        // to name the agent unit that was asked for.
        if (c.cause.empty()) {
            EXPECT_TRUE(chain.empty());
            EXPECT_EQ(credentials.client_id, c.clientId);
        } else {
            EXPECT_EQ(chain, (std::vector<std::string>{"failed to authenticate Agent Unit 'qsm-downloader'", c.cause}));
        }
    }
}

// The HTTP reply and its JSON are in order here; the failure comes from reading "abc" as a token,
// and it is still wrapped in the message that names the client id.
TEST_F(AuthClientTest, AccessTokenThatIsNotAJwt) {
    server_.SetCannedReply("/idp/token", CannedReply{200, "application/json", R"({"access_token":"abc"})"});
    auto chain = Failure([&] { client_.GetAccessToken({"id-7", "secret"}); });
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "failed to retrieve access token for Agent Unit 'id-7'");
    EXPECT_EQ(chain[1], "token is not three dot-separated parts");
}

// The client id is sent as the User-Agent header, where a CR LF would begin a header line of its
// own. The value is refused before anything is sent, which is why the server must have recorded no
// request.
TEST_F(AuthClientTest, ClientIdWithLineBreakIsNotSent) {
    auto chain = Failure([&] { client_.GetAccessToken({"id\r\nX-Injected: 1", "secret"}); });
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[1], "header value contains a line break or NUL");
    EXPECT_TRUE(server_.Requests().empty());
}

// Failures to reach the server count as recoverable: a missing socket file, a refused connection,
// a broken pipe. An answer with a bad status, a reply cut short and exceptions without a system
// error underneath do not.
TEST_F(AuthClientTest, RecoverableErrors) {
    auto keys = [&] { client_.GetVerificationKeys(); };

    server_.SetCannedReply("/idp/keys", CannedReply{500, "application/json", "{}"});
    EXPECT_FALSE(Recoverable(keys));
    // Without this the planted 500 would stay in force for the checks that follow.
    server_.ClearCannedReplies();

    server_.SetBehaviour(AgentCoreStandin::Behaviour::CloseAfterRequest);
    EXPECT_FALSE(Recoverable(keys));  // an orderly close cuts the reply short
    // An rfind from position 0 that returns 0 is a starts-with test, leaving the system's own
    // wording after the prefix open.
    EXPECT_EQ(Failure(keys).at(1).rfind("failed to read HTTP response from connection", 0), 0u);

    server_.Stop();  // socket file gone
    EXPECT_TRUE(Recoverable(keys));
    try {
        keys();
    } catch (const std::exception& e) {
        try {
            // The system error lies one level down, so it is rethrown here to compare its code and
            // not just its text.
            std::rethrow_if_nested(e);
        } catch (const std::system_error& cause) {
            EXPECT_EQ(cause.code(), std::errc::no_such_file_or_directory);
            EXPECT_EQ(std::string(cause.what()).rfind("failed to create local synchronous HTTP connection", 0), 0u);
        }
    }

    // A socket file nobody listens on.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", server_.SocketPath().c_str());
    // Binding works because the stopped server left no file at this path. With no listen call
    // after it, a connect finds the file but is refused.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_TRUE(Recoverable(keys));
    close(fd);

    EXPECT_FALSE(Recoverable([] { throw std::runtime_error("plain"); }));
    EXPECT_FALSE(Recoverable([] { throw 5; }));
    // The system error is hidden below a plain runtime_error, so the answer must come from
    // searching the nested exceptions and not just the outermost.
    EXPECT_TRUE(Recoverable([] {
        try {
            throw std::system_error(std::make_error_code(std::errc::broken_pipe));
        } catch (...) {
            std::throw_with_nested(std::runtime_error("middle"));
        }
    }));
}

// The server takes the request and never answers; the 200 ms limit given to the connection has to
// end the wait. The error carries timed_out under the same prefix as a reply cut short, so the
// code is what tells the two apart.
TEST_F(AuthClientTest, SilentAgentCoreRunsIntoTheTimeLimit) {
    server_.SetBehaviour(AgentCoreStandin::Behaviour::Silent);
    Quorix::Internals::LocalSyncHTTPConnection connection(server_.SocketPath(), std::chrono::milliseconds(200));
    Quorix::Internals::HttpRequest request{boost::beast::http::verb::get, "/idp/keys", 11};
    connection.Send(request);
    try {
        connection.Receive();
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::timed_out);
        EXPECT_EQ(std::string(e.what()).rfind("failed to read HTTP response from connection", 0), 0u);
    }
}

TEST(AuthClientPath, SocketPathTooLongFailsBeforeConnecting) {
    // The home has 105 characters and the fixed socket suffix 27, so the path of 132 cannot fit
    // into sun_path, which holds 104 bytes on macOS and 108 on Linux.
    ScopedEnv env("BRIMEL_HOME", "/tmp/" + std::string(100, 'x'));
    Quorix::AuthClient client;
    try {
        client.GetVerificationKeys();
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "failed to retrieve verification keys");
        try {
            std::rethrow_if_nested(e);
            // std::system_error derives from std::runtime_error, so its handler must come first;
            // in the other order a system error would slip into the branch that is meant to pass.
            ADD_FAILURE() << "no nested cause";
        } catch (const std::system_error&) {
            ADD_FAILURE() << "a name that is too long is not a system error";
        } catch (const std::runtime_error& cause) {
            EXPECT_NE(std::string(cause.what()).find("too long"), std::string::npos) << cause.what();
        }
        // The inner handlers have ended by now, so the exception being handled is the outer one
        // again, and it must count as not recoverable.
        EXPECT_FALSE(Quorix::AuthClient::IsRecoverableError());
    }
}

// A peer that is neither root nor our own user is not the agent core.
TEST(AuthClientPeer, PeerOfAnotherUserIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a listener under another user";
    }
    TempDir dir;
    // The folder is made by root, while the child creates its socket in it as user 65534 and needs
    // write access for that.
    std::filesystem::permissions(dir.Path(), std::filesystem::perms::all);
    const std::string path = dir.Path() + "/peer.sock";
    // The child writes one byte here once it listens, so the parent does not try to connect too
    // early.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    Korvane::Test::ForkedChild child([&] {
        // The group has to be dropped first: after setuid the process no longer has the right to
        // change it.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            return 1;
        }
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0) {
            return 1;
        }
        char byte = 1;
        (void)!write(ready[1], &byte, 1);
        // Keeps the process, and with it the listening socket, alive until the parent kills it.
        pause();
        return 0;
    });
    ASSERT_TRUE(child.Started());
    // With the parent's copy of the write end closed, a child that exits early makes the read
    // below return 0 and fail the assertion instead of blocking forever.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    try {
        // The refusal comes from the constructor itself, before a request could be sent.
        Quorix::Internals::LocalSyncHTTPConnection connection(path);
        ADD_FAILURE() << "connected to a foreign peer";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::permission_denied);
    }
    child.Kill();
}

}  // namespace
