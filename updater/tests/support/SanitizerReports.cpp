#include "support/SanitizerReports.h"

#include "support/Files.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace Korvane::Test {
namespace {

namespace fs = std::filesystem;

// The sanitizer option variables a child gets, each with the options it gets
// before the test's own. A ThreadSanitizer-built updater runs Debian's
// uninstrumented libtorrent, so it reads the engine tests' suppressions.
struct OptionVariable {
    const char* name;
    const char* defaults;
};
constexpr OptionVariable kOptionVariables[] = {
    {"ASAN_OPTIONS", ""},
    {"UBSAN_OPTIONS", ""},
    {"TSAN_OPTIONS", "suppressions=" UPDATER_TSAN_SUPPRESSIONS},
};

// The report folders of this test process, below one root that is removed
// when the process ends (every report in it was turned into a failure).
class ReportFolders {
public:
    ReportFolders() : root_(fs::temp_directory_path() / ("korvane-sanitizer-" + std::to_string(::getpid()))) {}
    ~ReportFolders() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // The folder of the running test ("global" outside a test).
    fs::path Current() {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "global";
        for (char& c : name) {
            c = c == '/' ? '_' : c;
        }
        const fs::path folder = root_ / name;
        std::lock_guard<std::mutex> lock(mutex_);
        std::error_code ignored;
        if (fs::create_directory(root_, ignored)) {
            fs::permissions(root_, fs::perms::owner_all, ignored);
        }
        if (fs::create_directory(folder, ignored)) {
            fs::permissions(folder, fs::perms::owner_all, ignored);
        }
        return folder;
    }

    // Reports in `folder` not handed out before.
    std::set<fs::path> TakeNew(const fs::path& folder) {
        std::set<fs::path> found;
        std::error_code error;
        std::lock_guard<std::mutex> lock(mutex_);
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            if (seen_.insert(it->path()).second) {
                found.insert(it->path());
            }
        }
        return found;
    }

private:
    const fs::path root_;
    std::mutex mutex_;
    std::set<fs::path> seen_;  // protected by mutex_
};

ReportFolders& Folders() {
    static ReportFolders folders;
    return folders;
}

}  // namespace

std::map<std::string, std::string> SanitizerReportEnvironment() {
    const std::string logPath = "log_path=" + (Folders().Current() / "report").string();
    std::map<std::string, std::string> environment;
    for (const OptionVariable& variable : kOptionVariables) {
        std::string options = variable.defaults;
        const char* own = std::getenv(variable.name);
        for (const std::string& part : {std::string(own ? own : ""), logPath}) {
            if (!part.empty()) {
                options += (options.empty() ? "" : ":") + part;
            }
        }
        environment[variable.name] = options;
    }
    return environment;
}

void ExpectNoSanitizerReports() {
    for (const fs::path& report : Folders().TakeNew(Folders().Current())) {
        ADD_FAILURE() << "a child process wrote a sanitizer report (" << report.filename().string() << "):\n"
                      << Korvane::Test::ReadFile(report);
    }
}

}  // namespace Korvane::Test
