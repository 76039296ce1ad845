// What the brain's update and check operations return.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "model/HttpResult.h"

namespace Korvane::Updater {

// Size in bytes of the package file on its download server, as reported
// before the download; -1 when the size request failed.
struct UpdateProductResult {
    std::int64_t file_size = -1;
};

struct UpdateComponentResult {
    std::int64_t file_size = -1;
};

struct UpdateResponse {
    HttpResult httpResult;
    // Set only with status 503: alternative 0 from UpdateProduct,
    // alternative 1 from UpdateComponent.
    std::optional<std::variant<UpdateProductResult, UpdateComponentResult>> details;
};

}  // namespace Korvane::Updater
