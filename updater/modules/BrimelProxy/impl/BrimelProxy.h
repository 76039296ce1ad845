// The BrimelProxy module: holds the updater's bearer token and the agent
// core's key set, both obtained through the agent-core client library.
//
// Lock order: tokenMutex_, keysMutex_ and refreshMutex_ are never held
// together.
// The client secret and the token live only in memory and are never logged.
#pragma once

#include "framework/Module.h"
#include "modules/BrimelProxy/BrimelProxyInterface.h"

#include "agentcore/AuthClient.h"
#include "agentcore/TokenVerifier.h"
#include "utils/Mutex.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Korvane::Bax {

class BrimelProxy : public Module, public BrimelProxyInterface {
public:
    using Clock = std::chrono::system_clock;

    BrimelProxy();
    ~BrimelProxy() override;

    // Reads AGENT_IDP_NAME, makes the client, then blocks until a token and
    // the key set are in, trying again every second until the stop flag is
    // set. Always returns true.
    bool Initialize(const ModuleDispatcher& dispatcher) override;

    std::string GetAuthorizationToken(bool force) override;
    bool VerifyAuthorizationToken(const std::string& token) override;

    // Test seam: the wall clock against which the token's expiry is judged.
    // Set it before the module is used from other threads.
    void SetClockForTesting(std::function<Clock::time_point()> now) { now_ = std::move(now); }
    // Test seam: the monotonic clock that spaces key refreshes. Set it
    // before the module is used from other threads.
    void SetSteadyClockForTesting(std::function<std::chrono::steady_clock::time_point()> now) {
        steadyNow_ = std::move(now);
    }

    // Refused tokens trigger a fetch of the key set at most this often.
    static constexpr auto kRefusalRefreshInterval = std::chrono::seconds(5);

private:
    // Fetches the key set; true when the stored set was replaced (because it
    // changed, or `force`). False, with an error record, when the fetch failed.
    bool UpdateKeys(bool force);
    // Takes the one key refresh a refused token may trigger per interval:
    // true when the last one lies kRefusalRefreshInterval or more back.
    bool TakeRefusalRefresh();
    void ReadBrimelEnv();
    // This thread's verifier over the stored key set; see keysGeneration_.
    Quorix::TokenVerifier& ThreadVerifier() const;
    bool Verify(const std::string& token, std::string& report) const;

    std::unique_ptr<Quorix::AuthClient> client_;  // made in Initialize; its calls are independent
    Korvane::Mutex tokenMutex_;
    mutable Korvane::Mutex keysMutex_;
    Korvane::Mutex refreshMutex_;  // never held with another lock
    std::optional<Quorix::OAuth2ClientCredentials> credentials_ GUARDED_BY(tokenMutex_);
    std::optional<Quorix::BearerToken> token_ GUARDED_BY(tokenMutex_);
    // The stored key set with the public keys built from it so far; a new
    // set replaces it whole.
    std::shared_ptr<const Quorix::VerificationKeys> keys_ GUARDED_BY(keysMutex_) =
        std::make_shared<const Quorix::VerificationKeys>(Quorix::JWKSet{});
    // Names the stored key set (and issuer): a value no other set of any
    // proxy had, set anew under keysMutex_ with every change, read without
    // a lock. Each thread verifies with a verifier of its own, kept while
    // this value is unchanged, so that a request takes no lock and writes
    // no memory that other threads use.
    std::atomic<std::uint64_t> keysGeneration_;
    // When a refused token last triggered a key refresh; none yet while empty.
    std::optional<std::chrono::steady_clock::time_point> lastRefusalRefresh_ GUARDED_BY(refreshMutex_);
    std::string issuer_;  // set in Initialize, read-only afterwards
    std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
    std::function<std::chrono::steady_clock::time_point()> steadyNow_ = [] { return std::chrono::steady_clock::now(); };
};

// One line per level of `e` and its nested causes, the outermost first, each
// indented by its level in spaces and ended by a line break. A nested cause
// that is not a std::exception ends the chain.
std::string NestedExceptionToStr(const std::exception& e);

}  // namespace Korvane::Bax
