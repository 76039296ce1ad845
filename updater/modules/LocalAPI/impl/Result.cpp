/*
 * Defines the fixed result pairs and renders a pair as compact JSON; the body starts as null and
 * turns into an object on insertion.
 */
#include "modules/LocalAPI/impl/Result.h"

#include <nlohmann/json.hpp>

namespace Korvane::Updater {

namespace Result {

const ResultPair OK{"result", "ok"};
const ResultPair FAILED{"result", "operation failed"};
const ResultPair LATEST_INSTALLED{"result", "latest version is installed"};

}  // namespace Result

std::string ResultBody(const ResultPair& pair) {
    nlohmann::json body;
    JsonEmplace(body, pair);
    return body.dump();
}

}  // namespace Korvane::Updater
