/*
 * Takes a JSON settings document through three stages: some values are read into a Collected and
 * checked, others are set on the configuration at once, and the collected ones are set after them.
 * Helpers that refuse write the answer themselves and return false, so the route just returns. One
 * mutex is held from the priority check to the answer, which keeps two documents from mixing in
 * the configuration. The brain and the peer API reload last, once the setters have run. An absent
 * key leaves its setting alone, except that the agents list follows the mode.
 */
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "http/JsonValue.h"
#include "logger/Log.h"
#include "modules/Configurator/Configurator.h"
#include "modules/InternalAPI/InternalAPI.h"
#include "modules/LocalAPI/impl/ErrorCodeText.h"
#include "modules/LocalAPI/impl/LocalRoutes.h"
#include "modules/LocalAPI/impl/Result.h"
#include "modules/UpdaterBrain/UpdaterBrain.h"
#include "utils/NetworkUtils.h"

namespace Korvane::Updater {

namespace {

using Korvane::Bax::Http::JsonValue;

constexpr const char* kChannel = "LocalAPI";
constexpr const char* kAuthTokenKey = "AuthToken";
constexpr const char* kTokenMask = "********";

// The body for the log: every "AuthToken" member, at any depth, has its
// value replaced, whatever its type. Only called with a body that parsed.
std::string MaskedBody(const std::string& body) {
    // The ordered type keeps members in the order the client sent them, so the log line can be
    // compared with the request.
    nlohmann::ordered_json document = nlohmann::ordered_json::parse(body);
    // A lambda cannot name itself, so it receives itself as its first argument to recurse through
    // objects and arrays. For example {"a":[{"AuthToken":5}],"AuthToken":{"x":1}} becomes
    // {"a":[{"AuthToken":"********"}],"AuthToken":"********"}; a masked value is not descended
    // into.
    auto mask = [](auto& self, nlohmann::ordered_json& node) -> void {
        if (node.is_object()) {
            for (auto& [key, value] : node.items()) {
                if (key == kAuthTokenKey) {
                    value = kTokenMask;
                } else {
                    self(self, value);
                }
            }
        } else if (node.is_array()) {
            for (auto& element : node) {
                self(self, element);
            }
        }
    };
    mask(mask, document);
    // An indent of -1 gives one compact line. The replace handler substitutes bytes that are not
    // UTF-8 where the default one would throw, so they cannot make the logging fail the request.
    return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// What the document asks for that is applied only once it has passed.
struct Collected {
    Types::UpdaterMode mode = Types::UpdaterMode::Misconfigured;  // Misconfigured: not given
    // Has an effect only together with a mode; see ApplyCollected.
    std::vector<std::string> agents;
    // Empty means the key was absent, because a list given empty is refused.
    std::vector<std::string> indexes;
    // Empty means absent, given as empty text or unreadable; in each case the configured token
    // stays.
    std::string token;
};

// Ends the request with a refusal in plain text.
void Refuse(Http::Response& response, const char* text) {
    response.status = 400;
    response.body = text;
}

// Refuses the whole document, before anything is applied, when an address
// it gives cannot be read (the answer names the setting and the value).
// Returns false after answering the refusal.
bool AddressesReadable(const JsonValue& document, const Collected& collected, Http::Response& response) {
    std::vector<std::pair<const char*, std::string>> addresses;
    for (const char* key : {"UpdaterAgentListen", "UpdaterListen"}) {
        // A value that is not text throws here and leaves the route; no setter has run by then, so
        // the configuration is untouched.
        if (document.Has(key)) addresses.emplace_back(key, document.Get(key).AsString());
    }
    // Agents are checked only when they will be applied. {"UpdaterAgents":["x"]} without a mode
    // passes here whatever "x" is, and the configured agents stay as they are.
    if (collected.mode != Types::UpdaterMode::Misconfigured) {
        for (const std::string& agent : collected.agents) addresses.emplace_back("UpdaterAgents", agent);
    }
    for (const auto& [key, text] : addresses) {
        if (const auto problem = Korvane::Bax::Utils::Network::AddressProblem(key, text)) {
            KLOG(error, kChannel) << *problem;
            response.status = 400;
            response.body = *problem;
            return false;
        }
    }
    return true;
}

// Reads the keys that are applied at the end. Returns false after
// answering a refusal.
bool ReadCollected(const JsonValue& document, Collected& collected, Http::Response& response) {
    // Stays empty when the key is absent, which is accepted and leaves the mode at Misconfigured.
    // A text that is given must equal one of the two known names exactly.
    std::optional<std::string> modeText;
    try {
        if (document.Has("UpdaterMode")) {
            modeText = document.Get("UpdaterMode").AsString();
        }
    } catch (const std::exception& e) {
        KLOG(error, kChannel) << "Could not parse UpdaterMode from settings: " << e.what();
        Refuse(response, "UpdaterMode is invalid");
        return false;
    }
    if (modeText) {
        if (*modeText == Types::MOD_UA) {
            collected.mode = Types::UpdaterMode::UpdaterAgent;
            KLOG(debug, kChannel) << "Mode is UpdaterAgent";
        } else if (*modeText == Types::MOD_U) {
            collected.mode = Types::UpdaterMode::Updater;
            KLOG(debug, kChannel) << "Mode is Updater";
        } else {
            KLOG(error, kChannel) << "UpdaterMode is not recognized.";
            Refuse(response, "UpdaterMode is required");
            return false;
        }
    }

    try {
        if (document.Has("UpdaterAgents")) {
            for (const JsonValue& element : document.Get("UpdaterAgents").Elements()) {
                collected.agents.push_back(element.AsString());
                KLOG(debug, kChannel) << "friendly UpdaterAgent: " << collected.agents.back();
            }
        }
    } catch (const std::exception& e) {
        // Only Updater mode turns an unreadable list into a refusal, so the mode has to be read
        // before this block. An absent key does not throw and therefore passes in either mode.
        if (collected.mode == Types::UpdaterMode::Updater) {
            KLOG(error, kChannel) << "UpdaterAgents is required. Error: " << e.what();
            Refuse(response, "UpdaterAgents is required");
            return false;
        }
        KLOG(warning, kChannel) << "UpdaterAgents should be present for DHT to work.";
    }

    // Tells an absent key from an empty list, since both leave the vector empty: {} passes and
    // keeps the configured indexes, while {"UpdateIndexes":[]} is answered with 400.
    bool indexesGiven = false;
    try {
        if (document.Has("UpdateIndexes")) {
            indexesGiven = true;
            for (const JsonValue& element : document.Get("UpdateIndexes").Elements()) {
                collected.indexes.push_back(element.AsString());
                KLOG(debug, kChannel) << "UpdateIndexes: " << collected.indexes.back();
            }
        }
    } catch (const std::exception& e) {
        KLOG(error, kChannel) << "No UpdateIndexes in setting_pack. Error: " << e.what();
        Refuse(response, "UpdateIndexes is required");
        return false;
    }
    if (indexesGiven && collected.indexes.empty()) {
        KLOG(error, kChannel) << "UpdateIndexes cannot be empty";
        Refuse(response, "UpdateIndexes cannot be empty");
        return false;
    }

    try {
        if (document.Has(kAuthTokenKey)) {
            collected.token = document.Get(kAuthTokenKey).AsString();
            // Logs that the key was present and leaves the value out, in line with the masked
            // body.
            KLOG(debug, kChannel) << "AuthToken: ";
        }
    } catch (const std::exception& e) {
        KLOG(error, kChannel) << "invalid authToken, move back to default. Error: " << e.what();
        // An unreadable token does not refuse the document. Cleared, it makes ApplyCollected skip
        // SetAuthToken, and the other keys are still applied.
        collected.token.clear();
    }
    return true;
}

// Applies the keys that take effect at once. A value of the wrong type
// throws (the server layer answers 500). Returns false after answering the
// refusal of a cache path.
bool ApplyImmediate(const JsonValue& document, Configurator& configuration, Http::Response& response) {
    // Timeouts and the TTL travel as the low 32 bits of the integer read.
    if (document.Has("ConnectionTimeout")) {
        configuration.SetConnectionTimeout(static_cast<std::int32_t>(document.Get("ConnectionTimeout").AsInt64()));
        // This log line and those for the other timeouts and the cache read the value back through
        // the getter, so they show what the configuration holds, not what was asked for.
        KLOG(debug, kChannel) << "ConnectionTimeout: " << configuration.GetConnectionTimeout();
    }
    if (document.Has("DownloadTimeout")) {
        configuration.SetDownloadTimeout(static_cast<std::int32_t>(document.Get("DownloadTimeout").AsInt64()));
        KLOG(debug, kChannel) << "DownloadTimeout: " << configuration.GetDownloadTimeout();
    }
    if (document.Has("IndexDownloadTimeout")) {
        configuration.SetIndexDownloadTimeout(
            static_cast<std::int32_t>(document.Get("IndexDownloadTimeout").AsInt64()));
        KLOG(debug, kChannel) << "IndexDownloadTimeout: " << configuration.GetIndexDownloadTimeout();
    }
    // The setters run in the order written here. When the path is refused, the timeouts above are
    // already set, while the keys below and the collected ones are not applied.
    if (document.Has("CachePath")) {
        const std::string path = document.Get("CachePath").AsString();
        try {
            // Refuses, and never removes, anything but a folder at the path.
            configuration.SetCachePath(Types::PathSettigs{path, 0});
        } catch (const boost::system::system_error& e) {
            KLOG(error, kChannel) << "can't set cache path '" << path << "' reason: " << e.what();
            response.status = 500;
            response.body = ErrorBody(ErrorCode::InvalidCachePath);
            // Two handlers are needed because the exception types share no base narrower than
            // std::exception. Any other exception passes through to the server layer.
            return false;
        } catch (const std::invalid_argument& e) {
            KLOG(error, kChannel) << "can't set cache path '" << path << "' reason: " << e.what();
            response.status = 500;
            response.body = ErrorBody(ErrorCode::InvalidCachePath);
            return false;
        }
        KLOG(debug, kChannel) << "CachePath: " << configuration.GetCacheSettings().path;
    }
    if (document.Has("CacheSize")) {
        // A negative size is refused by the reader (500), never wrapped around.
        configuration.SetCacheSize(document.Get("CacheSize").AsUInt64());
        KLOG(debug, kChannel) << "CacheSize: " << configuration.GetCacheSize() << " bytes";
    }
    if (document.Has("CacheTTL")) {
        const std::int64_t days = document.Get("CacheTTL").AsInt64();
        // Zero or a negative number of days is logged and skipped without refusing the document:
        // with "CacheTTL":0 the old TTL stays and the listen addresses below are still applied.
        if (days <= 0) {
            KLOG(error, kChannel) << "ignore invalid ttl: " << days;
        } else {
            configuration.SetCacheTTL(static_cast<std::uint32_t>(days));
            KLOG(debug, kChannel) << "cache ttl: " << configuration.GetCacheTTL();
        }
    }
    // AddressesReadable has already checked this address and the next one, so an unreadable one
    // was refused before any setter ran.
    if (document.Has("UpdaterAgentListen")) {
        const std::string address = document.Get("UpdaterAgentListen").AsString();
        configuration.SetUpdaterAgentListen(address);
        KLOG(debug, kChannel) << "Updater Agent Listen address: " << address;
    }
    if (document.Has("UpdaterListen")) {
        const std::string address = document.Get("UpdaterListen").AsString();
        configuration.SetUpdaterListen(address);
        KLOG(debug, kChannel) << "Updater Listen address: " << address;
    }
    return true;
}

// Runs after ApplyImmediate has succeeded, so a refused cache path also keeps the token, mode,
// agents and indexes from changing.
void ApplyCollected(const Collected& collected, Configurator& configuration) {
    if (!collected.token.empty()) {
        configuration.SetAuthToken(collected.token);
    }
    // Mode and agents are set as a pair. A document that gives a mode but no "UpdaterAgents" hands
    // an empty list to SetUpdaterAgents.
    if (collected.mode != Types::UpdaterMode::Misconfigured) {
        configuration.SetUpdaterMode(collected.mode);
        configuration.SetUpdaterAgents(collected.agents);
    }
    if (!collected.indexes.empty()) {
        configuration.SetUpdateIndexes(collected.indexes);
    }
}

}  // namespace

void SettingsPackRoute(const SettingsRouteTargets& targets, const Http::Request& request, Http::Response& response) {
    KLOG(debug, kChannel) << "[ >>>>>>>>> REST ]: " << request.target;
    // Parsing and logging touch only this request, so they are done before the lock is taken.
    const std::optional<JsonValue> document = JsonValue::Parse(request.body);
    if (!document) {
        response.status = 400;
        return;
    }
    KLOG(debug, kChannel) << "settings: " << MaskedBody(request.body);

    Korvane::MutexLock lock(targets.settingsMutex);
    Configurator& configuration = targets.configuration;
    // Checked before the keys are read, so under user priority any body that parses is answered
    // with 200 and changes nothing, even one that would otherwise be refused.
    if (configuration.GetConfigPriority() == Types::ConfigPriority::User) {
        KLOG(warning, kChannel) << "User config is used, so settings won't be applied. Please change "
                                   "'ConfigPriority' field value to be able to apply settings changes.";
        response.status = 200;
        response.body = ResultBody(Result::OK);
        return;
    }

    Collected collected;
    // The order matters: AddressesReadable relies on the mode and agents that ReadCollected fills
    // in. Whichever returns false has already written the answer.
    if (!ReadCollected(*document, collected, response) || !AddressesReadable(*document, collected, response)) {
        return;
    }
    if (!ApplyImmediate(*document, configuration, response)) {
        return;
    }
    ApplyCollected(collected, configuration);
    // Called only when every key has passed, and ahead of both reloads, so that they start from
    // the complete set of new values.
    configuration.UserSettingsApplied();
    targets.brain.ReloadSettings();
    // Only the failure to listen is absorbed and still answered with 200; another exception from
    // the reload leaves the route.
    try {
        targets.peerApi.ReloadSettings();
    } catch (const PeerServerCannotListen& e) {
        // The settings are applied and saved; only the peer server is down
        // until a later change lets it listen.
        KLOG(error, kChannel) << e.what();
    }
    response.status = 200;
    response.body = ResultBody(Result::OK);
}

}  // namespace Korvane::Updater
