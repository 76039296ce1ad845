/*
 * Checks the default logger settings, the parsing of their text values and the chained setters.
 * The default log folder depends on BRIMEL_HOME, which is read when a LoggerSettings is
 * constructed, so that test changes the environment and builds a new object for each case. A guard
 * puts the variable back afterwards, because the environment is shared by the whole process. The
 * parsing tests expect exact spellings and an exception that quotes the rejected text.
 */
#include "logger/LoggerSettings.h"

#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

using Korvane::Updater::LoggerSettings;
using Korvane::Updater::Severity;
using Destination = LoggerSettings::LogDestination;
using Format = LoggerSettings::LogOutputFormat;

// Saves BRIMEL_HOME on construction and restores it on destruction, even when a test returns
// early. An unset variable and an empty one are kept apart, because they lead to different log
// folders.
class BrimelHomeGuard {
public:
    BrimelHomeGuard() {
        const char* value = std::getenv("BRIMEL_HOME");
        had_ = value != nullptr;
        saved_ = value ? value : "";
    }
    ~BrimelHomeGuard() {
        if (had_) {
            ::setenv("BRIMEL_HOME", saved_.c_str(), 1);
        } else {
            ::unsetenv("BRIMEL_HOME");
        }
    }

private:
    bool had_;
    std::string saved_;
};

TEST(LoggerSettings, DefaultsLogTextFilesBelowTheAgentHome) {
    // Must come before the first change to the variable, or the changed value would be the one
    // saved and restored.
    BrimelHomeGuard guard;
    ::unsetenv("BRIMEL_HOME");
    const LoggerSettings settings;
    EXPECT_EQ(settings.logFolder, "/Library/Application Support/Korvane/Agent/var/log/qsm-downloader");
    // Kept in a named variable because the commas inside the braces would split the arguments of
    // the EXPECT_EQ macro.
    const std::map<Destination, Format> fileText = {{Destination::file, Format::txt}};
    EXPECT_EQ(settings.outputDestinations, fileText);
    EXPECT_TRUE(settings.moduleLogLevels.empty());
    EXPECT_EQ(settings.globalLogLevel, Severity::debug);
    EXPECT_EQ(settings.rotationSize, 10485760u);
    EXPECT_EQ(settings.maxFiles, 512u);
    EXPECT_EQ(settings.minFreeSpace, 104857600u);
    EXPECT_EQ(settings.maxSize, 104857600u);
    EXPECT_EQ(settings.fileNamePattern, "%Y%m%d_%H%M%S_%5N.log");

    ::setenv("BRIMEL_HOME", "/opt/agent", 1);
    EXPECT_EQ(LoggerSettings().logFolder, "/opt/agent/var/log/qsm-downloader");
    ::setenv("BRIMEL_HOME", "/opt/agent/", 1);
    // A trailing slash gives the same folder as none, without a doubled separator.
    EXPECT_EQ(LoggerSettings().logFolder, "/opt/agent/var/log/qsm-downloader");
    ::setenv("BRIMEL_HOME", "", 1);
    // Set but empty is not treated as unset: the built-in folder is not used and the path becomes
    // relative.
    EXPECT_EQ(LoggerSettings().logFolder, "var/log/qsm-downloader");
}

TEST(LoggerSettings, SeverityTextsAreExactAndCaseSensitive) {
    const std::vector<std::pair<std::string, Severity>> known = {
        {"trace", Severity::trace},     {"debug", Severity::debug}, {"info", Severity::info},
        {"warning", Severity::warning}, {"error", Severity::error}, {"fatal", Severity::fatal},
    };
    for (const auto& [text, level] : known) {
        EXPECT_EQ(LoggerSettings::SeverityFromString(text), level) << text;
    }
    // Neither other letter case, short forms, empty text nor a leading space is accepted, so
    // nothing is trimmed or normalised.
    for (const std::string text : {"Debug", "INFO", "warn", "", " info"}) {
        try {
            LoggerSettings::SeverityFromString(text);
            // Reached only when nothing was thrown. ADD_FAILURE is not fatal, so the remaining
            // texts are still tried.
            ADD_FAILURE() << "accepted " << text;
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), "Unknown log severity " + text);
        }
    }
}

TEST(LoggerSettings, DestinationAndFormatTexts) {
    EXPECT_EQ(LoggerSettings::DestinationFromString("console"), Destination::console);
    EXPECT_EQ(LoggerSettings::DestinationFromString("file"), Destination::file);
    EXPECT_EQ(LoggerSettings::OutputFormatFromString("txt"), Format::txt);
    EXPECT_EQ(LoggerSettings::OutputFormatFromString("json"), Format::json);

    try {
        LoggerSettings::DestinationFromString("Console");
        ADD_FAILURE();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Unknown log destination Console");
    }
    try {
        LoggerSettings::OutputFormatFromString("text");
        ADD_FAILURE();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Unknown output format text");
    }
}

TEST(LoggerSettings, SettersAddOrReplaceAndKeepTheFileOutput) {
    LoggerSettings settings;
    // The second call for the same destination replaces the entry, so three calls leave two
    // outputs.
    settings.SetLogOutputDestination(Destination::file, Format::json)
        .SetLogOutputDestination(Destination::file, Format::json)
        .SetLogOutputDestination(Destination::console, Format::txt);
    using Entries = std::vector<std::pair<Destination, Format>>;
    // Console sorts before file although it was added last. The vector comparison fixes this
    // iteration order as well as the contents.
    const Entries expected = {{Destination::console, Format::txt}, {Destination::file, Format::json}};
    const Entries actual(settings.outputDestinations.begin(), settings.outputDestinations.end());
    EXPECT_EQ(actual, expected);

    settings.SetModuleLogLevel("UpdaterBrain", Severity::trace).SetModuleLogLevel("UpdaterBrain", Severity::error);
    // Channel names are case-sensitive: this adds a second entry and leaves "UpdaterBrain" at
    // error, its last value.
    settings.SetModuleLogLevel("updaterbrain", Severity::info);
    EXPECT_EQ(settings.moduleLogLevels.size(), 2u);
    EXPECT_EQ(settings.moduleLogLevels.at("UpdaterBrain"), Severity::error);
}

}  // namespace
