// Outcome of a module operation as an HTTP answer: 200 nothing to do, 201
// done or ready, 403 refused in this mode, 404 not recognised, 500 failed,
// 503 not ready yet. error_code is NoError with 200, 201 and 503.
#pragma once

#include <cstdint>

#include "model/ErrorCode.h"

namespace Korvane::Updater {

struct HttpResult {
    std::uint32_t status = 0;
    ErrorCode error_code = ErrorCode::NoError;

    friend bool operator==(const HttpResult&, const HttpResult&) = default;
};

}  // namespace Korvane::Updater
