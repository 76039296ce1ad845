#include "fuzz/FuzzSupport.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

#include <boost/log/core.hpp>

#include "http/ServerLog.h"

namespace Korvane::Fuzz {

const std::string& ScratchFolder() {
    static const std::string folder = [] {
        std::string pattern = "/tmp/korvane-fuzz.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
        return pattern;
    }();
    return folder;
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void QuietLogs() {
    // Records are still built (their texts are part of what is fuzzed), but
    // none is written.
    boost::log::core::get()->set_logging_enabled(false);
    Korvane::Bax::Http::SetLogHandler(nullptr);
}

}  // namespace Korvane::Fuzz
