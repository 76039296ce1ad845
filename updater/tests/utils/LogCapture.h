// Collects the records logged while it lives as "<severity> <channel> <message>"
// lines, through a sink of its own on the Boost.Log core.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/smart_ptr/make_shared_object.hpp>

// Lives on the stack around the code under test: records are collected from construction until
// destruction. The sink sets no filter of its own.
class LogCapture {
public:
    LogCapture() : backend_(boost::make_shared<Backend>()), sink_(boost::make_shared<Sink>(backend_)) {
        boost::log::core::get()->add_sink(sink_);
    }
    // The core shares ownership of the sink, so without this call it would go on collecting after
    // the object is gone.
    ~LogCapture() { boost::log::core::get()->remove_sink(sink_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Returns a copy made under the lock, so the caller can read it while other threads keep
    // logging.
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(backend_->mutex);
        return backend_->lines;
    }

private:
    struct Backend : boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
        void consume(const boost::log::record_view& record) {
            namespace logging = boost::log;
            const auto& values = record.attribute_values();
            std::string line;
            // A missing attribute leaves its field empty but the spaces stay, so a record with
            // only a message gives two spaces and the text.
            if (auto level = logging::extract<logging::trivial::severity_level>("Severity", values)) {
                line += logging::trivial::to_string(*level);
            }
            line += " ";
            if (auto channel = logging::extract<std::string>("Channel", values)) {
                line += *channel;
            }
            line += " ";
            if (auto message = logging::extract<std::string>("Message", values)) {
                line += *message;
            }
            // The frontend already feeds records one at a time; this lock is against Lines, which
            // reads from outside it.
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        }
        mutable std::mutex mutex;
        std::vector<std::string> lines;  // protected by mutex
    };
    using Sink = boost::log::sinks::synchronous_sink<Backend>;

    // Must stay declared before sink_, whose initialiser uses it.
    boost::shared_ptr<Backend> backend_;
    boost::shared_ptr<Sink> sink_;
};
