/*
 * Wraps a decoded token and answers questions about its claims from the stored JSON. Decoding
 * happens once, in the constructor, and a text that DecodeJwt refuses yields no object at all.
 */
#include "agentcore/BearerToken.h"

#include "agentcore/DecodedJwt.h"

#include <limits>
#include <typeinfo>

namespace Quorix {

BearerToken::BearerToken(const std::string& text)
    : jwt_(std::make_shared<const Internals::DecodedJwt>(Internals::DecodeJwt(text))) {}

const std::string& BearerToken::ToString() const { return jwt_->token; }

bool BearerToken::HasExpirationTime() const noexcept { return jwt_->payload.contains("exp"); }

bool BearerToken::NamesRs256() const noexcept {
    auto it = jwt_->header.find("alg");
    // The type test must come first: get_ref throws on a non-string, which would end the program
    // in a noexcept function.
    return it != jwt_->header.end() && it->is_string() && it->get_ref<const std::string&>() == "RS256";
}

std::chrono::system_clock::time_point BearerToken::GetExpirationTime() const {
    using Clock = std::chrono::system_clock;
    auto it = jwt_->payload.find("exp");
    if (it == jwt_->payload.end() || !it->is_number_integer()) {
        throw std::bad_cast();
    }
    // Claims beyond what the clock can hold saturate instead of overflowing.
    constexpr auto kMaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
    constexpr auto kMinSeconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::min()).count();
    // Unsigned values are compared before the signed read, where 18446744073709551615 would turn
    // into -1. With a nanosecond clock kMaxSeconds is 9223372036, so a claim of 10000000000 gives
    // max().
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxSeconds)) {
        return Clock::time_point::max();
    }
    std::int64_t seconds = it->get<std::int64_t>();
    if (seconds > kMaxSeconds) {
        return Clock::time_point::max();
    }
    if (seconds < kMinSeconds) {
        return Clock::time_point::min();
    }
    return Clock::time_point(std::chrono::seconds(seconds));
}

}  // namespace Quorix
