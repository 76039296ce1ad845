// Outcome of one update-index download, and the text the update brain logs
// for it when it processes the outcome.
#pragma once

#include <cstdint>

namespace Korvane::Updater {

enum class UpdateIndexStatus : std::int32_t {
    Downloaded = 0,
    Error = 1,
    NotModified = 2,
    NoServers = 3,
    ServiceUnavailable = 4,
    InProgress = 5,
};

// "update index has been dowloaded", "update index error", ...; "" for a
// value outside the enumeration.
inline const char* UpdateIndexStatusText(UpdateIndexStatus status) {
    switch (status) {
        case UpdateIndexStatus::Downloaded: return "update index has been dowloaded";
        case UpdateIndexStatus::Error: return "update index error";
        case UpdateIndexStatus::NotModified: return "no new update index available";
        case UpdateIndexStatus::NoServers: return "no update servers provided";
        case UpdateIndexStatus::ServiceUnavailable: return "Update service is not available";
        case UpdateIndexStatus::InProgress: return "update index in progress";
    }
    return "";
}

}  // namespace Korvane::Updater
