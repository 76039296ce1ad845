/*
 * Turns log records into text lines or one-line JSON objects and writes a matching header for each
 * new log file. A caller picks a format once and receives a record formatter and a header writer
 * as a pair. Both formatters read a record through the same two steps, one for the time and one
 * for the other values as strings, and differ only in the final layout. They keep no shared state,
 * so what they print depends only on the record passed in. A value missing from the record leaves
 * an empty place in the line.
 */
#include "logger/LogFormattingCallbacks.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include <boost/date_time/posix_time/time_formatters.hpp>
#include <boost/log/attributes/current_process_id.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/trivial.hpp>
#include <boost/none.hpp>
#include <boost/optional/optional.hpp>
#include <nlohmann/json.hpp>

#include "utils/UnixUtils.h"

namespace Korvane::Updater {
namespace {

namespace logging = boost::log;
using ProcessId = logging::attributes::current_process_id::value_type;
using ThreadId = logging::attributes::current_thread_id::value_type;

constexpr int kJsonCompact = -1;

std::string Dump(const nlohmann::json& object) {
    return object.dump(kJsonCompact, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The values one record shows. A value the record lacks stays empty.
struct RecordTexts {
    std::string pid;
    std::string tid;
    std::string level;
    std::string channel;
    std::string message;
};

// Uses the type's own stream operator, which gives Boost.Log's ids their usual printed form;
// std::to_string does not accept these types.
template <typename T>
std::string Streamed(const T& value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// Each extract yields a value only if the attribute exists under that name and has exactly the
// requested type. Changing an attribute's type where it is registered therefore raises no error
// here; its field just turns empty.
RecordTexts TextsOf(const logging::record_view& record) {
    RecordTexts texts;
    const auto& values = record.attribute_values();
    if (auto pid = logging::extract<ProcessId>("ProcessID", values)) {
        texts.pid = Streamed(*pid);
    }
    if (auto tid = logging::extract<ThreadId>("ThreadID", values)) {
        texts.tid = Streamed(*tid);
    }
    if (auto level = logging::extract<logging::trivial::severity_level>("Severity", values)) {
        // to_string returns null for a number outside the six levels, and assigning null to a
        // std::string is undefined, hence the check.
        if (const char* name = logging::trivial::to_string(*level)) {
            texts.level = name;
        }
    }
    if (auto channel = logging::extract<std::string>("Channel", values)) {
        texts.channel = *channel;
    }
    // The message has its own keyword in Boost.Log, so its name is taken from the tag and not
    // spelled out here.
    if (auto message = logging::extract<std::string>(logging::expressions::tag::message::get_name(), values)) {
        texts.message = *message;
    }
    return texts;
}

// Kept apart from the other values because the two formats print the time differently; each
// formatter converts the result itself.
boost::optional<boost::posix_time::ptime> TimeOf(const logging::record_view& record) {
    auto time = logging::extract<boost::posix_time::ptime>("TimeStamp", record.attribute_values());
    if (!time) {
        return boost::none;
    }
    return *time;
}

void TxtFormatter(const logging::record_view& record, logging::formatting_ostream& stream) {
    const auto time = TimeOf(record);
    const RecordTexts texts = TextsOf(record);
    stream << (time ? detail::TextTime(*time) : std::string()) << " [" << texts.pid << "] [" << texts.tid << "] ["
           << texts.level << "] [" << texts.channel << "] : " << texts.message;
}

void JsonFormatter(const logging::record_view& record, logging::formatting_ostream& stream) {
    const auto time = TimeOf(record);
    const RecordTexts texts = TextsOf(record);
    // JSON escaping happens inside JsonRecord, so the texts are passed on raw; escaping them here
    // would double it.
    stream << detail::JsonRecord(time ? detail::JsonTime(*time) : std::string(), texts.pid, texts.tid, texts.level,
                                 texts.channel, texts.message);
}

struct HeaderValues {
    std::string osVersion;
    std::string architecture;
    std::string userName;
    std::string updaterVersion;
};

// Gathered before anything is written: the first use of OSInfo may log a
// record, which then lands in the file ahead of the header instead of in the
// middle of it.
HeaderValues GatherHeaderValues() {
    const auto& os = Bax::OSInfo::Instance();
    return {os.GetVersion(), os.GetArchitecture(), Bax::GetProcUserName(), detail::GetVersion()};
}

void WriteTxtHeader(std::ostream& stream) {
    const HeaderValues values = GatherHeaderValues();
    // The empty line at the end separates the header from the first record.
    stream << "OS Version:         " << values.osVersion << '\n'
           << "Architecture:       " << values.architecture << '\n'
           << "User Name:          " << values.userName << '\n'
           << "Updater version:    " << values.updaterVersion << '\n'
           << '\n';
    stream.flush();
}

// The header takes one line, so the file holds one JSON object per line from its start. A reader
// can tell it from a record by its keys, as it has no "time" or "msg".
void WriteJsonHeader(std::ostream& stream) {
    const HeaderValues values = GatherHeaderValues();
    nlohmann::json header = nlohmann::json::object();
    header["OS Version"] = values.osVersion;
    header["Architecture"] = values.architecture;
    header["User Name"] = values.userName;
    header["Updater version"] = values.updaterVersion;
    stream << Dump(header) << '\n';
    stream.flush();
}

}  // namespace

LogFormattingCallbacks CreateLogFormattingCallbacks(LoggerSettings::LogOutputFormat format) {
    switch (format) {
        // The empty third member is the close handler, so callers must test it before calling.
        case LoggerSettings::LogOutputFormat::txt: return {TxtFormatter, WriteTxtHeader, {}};
        case LoggerSettings::LogOutputFormat::json: return {JsonFormatter, WriteJsonHeader, {}};
    }
    // Reached only by a number cast to the enumeration; 7, for example, gives "Unexpected output
    // format7".
    throw std::invalid_argument("Unexpected output format" + std::to_string(static_cast<int>(format)));
}

namespace detail {

std::string TextTime(const boost::posix_time::ptime& time) {
    // Special values such as not_a_date_time have no calendar fields to print, so they leave
    // before the date is taken apart.
    if (time.is_special()) {
        return boost::posix_time::to_simple_string(time);
    }
    const auto date = time.date();
    const auto clock = time.time_of_day();
    // Scales the clock's ticks to microseconds whatever resolution Boost.DateTime was built with:
    // at 1,000,000 ticks per second 123456 stays 123456, and at 1,000,000,000 ticks 123456789
    // becomes 123456. Multiplying first keeps the digits that an early integer division would
    // drop.
    const long long micros =
        clock.fractional_seconds() * 1000000LL / boost::posix_time::time_duration::ticks_per_second();
    char text[64];
    // Zero padding keeps the width constant: an ordinary time takes 26 characters, well within the
    // buffer.
    std::snprintf(text, sizeof text, "%02u.%02u.%04u %02lld:%02lld:%02lld.%06lld", static_cast<unsigned>(date.day()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.year()),
                  static_cast<long long>(clock.hours()), static_cast<long long>(clock.minutes()),
                  static_cast<long long>(clock.seconds()), micros);
    return text;
}

std::string JsonTime(const boost::posix_time::ptime& time) { return boost::posix_time::to_simple_string(time); }

std::string JsonRecord(const std::string& time, const std::string& pid, const std::string& tid,
                       const std::string& level, const std::string& module, const std::string& msg) {
    nlohmann::json record = nlohmann::json::object();
    record["time"] = time;
    record["pid"] = pid;
    record["tid"] = tid;
    record["level"] = level;
    record["module"] = module;
    record["msg"] = msg;
    return Dump(record);
}

std::string GetVersion() {
    std::ostringstream text;
    text << 0 << "." << 0 << "." << 1 << "." << 537;
    return text.str();
}

}  // namespace detail
}  // namespace Korvane::Updater
