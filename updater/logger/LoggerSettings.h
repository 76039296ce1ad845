// Configuration of the process-wide logger: where records go, in which
// format, and which pass. A plain value, copied freely.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "logger/Log.h"

namespace Korvane::Updater {

struct LoggerSettings {
    enum class LogDestination : std::uint8_t { console = 0, file = 1 };
    enum class LogOutputFormat : std::uint8_t { txt = 0, json = 1 };

    // Defaults: log folder <agent home>/var/log/qsm-downloader, one output
    // file → txt, no channel levels, global level debug, 10 MiB rotation,
    // at most 512 files, 100 MiB free space, 100 MiB in all, file names
    // "%Y%m%d_%H%M%S_%5N.log".
    LoggerSettings();

    // "trace" … "fatal" (exact, case-sensitive). Otherwise throws
    // std::invalid_argument("Unknown log severity <text>").
    static Severity SeverityFromString(const std::string& text);
    // "console" or "file". Otherwise throws
    // std::invalid_argument("Unknown log destination <text>").
    static LogDestination DestinationFromString(const std::string& text);
    // "txt" or "json". Otherwise throws
    // std::invalid_argument("Unknown output format <text>").
    static LogOutputFormat OutputFormatFromString(const std::string& text);

    // Adds the destination with `format`, or replaces its format.
    LoggerSettings& SetLogOutputDestination(LogDestination destination, LogOutputFormat format);
    // Adds the channel with `level`, or replaces its level.
    LoggerSettings& SetModuleLogLevel(const std::string& channel, Severity level);

    // Folder of the log files; empty means "logs" beside the executable.
    std::string logFolder;
    // One sink per entry, in key order (console before file).
    std::map<LogDestination, LogOutputFormat> outputDestinations;
    // Minimum severity per channel (exact, case-sensitive names).
    std::map<std::string, Severity> moduleLogLevels;
    // Minimum severity of every channel without an entry of its own.
    Severity globalLogLevel = Severity::debug;
    // A record that would bring the current file to this size or beyond goes
    // to a new file.
    std::uint64_t rotationSize = 10485760;
    // Limits the collector keeps in the log folder, deleting oldest first.
    std::uint64_t maxFiles = 512;
    std::uint64_t minFreeSpace = 104857600;
    std::uint64_t maxSize = 104857600;
    // Name of each new file (Boost.Log placeholders: time of opening, counter).
    std::string fileNamePattern = "%Y%m%d_%H%M%S_%5N.log";
};

}  // namespace Korvane::Updater
