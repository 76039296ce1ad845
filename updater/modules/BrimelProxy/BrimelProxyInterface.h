// The updater's contact with the agent core's identity service, as other
// modules see it: this unit's bearer token and the check of callers' tokens.
// Both operations may be called from any number of threads at once.
#pragma once

#include <string>

namespace Korvane::Bax {

class BrimelProxyInterface {
public:
    // This unit's bearer token (the raw JWT text), reused while it expires
    // no sooner than 8 hours from now, else (or with `force`) renewed from
    // the agent core. "" when the agent core could not give one; the failure
    // is logged. Never throws.
    virtual std::string GetAuthorizationToken(bool force) = 0;

    // Whether `token` is an RS256 token of the agent core's keys naming the
    // expected issuer and valid now. A refused RS256 token fetches the key
    // set again and is verified once more, at most once every 5 seconds
    // across all callers; any other refused token fetches nothing. So a
    // token of a key the agent core has just rotated in is accepted within
    // 5 seconds. Never throws.
    virtual bool VerifyAuthorizationToken(const std::string& token) = 0;

protected:
    // The module is owned and deleted as a Module, never through this interface.
    ~BrimelProxyInterface() = default;
};

class Module;

// Factory registered under the name "BrimelProxy"; the registry owns the result.
Module* CreateBrimelProxy();

}  // namespace Korvane::Bax
