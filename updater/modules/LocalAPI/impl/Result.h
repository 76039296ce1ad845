// The constant answers of the local REST API and the helper that puts them
// into a JSON body. Internal to the LocalAPI module.
#pragma once

#include <string>
#include <utility>

namespace Korvane::Updater {

// A JSON key and its text value, sent as an object with that one member.
using ResultPair = std::pair<std::string, std::string>;

namespace Result {

extern const ResultPair OK;                // {"result":"ok"}
extern const ResultPair FAILED;            // {"result":"operation failed"}
extern const ResultPair LATEST_INSTALLED;  // {"result":"latest version is installed"}

}  // namespace Result

// Sets, for each pair in order, the member named by its key to its value as
// a JSON string, replacing a member that exists; a null value becomes an
// object with the first pair. With no pairs nothing changes. `Json` is the
// JSON library's value type (nlohmann); include its header where this is used.
template <class Json, class... Pairs>
void JsonEmplace(Json& object, const Pairs&... pairs) {
    (..., (object[pairs.first] = pairs.second));
}

// The compact JSON body of one result pair: {"<key>":"<value>"}.
std::string ResultBody(const ResultPair& pair);

}  // namespace Korvane::Updater
