/*
 * Maps error codes to client texts through a fixed table and builds the JSON error body from them.
 * ErrorBody takes its text from ErrorCodeText but keeps the original number, so codes that share
 * the generic text can still be told apart.
 */
#include "modules/LocalAPI/impl/ErrorCodeText.h"

#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace Korvane::Updater {

namespace {

// Must stay above kTexts, which copies it while the file's static objects are initialised in
// order.
const std::string kUnexpected = "Unexpected error happened.";

// Indexed by code - 1. Codes that clients have no better text for share the
// generic one.
const std::array<std::string, 19> kTexts = {
    "Network error.",
    kUnexpected,  // HttpError
    "Bad update index.",
    kUnexpected,  // UnexpectedError
    "Hash mismatch.",
    "Invalid cache path.",
    "No update servers configured.",
    "Update server(s) not available.",
    "Package not in current update index.",
    "Package not found on CDN (url is wrong?).",
    "Torrent activation failed.",
    kUnexpected,  // MagnetCreationFailed
    kUnexpected,  // AlreadyDownloaded
    "Wrong Token.",
    "No index urls configured.",
    "Indexes are either being downloaded or download is pending.",
    "Either internet is no available or DNS is misconfigured or it's cache is foul.",
    "Could not establish connection to download server.",
    "Download timedouted.",
};

}  // namespace

const std::string& ErrorCodeText(ErrorCode code) {
    const auto value = static_cast<std::uint32_t>(code);
    // Code 14 reads index 13, "Wrong Token."; 0 has to be caught first, since 0 - 1 would wrap
    // around in unsigned arithmetic.
    if (value < 1 || value > kTexts.size()) {
        return kUnexpected;
    }
    return kTexts[value - 1];
}

std::string ErrorBody(ErrorCode code) {
    nlohmann::json body;
    body["error"] = ErrorCodeText(code);
    body["error_code"] = static_cast<std::uint32_t>(code);
    return body.dump();
}

}  // namespace Korvane::Updater
