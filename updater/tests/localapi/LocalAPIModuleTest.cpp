// The LocalAPI module: start order, address registration, server life, and
// the status, cache and health routes.
#include "LocalApiTestSupport.h"
#include "support/WaitFor.h"

#include <nlohmann/json.hpp>

namespace LocalApiTest {
namespace {

// Target of the PUT with which the module announces its address. The last segment is also the key
// under which the agent core keeps the location.
constexpr const char* kUnitPath = "/api/agent/v1/units/qsm-downloader";

// Adds helpers that read the recorded requests and log records in order, since many of these tests
// are about what happened before what.
class LocalAPIModuleTest : public LocalApiFixture {
protected:
    // Keeps only PUTs that came over TCP to the unit path, in recorded order, so the first attempt
    // is at index 0 and a retry at index 1.
    std::vector<AgentCoreStandin::RecordedRequest> Registrations() {
        std::vector<AgentCoreStandin::RecordedRequest> found;
        for (auto& request : agentCore_.Requests()) {
            if (!request.unixSocket && request.method == "PUT" && request.target == kUnitPath) found.push_back(request);
        }
        return found;
    }
    // Header names are compared without regard to case, as HTTP requires. The first match wins,
    // and a missing header gives an empty string.
    static std::string Field(const AgentCoreStandin::RecordedRequest& request, const std::string& name) {
        for (const auto& [key, value] : request.fields) {
            if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
        }
        return {};
    }
    // Index of the first LocalAPI record containing `text`, -1 when none.
    int Index(const std::string& text) {
        const auto records = apiLog_.Records();
        for (size_t i = 0; i < records.size(); ++i) {
            if (records[i].message.find(text) != std::string::npos) return static_cast<int>(i);
        }
        return -1;
    }
};

// Pins the order of a start: the brain reloads before the peer API does and before anything is
// sent to the agent core.
TEST_F(LocalAPIModuleTest, ReloadsThenServesThenRegistersTheAddress) {
    Register();
    // The -1 would remain if the hook never ran, so the comparisons with 0 below also prove that
    // it did.
    int putsAtBrainReload = -1;
    int peerReloadsAtBrainReload = -1;
    brain_->SetReloadHook([&] {
        putsAtBrainReload = agentCore_.Count("PUT", kUnitPath);
        peerReloadsAtBrainReload = peerApi_->reloads;
    });
    // Booting without the wait is the point: the checks below must hold as soon as the start
    // returns.
    Boot(false);
    // The start returned: the server listens and the address is registered.
    EXPECT_TRUE(Listening(port_));
    EXPECT_EQ(putsAtBrainReload, 0);
    EXPECT_EQ(peerReloadsAtBrainReload, 0);
    EXPECT_EQ(peerApi_->reloads, 1);

    const auto puts = Registrations();
    ASSERT_EQ(puts.size(), 1u);
    const std::string location = "http://127.0.0.1:" + std::to_string(port_);
    EXPECT_EQ(puts[0].body, R"({"location":")" + location + R"("})");
    EXPECT_EQ(Field(puts[0], "Content-Type"), "application/json");
    const std::string authorization = Field(puts[0], "Authorization");
    // rfind with position 0 tests for a prefix. The 7 below is the length of "Bearer " with its
    // space.
    ASSERT_EQ(authorization.rfind("Bearer ", 0), 0u);
    const std::string token = authorization.substr(7);
    EXPECT_FALSE(token.empty());
    EXPECT_EQ(agentCore_.UnitLocations().at("qsm-downloader"), location);

    const std::string url = "http://127.0.0.1:" + std::to_string(agentCore_.HttpPort()) + kUnitPath;
    EXPECT_TRUE(Contains(apiLog_, Severity::debug, "] Sending '{\"location\":\"" + location + "\"}' to '" + url + "'"));
    EXPECT_TRUE(Contains(apiLog_, Severity::debug, "] successfully update location for brimel"));
    EXPECT_TRUE(Contains(apiLog_, Severity::info, "RunningThread() started."));
    EXPECT_TRUE(Contains(apiLog_, Severity::info, "] Starting local API on 127.0.0.1:" + std::to_string(port_)));
    // The token must not show up in any record, although the request body and URL are logged.
    for (const auto& record : apiLog_.Records()) {
        EXPECT_EQ(record.message.find(token), std::string::npos) << record.message;
    }

    manager_.Destroy();  // throws when a handle is still held
    EXPECT_FALSE(Listening(port_));
    EXPECT_TRUE(Contains(apiLog_, Severity::info, "RunningThread() finished. Elapsed "));
}

// The first token is refused, so the module asks again with force set and repeats the PUT with the
// new token.
TEST_F(LocalAPIModuleTest, RefusedTokenIsRenewedOnceByForce) {
    Register();
    proxy_->staleUnforced = true;
    Boot();
    const auto puts = Registrations();
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(Field(puts[0], "Authorization"), "Bearer stale-token");
    EXPECT_NE(Field(puts[1], "Authorization"), "Bearer stale-token");
    const auto forces = proxy_->Forces();
    ASSERT_GE(forces.size(), 2u);
    // Only the last two flags are compared, because tokens may have been asked for earlier. The
    // size check above keeps end() - 2 within the vector.
    EXPECT_EQ(std::vector<bool>(forces.end() - 2, forces.end()), (std::vector<bool>{false, true}));
    const int warning = Index(
        "] Couldn't send location request to brimel due authorization issues. Trying to "
        "refresh auth token.");
    EXPECT_GE(warning, 0);
    // Index gives -1 for a missing record, so the warning is checked first; otherwise any success
    // record would count as later.
    EXPECT_GT(Index("] successfully update location for brimel"), warning);
}

// A 401 for every attempt ends after one retry. The failure costs only the registration: the
// reloads and the server go on as usual.
TEST_F(LocalAPIModuleTest, TwoRefusalsAreOnlyLogged) {
    agentCore_.SetCannedReply(kUnitPath, {401, "application/json", "{}"});
    Boot();  // the server starts all the same
    EXPECT_EQ(Registrations().size(), 2u);
    EXPECT_TRUE(Contains(apiLog_, Severity::error, "] brimel returns code: 401"));
    EXPECT_EQ(brain_->Count("ReloadSettings"), 1);
    EXPECT_EQ(peerApi_->reloads, 1);
    EXPECT_EQ(Call("GET", "/healthcheck").status, 200);
}

// Only an authorisation refusal leads to a new token and a second PUT; a 500 is logged after the
// first.
TEST_F(LocalAPIModuleTest, ServerErrorOfTheAgentCoreIsNotRetried) {
    agentCore_.SetCannedReply(kUnitPath, {500, "application/json", "{}"});
    Boot();
    EXPECT_EQ(Registrations().size(), 1u);
    EXPECT_TRUE(Contains(apiLog_, Severity::error, "] brimel returns code: 500"));
    EXPECT_FALSE(Contains(apiLog_, Severity::warning, "Trying to refresh auth token."));
}

// Having no connection at all is treated more strictly than an error reply: the start throws.
TEST_F(LocalAPIModuleTest, UnreachableAgentCoreFailsTheStart) {
    Register();
    // A port that was just found free has nobody listening, so the connection fails.
    configurator_->SetBrimelAddress("127.0.0.1:" + std::to_string(FreeLoopbackPort()));
    EXPECT_THROW(Boot(false), std::exception);
    // Both reloads come before the registration, so they have already happened when the start
    // fails.
    EXPECT_EQ(brain_->Count("ReloadSettings"), 1);
    EXPECT_EQ(peerApi_->reloads, 1);
    EXPECT_FALSE(Listening(port_));  // a start that failed leaves nothing serving
    manager_.Destroy();
    EXPECT_FALSE(Listening(port_));
}

// The wildcard address is announced unchanged, not replaced by a reachable one. The server still
// answers on loopback, which the wildcard covers.
TEST_F(LocalAPIModuleTest, ListenHostIsSentAsConfigured) {
    Register();
    configurator_->SetUpdaterListen("0.0.0.0:" + std::to_string(port_));
    Boot();
    const auto puts = Registrations();
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].body, "{\"location\":\"http://0.0.0.0:" + std::to_string(port_) + "\"}");
    EXPECT_EQ(Exchange(port_, MakeRequest("GET", "/healthcheck")).status, 200);
}

