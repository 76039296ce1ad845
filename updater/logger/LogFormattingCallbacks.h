// Record formats (text and JSON lines) and log file headers. Internal to the
// logger and its tests: includes Boost.Log.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/utility/formatting_ostream.hpp>

#include "logger/LoggerSettings.h"

namespace Korvane::Updater {

// What one output format needs from a sink. Each callable may be empty.
struct LogFormattingCallbacks {
    using Formatter = std::function<void(const boost::log::record_view&, boost::log::formatting_ostream&)>;
    using FileHandler = std::function<void(std::ostream&)>;

    Formatter formatter;       // one record, without the line end
    FileHandler openHandler;   // header of a newly opened file
    FileHandler closeHandler;  // never set in this system
};

// txt: text records and text header; json: JSON records and JSON header.
// Any other value throws std::invalid_argument("Unexpected output format<n>").
LogFormattingCallbacks CreateLogFormattingCallbacks(LoggerSettings::LogOutputFormat format);

namespace detail {

// "%d.%m.%Y %H:%M:%S.%f": 21.10.2019 14:30:15.123456 (always six digits).
std::string TextTime(const boost::posix_time::ptime& time);

// Boost.DateTime's default form: 2019-Oct-21 14:30:15.123456, the fraction
// only when it is not zero.
std::string JsonTime(const boost::posix_time::ptime& time);

// One JSON record: compact, members ordered by name, all strings, non-ASCII
// UTF-8 kept; bytes that are not valid UTF-8 become U+FFFD. Never throws for
// bad bytes.
std::string JsonRecord(const std::string& time, const std::string& pid, const std::string& tid,
                       const std::string& level, const std::string& module, const std::string& msg);

// The updater's version text, 0.0.1.537.
std::string GetVersion();

}  // namespace detail
}  // namespace Korvane::Updater
