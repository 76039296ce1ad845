// Log statements of the updater.
//
//   KLOG(debug, "UpdaterBrain") << "start package download in " << mode;
//
// writes one record on the channel "UpdaterBrain" at severity debug whose
// message is "<function>()[<line>] <text>". Records go to the one
// process-wide logger; where they end up is decided by logger::Init.
// Building or writing a record never throws into the caller.
#pragma once

#include <sstream>
#include <string>

namespace Korvane::Updater {

// Boost.Log's trivial severity levels, same values.
enum class Severity : int { trace = 0, debug = 1, info = 2, warning = 3, error = 4, fatal = 5 };

// Hands one finished message to the process-wide logger. Never throws.
void WriteLogRecord(Severity severity, const char* channel, const std::string& message) noexcept;

// Collects the text of one record and writes it when destroyed.
class LogRecordBuilder {
public:
    LogRecordBuilder(Severity severity, const char* channel, const char* function, int line);
    ~LogRecordBuilder();
    LogRecordBuilder(const LogRecordBuilder&) = delete;
    LogRecordBuilder& operator=(const LogRecordBuilder&) = delete;

    std::ostream& stream() { return stream_; }

private:
    Severity severity_;
    const char* channel_;
    std::ostringstream stream_;
};

}  // namespace Korvane::Updater

#define KLOG(severity, channel)                                                              \
    ::Korvane::Updater::LogRecordBuilder(::Korvane::Updater::Severity::severity, (channel), \
                                         __func__, __LINE__)                                 \
        .stream()
