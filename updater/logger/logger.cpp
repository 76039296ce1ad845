#include "logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/current_process_id.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/attributes/function.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/exception_handler.hpp>

#include "logger/ConsoleSink.h"
#include "logger/FileSink.h"
#include "logger/Log.h"
#include "logger/LogFormattingCallbacks.h"
#include "utils/UnixUtils.h"

namespace Korvane::Updater {
namespace {

namespace logging = boost::log;

// Passes a record whose severity reaches its channel's level, or the global
// level for a channel without one. A record without a severity never passes.
class ChannelFilter {
public:
    ChannelFilter(Severity globalLevel, std::map<std::string, Severity> channelLevels)
        : globalLevel_(ToLevel(globalLevel)) {
        for (const auto& [channel, level] : channelLevels) {
            channelLevels_.emplace(channel, ToLevel(level));
        }
    }

    bool operator()(const logging::attribute_value_set& values) const {
        const auto severity = logging::extract<logging::trivial::severity_level>("Severity", values);
        if (!severity) {
            return false;
        }
        if (const auto channel = logging::extract<std::string>("Channel", values)) {
            const auto found = channelLevels_.find(*channel);
            if (found != channelLevels_.end()) {
                return *severity >= found->second;
            }
        }
        return *severity >= globalLevel_;
    }

private:
    static logging::trivial::severity_level ToLevel(Severity severity) {
        return static_cast<logging::trivial::severity_level>(severity);
    }

    logging::trivial::severity_level globalLevel_;
    std::map<std::string, logging::trivial::severity_level, std::less<>> channelLevels_;
};

template <typename Sink>
void AddSink(const boost::shared_ptr<Sink>& sink, const ChannelFilter& filter) {
    sink->set_filter(filter);
    // A sink that cannot write (full disk, vanished folder) drops the record;
    // logging never throws into its caller.
    sink->set_exception_handler(logging::make_exception_suppressor());
    logging::core::get()->add_sink(sink);
}

}  // namespace

void LogProbeFailures(const Bax::OSInfo& info) {
    for (const auto& message : info.GetFailures()) {
        WriteLogRecord(Severity::fatal, "UnixUtils", message);
    }
}

logger& logger::Get() {
    static logger instance;
    return instance;
}

void logger::Init(const LoggerSettings& settings) {
    // Probe the OS before any sink exists: file headers read the result, and
    // the probe's failure records must come after the first header.
    Bax::OSInfo::Instance();

    const auto core = logging::core::get();
    core->set_exception_handler(logging::make_exception_suppressor());
    core->add_global_attribute("TimeStamp", logging::attributes::local_clock());
    core->add_global_attribute("ThreadID", logging::attributes::current_thread_id());
    // Read for every record, not once here: a daemon forks after this set-up,
    // and its records carry its own id.
    core->add_global_attribute("ProcessID", logging::attributes::make_function([] {
                                   return logging::attributes::current_process_id::value_type(::getpid());
                               }));

    const ChannelFilter filter(settings.globalLogLevel, settings.moduleLogLevels);
    for (const auto& [destination, format] : settings.outputDestinations) {
        switch (destination) {
            case LoggerSettings::LogDestination::file:
                AddSink(CreateFileSink(settings, CreateLogFormattingCallbacks(format)), filter);
                break;
            case LoggerSettings::LogDestination::console:
                AddSink(CreateConsoleSink(CreateLogFormattingCallbacks(format).formatter), filter);
                break;
            default:
                throw std::invalid_argument("Unexpexted LogDestination value: " +
                                            std::to_string(static_cast<int>(destination)));
        }
    }
    // From here on a record below its level is dropped before it is built.
    PublishLogLevelRule(settings.globalLogLevel, settings.moduleLogLevels);
    static std::atomic<bool> probeFailuresLogged{false};
    if (!probeFailuresLogged.exchange(true)) {
        LogProbeFailures(Bax::OSInfo::Instance());
    }
}

}  // namespace Korvane::Updater
