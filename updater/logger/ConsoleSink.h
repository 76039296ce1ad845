// The console sink: records to standard error (std::clog). Internal to the
// logger and its tests.
#pragma once

#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include "logger/LogFormattingCallbacks.h"

namespace Korvane::Updater {

using ConsoleSink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;

// A synchronous sink writing to std::clog (not owned) with `formatter`, or
// Boost.Log's default formatting when it is empty. No header, no flushing
// after every record.
boost::shared_ptr<ConsoleSink> CreateConsoleSink(const LogFormattingCallbacks::Formatter& formatter);

}  // namespace Korvane::Updater
