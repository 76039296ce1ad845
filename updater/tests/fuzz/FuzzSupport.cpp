#include "fuzz/FuzzSupport.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <boost/log/core.hpp>

#include "http/ServerLog.h"

namespace Korvane::Fuzz {

namespace {

// The folder, removed with what it holds when the process ends.
struct Scratch {
    Scratch() {
        // In memory where the machine offers it: bodies write a file per input.
        const bool shm = access("/dev/shm", W_OK) == 0;
        path = std::string(shm ? "/dev/shm" : "/tmp") + "/korvane-fuzz.XXXXXX";
        if (mkdtemp(path.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

}  // namespace

const std::string& ScratchFolder() {
    static const Scratch scratch;
    return scratch.path;
}

void QuietLogs() {
    // Records are still built (their texts are part of what is fuzzed), but
    // none is written.
    boost::log::core::get()->set_logging_enabled(false);
    Korvane::Bax::Http::SetLogHandler(nullptr);
}

}  // namespace Korvane::Fuzz
