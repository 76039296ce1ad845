// Client of the agent core's identity service: unit registration, OAuth2
// tokens and the key set.
//
// Every operation opens its own connection to the agent core's unix socket
// (GetLocalIPCObjectName at the moment of the call), runs one exchange and
// closes it; nothing is shared between calls, so one client (or copies of
// it) may be used from several threads at once. Each operation blocks until
// its exchange ends; every step of an exchange has a time limit.
//
// Failures are thrown as std::runtime_error with the operation's own text,
// the cause nested inside (std::throw_with_nested). Nothing is retried or
// logged here.
#pragma once

#include "agentcore/BearerToken.h"
#include "agentcore/JWK.h"
#include "agentcore/OAuth2ClientCredentials.h"

#include <memory>
#include <string>

namespace Quorix {

class AuthClient {
public:
    AuthClient();

    // Registers the unit; "failed to authenticate Agent Unit '<unitName>'".
    OAuth2ClientCredentials AuthenticateAgentUnit(const std::string& unitName) const;

    // Client-credentials grant; "failed to retrieve access token for Agent Unit '<client id>'".
    BearerToken GetAccessToken(const OAuth2ClientCredentials& credentials) const;

    // JWT-bearer grant with `assertion` as given; "failed to retrieve upstream token".
    BearerToken GetUpstreamToken(const std::string& assertion) const;

    // The key set; "failed to retrieve verification keys".
    JWKSet GetVerificationKeys() const;

    // Call only inside an exception handler (outside one it ends the
    // program): true when the exception being handled, or one nested in it
    // at any depth, is a std::system_error meaning the agent core is not
    // there or the connection broke (no such file, connection refused,
    // reset or aborted, broken pipe, device busy).
    static bool IsRecoverableError();

    class Impl;

private:
    std::shared_ptr<const Impl> impl_;
};

}  // namespace Quorix
