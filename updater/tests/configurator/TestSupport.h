// Shared pieces of the configurator tests: the shared temporary folder and
// environment variable helpers, and a capture of every log record written
// while it lives.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/trivial.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/make_shared.hpp>
#include <mutex>

#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

namespace ConfiguratorTests {

using Korvane::Test::ScopedEnv;
using Korvane::Test::TempFolder;

struct CapturedRecord {
    int severity = -1;
    std::string channel;
    std::string message;
};

class RecordingBackend
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
public:
    void consume(const boost::log::record_view& record) {
        CapturedRecord captured;
        if (auto s = boost::log::extract<boost::log::trivial::severity_level>("Severity", record))
            captured.severity = static_cast<int>(*s);
        if (auto c = boost::log::extract<std::string>("Channel", record)) captured.channel = *c;
        if (auto m = boost::log::extract<std::string>("Message", record)) captured.message = *m;
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(std::move(captured));
    }
    std::vector<CapturedRecord> records() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<CapturedRecord> records_;
};

// Records every log record written while it lives.
class LogCapture {
public:
    LogCapture()
        : backend_(boost::make_shared<RecordingBackend>()),
          sink_(boost::make_shared<boost::log::sinks::synchronous_sink<RecordingBackend>>(backend_)) {
        boost::log::core::get()->add_sink(sink_);
    }
    ~LogCapture() { boost::log::core::get()->remove_sink(sink_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedRecord> records() const { return backend_->records(); }

    // Records whose message contains `text` (severity -1: any severity).
    std::vector<CapturedRecord> Find(const std::string& text, int severity = -1) const {
        std::vector<CapturedRecord> found;
        for (const auto& r : records())
            if (r.message.find(text) != std::string::npos && (severity < 0 || r.severity == severity))
                found.push_back(r);
        return found;
    }
    bool AnyContains(const std::string& text) const { return !Find(text).empty(); }

private:
    boost::shared_ptr<RecordingBackend> backend_;
    boost::shared_ptr<boost::log::sinks::synchronous_sink<RecordingBackend>> sink_;
};

inline constexpr int kDebug = 1;
inline constexpr int kInfo = 2;
inline constexpr int kWarning = 3;
inline constexpr int kError = 4;

}  // namespace ConfiguratorTests