// The module must own its port before announcing it; otherwise the agent core would send callers
// to a foreign program.
TEST_F(LocalAPIModuleTest, TakenPortFailsTheStartAndIsNeverRegistered) {
    Register();
    // A plain listening socket takes the port that Register picked, and stays open until the
    // modules are destroyed.
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    std::string failure;
    try {
        Boot(false);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // The text is compared in full: the address, the failing call and the system's wording for a
    // port in use.
    EXPECT_EQ(failure, "cannot listen on 127.0.0.1:" + std::to_string(port_) + ": bind: Address already in use");
    EXPECT_TRUE(Registrations().empty()) << "another program's port was registered as ours";

    const int failed = Index("] Failed: ");
    ASSERT_GE(failed, 0);
    EXPECT_EQ(apiLog_.Records()[failed].severity, Severity::error);
    const int finished = Index("RunningThread() finished.");
    EXPECT_GE(finished, 0);
    EXPECT_LT(finished, failed);  // the tracer ends before the failure is told
    manager_.Destroy();
    ::close(blocker);
}

// Shuts down directly after the start, with no wait and no request in between.
TEST_F(LocalAPIModuleTest, StopRightAfterStartEndsCleanly) {
    Boot(false);
    manager_.Destroy();  // may come before the server thread built its server
    EXPECT_FALSE(Listening(port_));
}

TEST_F(LocalAPIModuleTest, StatusAndCacheRoutes) {
    Boot();
    // The usage comes first and the limit second, here 200 * 1024 * 1024 = 209715200 bytes; the
    // JSON lists them the other way round.
    brain_->SetStatus(0, 209715200);
    RawResponse response = Call("GET", "/qsm_downloader/api/1/status?ignored=1");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"cache_size":209715200,"cache_usage":0})");
    // These JSON replies carry no header of their own, not even a Content-Type.
    EXPECT_TRUE(OwnHeaders(response).empty());

    // Dropping twice shows that a repeated call succeeds too and that each one reaches the brain.
    for (int i = 0; i < 2; ++i) {
        response = Call("POST", "/qsm_downloader/api/1/drop_cache?x=1", "ignored body");
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, R"({"result":"ok"})");
        EXPECT_TRUE(OwnHeaders(response).empty());
    }
    EXPECT_EQ(brain_->Count("DropCache"), 2);
    // The request is logged with its query, although the query plays no part in choosing the
    // route.
    EXPECT_TRUE(Contains(apiLog_, Severity::debug, "] [ >>>>>>>>> REST ]: /qsm_downloader/api/1/drop_cache?x=1"));

    // A known path with the wrong method is answered 404, as is a GET on settings_pack.
    EXPECT_EQ(Call("GET", "/qsm_downloader/api/1/drop_cache").status, 404);
    EXPECT_EQ(Call("POST", "/qsm_downloader/api/1/status").status, 404);
    EXPECT_EQ(Call("GET", "/qsm_downloader/api/1/settings_pack").status, 404);
}

}  // namespace
}  // namespace LocalApiTest
