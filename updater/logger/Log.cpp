#include "logger/Log.h"

#include <boost/log/sources/record_ostream.hpp>

#include "logger/GlobalLogger.h"

namespace Korvane::Updater {

void WriteLogRecord(Severity severity, const char* channel, const std::string& message) noexcept {
    try {
        auto& source = ::logger::get();
        const auto level = static_cast<boost::log::trivial::severity_level>(severity);
        BOOST_LOG_CHANNEL_SEV(source, std::string(channel ? channel : ""), level) << message;
    } catch (...) {
        // A failing sink must not take its caller down.
    }
}

LogRecordBuilder::LogRecordBuilder(Severity severity, const char* channel, const char* function, int line)
    : severity_(severity), channel_(channel) {
    stream_ << function << "()[" << line << "] ";
}

LogRecordBuilder::~LogRecordBuilder() {
    try {
        WriteLogRecord(severity_, channel_, stream_.str());
    } catch (...) {
    }
}

}  // namespace Korvane::Updater
