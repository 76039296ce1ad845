#include "logger/Log.h"

#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <boost/log/trivial.hpp>

namespace Korvane::Updater {
namespace {

using SourceLogger =
    boost::log::sources::severity_channel_logger_mt<boost::log::trivial::severity_level, std::string>;

BOOST_LOG_INLINE_GLOBAL_LOGGER_CTOR_ARGS(
    GlobalSource, SourceLogger,
    (boost::log::keywords::channel = std::string()) (boost::log::keywords::severity = boost::log::trivial::trace))

}  // namespace

void WriteLogRecord(Severity severity, const char* channel, const std::string& message) noexcept {
    try {
        auto& source = GlobalSource::get();
        auto level = static_cast<boost::log::trivial::severity_level>(severity);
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
