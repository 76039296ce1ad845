/*
 * Obtains this unit's bearer token and the agent core's verification keys, keeps both in memory
 * and checks callers' tokens against the keys. Initialize must run first, since it sets the issuer
 * and makes the client that the token and key fetches need. Checks normally run on a verifier
 * owned by the calling thread; a key or issuer change reaches it through keysGeneration_, which
 * makes the thread build a new one. A refused token can lead to a key fetch and a second check.
 * Failed fetches are logged and reported as an empty string or false.
 */
#include "modules/BrimelProxy/impl/BrimelProxy.h"

#include "agentcore/BearerToken.h"
#include "framework/ModuleDispatcher.h"
#include "logger/Log.h"
#include "logger/ScopeTracer.h"

#include <cstdlib>
#include <thread>

namespace Korvane::Bax {
namespace {

using Updater::ScopeTracer;
using Updater::Severity;

constexpr const char* kChannel = "BrimelProxy";
constexpr const char* kUnitName = "qsm-downloader";
constexpr auto kRenewalMargin = std::chrono::hours(8);
constexpr auto kRetryInterval = std::chrono::seconds(1);
// The wait between attempts looks at the stop flag this often.
constexpr auto kStopPoll = std::chrono::milliseconds(50);

// Calls itself once per nested cause, with `level` as the indent: an error "a" caused by "b" gives
// "a", then " b" on the next line. An exception without a nested cause makes rethrow_if_nested do
// nothing, which ends the recursion.
void Render(const std::exception& e, std::size_t level, std::string& text) {
    text += std::string(level, ' ') + e.what() + "\n";
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& nested) {
        Render(nested, level + 1, text);
    } catch (...) {
        // A cause of another type ends the chain.
    }
}

// Compares the sets in iteration order; two keys count as equal when neither sorts before the
// other. The size check must come first, because the loop tests only `left` against its end.
bool SameKeys(const Quorix::JWKSet& a, const Quorix::JWKSet& b) {
    if (a.size() != b.size()) {
        return false;
    }
    Quorix::JWK::Cmp less;
    for (auto left = a.begin(), right = b.begin(); left != a.end(); ++left, ++right) {
        if (less(*left, *right) || less(*right, *left)) {
            return false;
        }
    }
    return true;
}

// Only an RS256 JSON Web Token can pass the verifier, whatever the keys.
bool CouldBeVerified(const std::string& token) {
    // An exception while reading the token counts as "no", so malformed input does not use up the
    // refresh interval.
    try {
        return Quorix::BearerToken(token).NamesRs256();
    } catch (const std::exception&) {
        return false;
    }
}

// A value that no key set of any proxy in this process had before.
std::uint64_t NextKeysGeneration() {
    // Counting starts at 1, which leaves 0 free to mean "no verifier yet" in ThreadVerifier.
    // Relaxed order is enough for unique values; the release stores to keysGeneration_ do the
    // publishing.
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::string NestedExceptionToStr(const std::exception& e) {
    std::string text;
    Render(e, 0, text);
    return text;
}

BrimelProxy::BrimelProxy() : keysGeneration_(NextKeysGeneration()) {}
BrimelProxy::~BrimelProxy() = default;

void BrimelProxy::ReadBrimelEnv() {
    // The default applies only when the variable is unset; one set to an empty string is taken as
    // it is.
    if (const char* value = std::getenv("AGENT_IDP_NAME")) {
        KLOG(debug, kChannel) << "AGENT_IDP_NAME: " << value;
        issuer_ = value;
    } else {
        issuer_ = "brimel";
    }
    KLOG(debug, kChannel) << "Token issuer: " << issuer_;
}

bool BrimelProxy::Initialize(const ModuleDispatcher& dispatcher) {
    ReadBrimelEnv();
    {
        Korvane::MutexLock lock(keysMutex_);
        // Without a new value, a thread that already has a verifier would go on checking against
        // the previous issuer.
        keysGeneration_.store(NextKeysGeneration(), std::memory_order_release);  // the issuer is new
    }
    client_ = std::make_unique<Quorix::AuthClient>();
    if (dispatcher.IsStoped()) {
        return true;
    }
    for (;;) {
        // When only the key fetch failed, the next round reuses the stored token if it still has
        // the 8 hour margin.
        if (!GetAuthorizationToken(false).empty() && UpdateKeys(true)) {
            return true;
        }
        // Twenty naps of 50 ms make up the one second pause, so a stop request is noticed within
        // about one nap.
        for (auto waited = std::chrono::milliseconds(0); waited < kRetryInterval; waited += kStopPoll) {
            if (dispatcher.IsStoped()) {
                return true;
            }
            std::this_thread::sleep_for(kStopPoll);
        }
        if (dispatcher.IsStoped()) {
            return true;
        }
    }
}

std::string BrimelProxy::GetAuthorizationToken(bool force) {
    ScopeTracer tracer(Severity::trace, "GetAuthorizationToken", kChannel);
    Korvane::MutexLock lock(tokenMutex_);
    try {
        // With the clock at 10:00, a token expiring at 18:00 is reused and one expiring at 17:59
        // is renewed. A token without an expiry time is reused until `force` is set.
        bool reuse = token_ && !force &&
                     (!token_->HasExpirationTime() || token_->GetExpirationTime() >= now_() + kRenewalMargin);
        if (!reuse) {
            if (!client_) {
                throw std::runtime_error("agent-core client not created");
            }
            // The credentials outlive a failed token request, so the next attempt does not
            // authenticate the unit again.
            if (!credentials_) {
                credentials_ = client_->AuthenticateAgentUnit(kUnitName);
            }
            token_ = client_->GetAccessToken(*credentials_);
            KLOG(debug, kChannel) << "Token updated";
        }
        return token_->ToString();
    } catch (const std::exception& e) {
        KLOG(error, kChannel) << NestedExceptionToStr(e);
        return "";
    }
}

bool BrimelProxy::UpdateKeys(bool force) {
    std::string message;
    try {
        ScopeTracer tracer(Severity::trace, "UpdateKeys", kChannel);
        Korvane::MutexLock lock(keysMutex_);
        if (!client_) {
            throw std::runtime_error("agent-core client not created");
        }
        Quorix::JWKSet fetched = client_->GetVerificationKeys();
        // `force` lets Initialize count a successful fetch as success even when the set equals the
        // stored one, such as the empty set held at the start.
        if (!force && SameKeys(fetched, keys_->Keys())) {
            return false;
        }
        keys_ = std::make_shared<const Quorix::VerificationKeys>(std::move(fetched));
        // Stored after keys_ and under the same lock, so a thread that sees the new value and then
        // takes keysMutex_ finds the new set.
        keysGeneration_.store(NextKeysGeneration(), std::memory_order_release);
        message = "JWKS updated";
        for (const auto& key : keys_->Keys()) {
            message += '\n';
            message += key->ToString();
        }
    } catch (const std::exception& e) {
        KLOG(error, kChannel) << "Failed to obtain JWKS: " << NestedExceptionToStr(e);
        return false;
    }
    // Logged after the try block, when keysMutex_ is already released.
    KLOG(debug, kChannel) << message;
    return true;
}

bool BrimelProxy::TakeRefusalRefresh() {
    Korvane::MutexLock lock(refreshMutex_);
    const auto now = steadyNow_();
    // After a refresh at 100 s, a call at 104 s gets false and one at 105 s gets true.
    if (lastRefusalRefresh_ && now - *lastRefusalRefresh_ < kRefusalRefreshInterval) {
        return false;
    }
    // Recorded before the fetch starts, so a fetch that fails or finds no change uses up the
    // interval too.
    lastRefusalRefresh_ = now;
    return true;
}

Quorix::TokenVerifier& BrimelProxy::ThreadVerifier() const {
    struct Kept {
        std::uint64_t generation = 0;  // never a generation of a key set
        std::unique_ptr<Quorix::TokenVerifier> verifier;
    };
    thread_local Kept kept;
    if (kept.generation != keysGeneration_.load(std::memory_order_acquire)) {
        Korvane::MutexLock lock(keysMutex_);
        kept.verifier = std::make_unique<Quorix::TokenVerifier>(keys_, issuer_);
        // Set last, so if building the verifier throws, the old value stays and the next call
        // tries again. Relaxed order suffices because changes are stored under keysMutex_, held
        // here.
        kept.generation = keysGeneration_.load(std::memory_order_relaxed);
    }
    return *kept.verifier;
}

bool BrimelProxy::Verify(const std::string& token, std::string& report) const {
    const Quorix::TokenVerifier& verifier = ThreadVerifier();
    if (verifier.Verify(token)) {
        return true;
    }
    report = "Token verification failed:\n";
    // The errors belong to the Verify call just made; the verifier is this thread's own, so no
    // other thread's check can come between. An entry may have a null key, which is reported as
    // empty text.
    for (const auto& [key, reason] : verifier.GetErrors()) {
        report += "Reason: " + reason + ". \nJWK:\n" + (key ? key->ToString() : std::string()) + "\n";
    }
    return false;
}

bool BrimelProxy::VerifyAuthorizationToken(const std::string& token) {
    if (token.empty()) {
        return false;
    }
    std::string report;
    if (Verify(token, report)) {
        return true;
    }
    // A refused token may be signed by a key the agent core has just rotated
    // in, so the key set is fetched again, but not for a token that no key
    // set could verify, and at most once per interval: any local process can
    // send refused tokens as fast as it likes.
    if (CouldBeVerified(token) && TakeRefusalRefresh() && UpdateKeys(false)) {
        report.clear();
        // UpdateKeys has changed the generation, so this call builds a verifier over the new keys
        // before checking.
        if (Verify(token, report)) {
            return true;
        }
    }
    KLOG(error, kChannel) << report;
    return false;
}

Module* CreateBrimelProxy() { return new BrimelProxy(); }

}  // namespace Korvane::Bax
