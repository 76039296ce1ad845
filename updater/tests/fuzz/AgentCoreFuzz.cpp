#include <stdlib.h>

#include <exception>
#include <memory>

#include "AgentCoreStandin.h"
#include "agentcore/AuthClient.h"
#include "agentcore/TokenVerifier.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/FuzzTargets.h"

namespace Korvane::Fuzz {
namespace {

// A stand-in agent core whose replies the input replaces, and the key set
// it really serves.
struct AgentCoreRig {
    AgentCoreRig() {
        QuietLogs();
        setenv("BRIMEL_HOME", ScratchFolder().c_str(), 1);
        AgentCoreStandin::Options options;
        options.home = ScratchFolder();
        options.serveHttp = false;
        options.keyBits = 1024;
        server = std::make_unique<AgentCoreStandin::Server>(options);
        server->Start();
        keys = client.GetVerificationKeys();
        token = server->IssueToken("fuzz");
    }

    std::unique_ptr<AgentCoreStandin::Server> server;
    Quorix::AuthClient client;
    Quorix::JWKSet keys;
    std::string token;
};

AgentCoreRig& Rig() {
    static AgentCoreRig rig;
    return rig;
}

void Verify(const Quorix::JWKSet& keys, const std::string& token) {
    Quorix::TokenVerifier verifier(keys, "brimel");
    verifier.Verify(token);
    verifier.GetErrors();
}

}  // namespace

void FuzzAgentCore(const std::uint8_t* data, std::size_t size) {
    AgentCoreRig& rig = Rig();
    // The selector byte must exist; with a size of 1 the body is just empty.
    if (size == 0) return;
    const std::string body = Text(data + 1, size - 1);
    try {
        switch (data[0] % 3) {
            case 0: {
                rig.server->SetCannedReply("/idp/keys", {200, "application/json", body});
                const Quorix::JWKSet keys = rig.client.GetVerificationKeys();
                // An exception from a key skips Verify for this input.
                for (const auto& key : keys) key->Validate();
                Verify(keys, rig.token);
                break;
            }
            case 1: {
                rig.server->SetCannedReply("/idp/token", {200, "application/json", body});
                const Quorix::BearerToken token = rig.client.GetAccessToken({"fuzz-id", "fuzz-secret"});
                token.HasExpirationTime();
                Verify(rig.keys, token.ToString());
                break;
            }
            default: Verify(rig.keys, body); break;
        }
    } catch (const std::exception&) {
        // Refused like any malformed reply.
    }
    // Reached after a refusal too, since the catch above swallows it.
    rig.server->ClearCannedReplies();
    rig.server->ClearRequests();
}

// Two seeds for each path, marked by a leading byte of 0, 1 or 2.
Seeds FuzzAgentCoreSeeds() {
    const std::string rsa = R"({"kty":"RSA","alg":"RS256","use":"sig","n":"AQAB","e":"AQAB","kid":"1"})";
    return {
        std::string(1, '\0') + R"({"keys":[)" + rsa + R"(,{"kty":"EC"},"x"]})",
        std::string(1, '\0') + R"({"keys":{}})",
        std::string(1, '\1') + R"({"access_token":"eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJicmltZWwiLCJleHAiOjF9.AA"})",
        std::string(1, '\1') + R"({"access_token":7})",
        std::string(1, '\2') + "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJicmltZWwifQ.c2ln",
        std::string(1, '\2') + "e30.e30.",
    };
}

}  // namespace Korvane::Fuzz
