/*
 * Collects Boost.Log records in memory so that tests can query them. Constructing a LogCapture
 * registers a synchronous sink with the global logging core, and destroying it removes that sink.
 * In between, the backend turns each record that passes the optional channel filter into a
 * CapturedRecord and appends it to a list guarded by a mutex. The queries work on a copy of that
 * list, so logging may go on meanwhile, and two successive queries may see different records.
 */
#include "support/LogCapture.h"

#include <algorithm>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <mutex>

namespace Korvane::Updater::Testing {
namespace {

class CollectingBackend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
public:
    explicit CollectingBackend(std::optional<std::string> channel) : channel_(std::move(channel)) {}

    // Attributes a record lacks leave the CapturedRecord's own defaults in place, so with a filter
    // set, a record without a channel is compared by that default.
    void consume(const boost::log::record_view& view) {
        CapturedRecord record;
        if (auto channel = boost::log::extract<std::string>("Channel", view)) record.channel = *channel;
        if (channel_ && record.channel != *channel_) return;
        // The cast goes by number, so Severity must list its values in the order of Boost's
        // trivial levels, trace (0) to fatal (5).
        if (auto severity = boost::log::extract<boost::log::trivial::severity_level>("Severity", view))
            record.severity = static_cast<Severity>(static_cast<int>(*severity));
        if (auto message = boost::log::extract<std::string>("Message", view)) record.message = *message;
        // The frontend already serializes calls to consume; this lock is for tests that read or
        // clear the list meanwhile.
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(std::move(record));
    }

    std::vector<CapturedRecord> Records() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.clear();
    }

private:
    const std::optional<std::string> channel_;  // every channel when empty
    mutable std::mutex mutex_;
    std::vector<CapturedRecord> records_;  // protected by mutex_
};

using Frontend = boost::log::sinks::synchronous_sink<CollectingBackend>;

bool Wanted(const CapturedRecord& record, std::optional<Severity> severity) {
    return !severity || record.severity == *severity;
}

}  // namespace

// Cuts a prefix ending in "] " only if "()[" comes before that ending: "Run()[42] done" has them
// at 8 and 3 and gives "done", while "[a] b" stays whole.
std::string CapturedRecord::Text() const {
    const auto prefixEnd = message.find("] ");
    const bool prefixed = prefixEnd != std::string::npos && message.find("()[") < prefixEnd;
    return prefixed ? message.substr(prefixEnd + 2) : message;
}

std::string CapturedRecord::Line() const {
    static const char* const kNames[] = {"trace", "debug", "info", "warning", "error", "fatal"};
    // A negative severity becomes a huge index here, so the one range check below covers both
    // ends.
    const auto index = static_cast<std::size_t>(severity);
    return std::string(index < std::size(kNames) ? kNames[index] : "?") + " " + channel + " " + message;
}

struct LogCapture::Sink {
    boost::shared_ptr<CollectingBackend> backend;
    boost::shared_ptr<Frontend> frontend;
};

LogCapture::LogCapture() { Attach(std::nullopt); }

LogCapture::LogCapture(const std::string& channel) { Attach(channel); }

void LogCapture::Attach(std::optional<std::string> channel) {
    sink_ = std::make_shared<Sink>();
    sink_->backend = boost::make_shared<CollectingBackend>(std::move(channel));
    sink_->frontend = boost::make_shared<Frontend>(sink_->backend);
    // Comes last, since records from other threads may arrive as soon as the sink is added.
    boost::log::core::get()->add_sink(sink_->frontend);
}

LogCapture::~LogCapture() { boost::log::core::get()->remove_sink(sink_->frontend); }

std::vector<CapturedRecord> LogCapture::Records() const { return sink_->backend->Records(); }

void LogCapture::Clear() { sink_->backend->Clear(); }

// Returns an index into Records(), which stays valid until Clear because records are only
// appended; pass the result plus one as `from` to find the next match. `from` must not be
// negative.
int LogCapture::Find(Severity severity, const std::string& text, int from) const {
    const auto records = Records();
    for (int i = from; i < static_cast<int>(records.size()); ++i) {
        if (records[i].severity == severity && records[i].message.find(text) != std::string::npos) return i;
    }
    return -1;
}

std::vector<CapturedRecord> LogCapture::FindAll(const std::string& text, std::optional<Severity> severity) const {
    std::vector<CapturedRecord> found;
    // Moving out of the loop variable is harmless, as Records() returned a copy.
    for (auto& record : Records()) {
        if (Wanted(record, severity) && record.message.find(text) != std::string::npos)
            found.push_back(std::move(record));
    }
    return found;
}

std::vector<std::string> LogCapture::Texts(std::optional<Severity> severity) const {
    std::vector<std::string> texts;
    for (const auto& record : Records()) {
        if (Wanted(record, severity)) texts.push_back(record.Text());
    }
    return texts;
}

// Compares the whole text without its prefix, whereas Find and FindAll search the full message,
// prefix included.
bool LogCapture::Contains(const std::string& text, std::optional<Severity> severity) const {
    const auto texts = Texts(severity);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

bool LogCapture::ContainsPart(const std::string& part, std::optional<Severity> severity) const {
    const auto texts = Texts(severity);
    return std::any_of(texts.begin(), texts.end(), [&](const auto& t) { return t.find(part) != std::string::npos; });
}

std::vector<std::string> LogCapture::Lines() const {
    std::vector<std::string> lines;
    for (const auto& record : Records()) lines.push_back(record.Line());
    return lines;
}

}  // namespace Korvane::Updater::Testing
