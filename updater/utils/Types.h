// Shared setting types of the updater: the updater mode, the settings-file
// priority, the folder record and the host address, with their text forms.
//
// Header-only; every function here is inline and safe to call from any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace Korvane::Updater {

namespace Types {

// How the updater gets its packages.
enum class UpdaterMode : std::int32_t {
    Misconfigured = 0,  // not configured
    Updater = 1,        // from other updater agents over BitTorrent
    UpdaterAgent = 2,   // from the update servers, while serving peers
};

// Text forms of the modes, as stored in the settings and written to logs.
inline constexpr char MOD_MIS[] = "Misconfigured";
inline constexpr char MOD_U[] = "Updater";
inline constexpr char MOD_UA[] = "UpdaterAgent";

// Which settings file is merged last and therefore wins.
enum class ConfigPriority : std::int32_t {
    Global = 0,
    User = 1,
};

inline constexpr char CONF_PRIORITY_GLOBAL[] = "global";
inline constexpr char CONF_PRIORITY_USER[] = "user";

// One folder record. `priority` tells where the folder came from:
// 2 when it was given on the command line, 0 for a default or a folder
// taken from the settings. (The name is spelled so throughout the system.)
struct PathSettigs {
    std::string path;
    std::uint32_t priority = 0;

    bool operator==(const PathSettigs&) const = default;
};

}  // namespace Types

// A host text and a port, as returned by the Configurator's address getters.
struct HostAddress {
    std::string host;
    std::uint16_t port = 0;

    bool operator==(const HostAddress&) const = default;
};

}  // namespace Korvane::Updater

namespace Korvane::Bax::Utils {

// Exact, case-sensitive. Throws std::runtime_error
// "unknown UpdaterMode: <text>" for any other text.
inline Korvane::Updater::Types::UpdaterMode GetUpdaterModeFromString(const std::string& text) {
    using Korvane::Updater::Types::UpdaterMode;
    namespace T = Korvane::Updater::Types;
    if (text == T::MOD_UA) return UpdaterMode::UpdaterAgent;
    if (text == T::MOD_U) return UpdaterMode::Updater;
    if (text == T::MOD_MIS) return UpdaterMode::Misconfigured;
    throw std::runtime_error("unknown UpdaterMode: " + text);
}

// Exact, case-sensitive. Throws std::runtime_error
// "unknown config priority: <text>" for any other text, the empty one included.
inline Korvane::Updater::Types::ConfigPriority GetConfigPriorityFromString(const std::string& text) {
    using Korvane::Updater::Types::ConfigPriority;
    namespace T = Korvane::Updater::Types;
    if (text == T::CONF_PRIORITY_GLOBAL) return ConfigPriority::Global;
    if (text == T::CONF_PRIORITY_USER) return ConfigPriority::User;
    throw std::runtime_error("unknown config priority: " + text);
}

// "Misconfigured", "Updater" or "UpdaterAgent". Throws std::runtime_error
// "unknown UpdaterMode" for a value outside the enumeration.
inline std::string UpdaterModeToString(Korvane::Updater::Types::UpdaterMode mode) {
    using Korvane::Updater::Types::UpdaterMode;
    namespace T = Korvane::Updater::Types;
    switch (mode) {
        case UpdaterMode::Misconfigured: return T::MOD_MIS;
        case UpdaterMode::Updater: return T::MOD_U;
        case UpdaterMode::UpdaterAgent: return T::MOD_UA;
    }
    throw std::runtime_error("unknown UpdaterMode");
}

// "global" or "user". Throws std::runtime_error "unknown config pritority"
// (the system's own text) for a value outside the enumeration.
inline std::string ConfigPriorityToString(Korvane::Updater::Types::ConfigPriority priority) {
    using Korvane::Updater::Types::ConfigPriority;
    namespace T = Korvane::Updater::Types;
    switch (priority) {
        case ConfigPriority::Global: return T::CONF_PRIORITY_GLOBAL;
        case ConfigPriority::User: return T::CONF_PRIORITY_USER;
    }
    throw std::runtime_error("unknown config pritority");
}

}  // namespace Korvane::Bax::Utils
