#include "fuzz/FuzzSupport.h"

#include <boost/log/core.hpp>

#include "http/ServerLog.h"

namespace Korvane::Fuzz {

void QuietLogs() {
    // Records are still built (their texts are part of what is fuzzed), but
    // none is written.
    boost::log::core::get()->set_logging_enabled(false);
    Korvane::Bax::Http::SetLogHandler(nullptr);
}

}  // namespace Korvane::Fuzz
