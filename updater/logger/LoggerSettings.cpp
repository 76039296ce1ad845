/*
 * Supplies the logger's default configuration, converts configuration words to enumeration values
 * by exact match, and offers setters that return the object so calls can be chained. An unknown
 * word throws instead of falling back to a default.
 */
#include "logger/LoggerSettings.h"

#include <stdexcept>

#include <boost/filesystem/path.hpp>

#include "utils/BrimelHome.h"

namespace Korvane::Updater {

LoggerSettings::LoggerSettings()
    : logFolder((boost::filesystem::path(Bax::GetBrimelHome()) / "var" / "log" / "qsm-downloader").string()),
      outputDestinations{{LogDestination::file, LogOutputFormat::txt}} {}

Severity LoggerSettings::SeverityFromString(const std::string& text) {
    // Built once, on the first call, and only read afterwards, so concurrent callers can share it.
    static const std::map<std::string, Severity> kLevels = {
        {"trace", Severity::trace},     {"debug", Severity::debug}, {"info", Severity::info},
        {"warning", Severity::warning}, {"error", Severity::error}, {"fatal", Severity::fatal},
    };
    const auto found = kLevels.find(text);
    if (found == kLevels.end()) {
        throw std::invalid_argument("Unknown log severity " + text);
    }
    return found->second;
}

LoggerSettings::LogDestination LoggerSettings::DestinationFromString(const std::string& text) {
    if (text == "console") {
        return LogDestination::console;
    }
    if (text == "file") {
        return LogDestination::file;
    }
    throw std::invalid_argument("Unknown log destination " + text);
}

LoggerSettings::LogOutputFormat LoggerSettings::OutputFormatFromString(const std::string& text) {
    if (text == "txt") {
        return LogOutputFormat::txt;
    }
    if (text == "json") {
        return LogOutputFormat::json;
    }
    throw std::invalid_argument("Unknown output format " + text);
}

LoggerSettings& LoggerSettings::SetLogOutputDestination(LogDestination destination, LogOutputFormat format) {
    // Other destinations stay: setting console to json on default settings leaves file with txt as
    // well, giving two outputs.
    outputDestinations[destination] = format;
    return *this;
}

LoggerSettings& LoggerSettings::SetModuleLogLevel(const std::string& channel, Severity level) {
    // The name is not checked against known channels, so a misspelt one is stored and simply never
    // matches.
    moduleLogLevels[channel] = level;
    return *this;
}

}  // namespace Korvane::Updater
