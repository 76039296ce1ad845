#include "logger/Log.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>

#include "logger/LogSource.h"

namespace Korvane::Updater {
namespace {

using SharedSource = boost::log::sources::severity_channel_logger_mt<boost::log::trivial::severity_level, std::string>;

// Builds the Boost.Log core while the process is still single-threaded, so
// that no two threads race to build it.
[[maybe_unused]] const bool kCoreBuilt = (static_cast<void>(boost::log::core::get()), true);

// Set when this thread's source is gone (thread or process exit). Trivially
// destructible, so it stays readable while other thread-local and static
// objects are destroyed and log.
thread_local bool sourceDestroyed = false;

struct SourceHolder {
    ~SourceHolder() { sourceDestroyed = true; }
    detail::ThreadSource source{boost::log::keywords::channel = std::string(),
                                boost::log::keywords::severity = boost::log::trivial::trace};
};

// For records logged by destructors that run after this thread's source is
// gone. Never destroyed, so it outlives every other object.
SharedSource& LateSource() {
    static auto* source = new SharedSource(boost::log::keywords::channel = std::string(),
                                           boost::log::keywords::severity = boost::log::trivial::trace);
    return *source;
}

// The minimum severity per channel with a global default; immutable.
class LevelRule {
public:
    LevelRule(Severity globalLevel, const std::map<std::string, Severity>& channelLevels)
        : globalLevel_(globalLevel), channelLevels_(channelLevels.begin(), channelLevels.end()) {}

    bool Passes(Severity severity, const char* channel) const noexcept {
        if (channel != nullptr && !channelLevels_.empty()) {
            const auto found = channelLevels_.find(std::string_view(channel));
            if (found != channelLevels_.end()) {
                return severity >= found->second;
            }
        }
        return severity >= globalLevel_;
    }

private:
    Severity globalLevel_;
    std::map<std::string, Severity, std::less<>> channelLevels_;
};

// The rule LogRecordWanted checks; null until logger::Init publishes one.
std::atomic<const LevelRule*> publishedRule{nullptr};

// Owns every rule ever published: a replaced rule may still be read by a
// thread that loaded it just before, so none is freed. Never destroyed, so
// records logged during exit can still read the rule.
struct PublishedRules {
    std::mutex mutex;
    std::vector<std::unique_ptr<const LevelRule>> rules;  // protected by mutex
};
PublishedRules& AllRules() {
    static auto* rules = new PublishedRules();
    return *rules;
}

}  // namespace

bool LogRecordWanted(Severity severity, const char* channel) noexcept {
    const LevelRule* rule = publishedRule.load(std::memory_order_acquire);
    return rule == nullptr || rule->Passes(severity, channel);
}

void PublishLogLevelRule(Severity globalLevel, const std::map<std::string, Severity>& channelLevels) {
    PublishedRules& all = AllRules();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.rules.push_back(std::make_unique<const LevelRule>(globalLevel, channelLevels));
    publishedRule.store(all.rules.back().get(), std::memory_order_release);
}

// One source per thread: the channel is set on every record, and a source
// shared by all threads would make every record replace, under one lock, a
// channel value that other threads' records still hold.
detail::ThreadSource& detail::SourceOfThisThread() {
    thread_local SourceHolder holder;
    return holder.source;
}

void WriteLogRecord(Severity severity, const char* channel, const std::string& message) noexcept {
    if (!LogRecordWanted(severity, channel)) {
        return;
    }
    try {
        const auto level = static_cast<boost::log::trivial::severity_level>(severity);
        if (sourceDestroyed) {
            BOOST_LOG_CHANNEL_SEV(LateSource(), std::string(channel ? channel : ""), level) << message;
            return;
        }
        BOOST_LOG_CHANNEL_SEV(detail::SourceOfThisThread(), std::string(channel ? channel : ""), level) << message;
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
