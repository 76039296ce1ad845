// A view of bytes to bind as a blob; SQLite copies them when bound.
#pragma once

#include <cstdint>

namespace Korvane::Bax {

struct SQLBlob {
    const void* data = nullptr;
    std::int32_t size = 0;
};

}  // namespace Korvane::Bax
