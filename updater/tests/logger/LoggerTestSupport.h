// Shared pieces of the logger tests: a fixture that gives each test its own
// log folder and removes every sink afterwards, and a stand-in `sw_vers`
// first in the search path so that file headers show known values.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <boost/log/core/core.hpp>

#include "logger/logger.h"
#include "support/Files.h"
#include "support/TempFolder.h"

using Korvane::Test::TempFolder;

namespace LoggerTestSupport {

using Korvane::Test::ReadFile;

inline const char kFakeProductName[] = "Mac OS X";
inline const char kFakeVersion[] = "10.14.6";
inline const char kFakeBuild[] = "18G103";

inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

class LoggerTest : public ::testing::Test {
protected:
    void TearDown() override { boost::log::core::get()->remove_all_sinks(); }

    // One file output in `format` into this test's folder, no free-space limit.
    Korvane::Updater::LoggerSettings FileSettings(Korvane::Updater::LoggerSettings::LogOutputFormat format =
                                                      Korvane::Updater::LoggerSettings::LogOutputFormat::txt) const {
        Korvane::Updater::LoggerSettings settings;
        settings.logFolder = folder_.Path();
        settings.minFreeSpace = 0;
        settings.outputDestinations = {{Korvane::Updater::LoggerSettings::LogDestination::file, format}};
        return settings;
    }

    // The regular files of the log folder, by name.
    std::vector<boost::filesystem::path> LogFiles() const {
        std::vector<boost::filesystem::path> files;
        for (const auto& entry : boost::filesystem::directory_iterator(folder_.Path())) {
            if (boost::filesystem::is_regular_file(entry.path())) {
                files.push_back(entry.path());
            }
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    // Lines of the only log file; fails the test when there is not exactly one.
    std::vector<std::string> OnlyFileLines() const {
        const auto files = LogFiles();
        EXPECT_EQ(files.size(), 1u);
        return files.empty() ? std::vector<std::string>() : SplitLines(ReadFile(files.front().string()));
    }

    TempFolder folder_;
};

}  // namespace LoggerTestSupport
