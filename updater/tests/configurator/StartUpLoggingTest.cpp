// Init with the process logger: the log sinks follow the user settings file.
// logger::Init runs once per process, so every case runs in a fresh process.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "logger/Log.h"
#include "logger/logger.h"
#include "modules/Configurator/impl/ConfiguratorImpl.h"

using namespace Korvane::Updater;
using namespace ConfiguratorTests;
namespace fs = boost::filesystem;

namespace {

// Returns a failure text, or the empty text when the log file is as expected.
std::string StartAndCheckLogFiles(const std::string& format) {
    // The folder is declared before the variable that points into it, so it is destroyed after it.
    TempFolder dir;
    ScopedEnv home("BRIMEL_HOME", dir / "home");
    const fs::path logs = fs::path(dir.Path()) / "my-logs";
    fs::create_directories(fs::path(dir.Path()) / "home" / "etc");
    {
        // The inner scope closes the stream, so the whole settings file is on disk before Init
        // runs.
        std::ofstream user((fs::path(dir.Path()) / "home" / "etc" / "qsm-downloader.yaml").string());
        user << "LogPath: " << logs.string() << "\n"
             << "Logger:\n  LogOutputConfig:\n    - destination: file\n      format: " << format << "\n";
    }
    ConfiguratorImpl configurator;
    configurator.Init(&logger::Get());
    // Logged after Init, so this record has to land in the file the settings have just selected.
    KLOG(info, "Configurator") << "start-up marker";

    std::vector<fs::path> files;
    // directory_iterator throws on a missing folder; with this test a missing folder is reported
    // as "found 0" instead.
    if (fs::is_directory(logs))
        for (const auto& entry : fs::directory_iterator(logs)) files.push_back(entry.path());
    if (files.size() != 1)
        return "expected one log file in " + logs.string() + ", found " + std::to_string(files.size());
    if (files[0].extension() != ".log") return "unexpected file name " + files[0].string();

    std::ifstream in(files[0].string());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::string all = [&] {
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        return text;
    }();
    // Finding the header text also proves that lines is not empty, which the uses of lines[0]
    // below depend on.
    if (all.find("Updater version") == std::string::npos) return "no header in:\n" + all;
    if (all.find("start-up marker") == std::string::npos) return "no record in:\n" + all;
    // The file starts with its header, also when the OS probe failed and
    // logged about it (there is no "sw_vers" on this platform).
    if (format == "json") {
        bool priorityRecord = false;
        for (const auto& line : lines) {
            // With exceptions switched off, a bad line yields a discarded value, so it can be
            // named in the failure text.
            const auto parsed = nlohmann::json::parse(line, nullptr, false);
            if (parsed.is_discarded() || !parsed.is_object()) return "not a JSON object: " + line;
            // A record without one of these keys is read as empty text and simply does not match.
            priorityRecord =
                priorityRecord || (parsed.value("module", "") == "Configurator" &&
                                   parsed.value("msg", "").find("Config priority: global") != std::string::npos);
        }
        // The loop has already parsed this line, so the throwing form of parse cannot throw here.
        if (!nlohmann::json::parse(lines[0]).contains("OS Version")) return "no JSON header first in:\n" + all;
        if (!priorityRecord) return "no JSON record of the settings in:\n" + all;
    } else {
        // rfind with position 0 matches only at the very start of the line.
        if (lines[0].rfind("OS Version:", 0) != 0) return "no text header first in:\n" + all;
        if (all.find("Config priority: global") == std::string::npos) return "no settings records in:\n" + all;
    }
    return "";
}

void RunInFreshProcess(const std::string& format) {
    // The check returns before std::exit, because exit does not unwind the stack and the temporary
    // folder's destructor would be skipped.
    const std::string failure = StartAndCheckLogFiles(format);
    if (!failure.empty()) std::cerr << failure << std::endl;
    std::exit(failure.empty() ? 0 : 1);
}

TEST(StartUpLoggingDeathTest, TextLogFilesAppearWhereTheSettingsSay) {
    // The threadsafe style runs the test binary again for the child instead of going on from a
    // fork, so the logger has not been initialised there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunInFreshProcess("txt"), ::testing::ExitedWithCode(0), "");
}

TEST(StartUpLoggingDeathTest, JsonLogFilesAppearWhereTheSettingsSay) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern accepts whatever is on stderr; the exit code alone decides, and gtest
    // shows the failure text if it is not 0.
    EXPECT_EXIT(RunInFreshProcess("json"), ::testing::ExitedWithCode(0), "");
}

}  // namespace
