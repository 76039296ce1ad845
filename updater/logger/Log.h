// Log statements of the updater.
//
//   KLOG(debug, "UpdaterBrain") << "start package download in " << mode;
//
// writes one record on the channel "UpdaterBrain" at severity debug whose
// message is "<function>()[<line>] <text>". Records go to the one
// process-wide logger; where they end up is decided by logger::Init.
// Building or writing a record never throws into the caller.
//
// Once logger::Init has run, a record below its channel's level (else the
// global level) is dropped before anything is built: the operands after the
// `<<` are not evaluated. The channel expression is evaluated twice.
#pragma once

#include <map>
#include <ostream>
#include <sstream>
#include <string>

namespace Korvane::Updater {

// Boost.Log's trivial severity levels, same values.
enum class Severity : int { trace = 0, debug = 1, info = 2, warning = 3, error = 4, fatal = 5 };

// Hands one finished message to the process-wide logger. Never throws.
void WriteLogRecord(Severity severity, const char* channel, const std::string& message) noexcept;

// False when the level rule published by logger::Init drops a record of this
// severity on this channel (a null channel counts as a channel without a
// level of its own); true before any rule is published. Takes no lock and
// allocates nothing.
bool LogRecordWanted(Severity severity, const char* channel) noexcept;

// Makes the rule of the sinks' filter the one LogRecordWanted checks,
// replacing any earlier one. Called by logger::Init.
void PublishLogLevelRule(Severity globalLevel, const std::map<std::string, Severity>& channelLevels);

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

namespace detail {

// Turns the stream expression of a KLOG statement into void, so that both
// branches of KLOG's conditional have one type. `&` binds looser than `<<`.
struct LogStatement {
    void operator&(std::ostream&) const noexcept {}
};

}  // namespace detail

}  // namespace Korvane::Updater

#define KLOG(severity, channel)                                                                                 \
    !::Korvane::Updater::LogRecordWanted(::Korvane::Updater::Severity::severity, (channel))                     \
        ? static_cast<void>(0)                                                                                  \
        : ::Korvane::Updater::detail::LogStatement() &                                                          \
              ::Korvane::Updater::LogRecordBuilder(::Korvane::Updater::Severity::severity, (channel), __func__, \
                                                   __LINE__)                                                    \
                  .stream()
