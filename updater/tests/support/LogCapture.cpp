#include "support/LogCapture.h"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <mutex>

namespace Korvane::Updater::Testing {
namespace {

class CollectingBackend
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
public:
    explicit CollectingBackend(std::string channel) : channel_(std::move(channel)) {}

    void consume(const boost::log::record_view& record) {
        auto channel = boost::log::extract<std::string>("Channel", record);
        if (!channel || *channel != channel_) return;
        auto severity = boost::log::extract<boost::log::trivial::severity_level>("Severity", record);
        auto message = boost::log::extract<std::string>("Message", record);
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back({static_cast<Severity>(severity ? static_cast<int>(*severity) : -1),
                            message ? *message : std::string()});
    }

    std::vector<CapturedRecord> Records() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }

private:
    const std::string channel_;
    mutable std::mutex mutex_;
    std::vector<CapturedRecord> records_;  // protected by mutex_
};

using Frontend = boost::log::sinks::synchronous_sink<CollectingBackend>;

}  // namespace

struct LogCapture::Sink {
    boost::shared_ptr<CollectingBackend> backend;
    boost::shared_ptr<Frontend> frontend;
};

LogCapture::LogCapture(const std::string& channel) : sink_(std::make_shared<Sink>()) {
    sink_->backend = boost::make_shared<CollectingBackend>(channel);
    sink_->frontend = boost::make_shared<Frontend>(sink_->backend);
    boost::log::core::get()->add_sink(sink_->frontend);
}

LogCapture::~LogCapture() { boost::log::core::get()->remove_sink(sink_->frontend); }

std::vector<CapturedRecord> LogCapture::Records() const { return sink_->backend->Records(); }

int LogCapture::Find(Severity severity, const std::string& text, int from) const {
    const auto records = Records();
    for (int i = from; i < static_cast<int>(records.size()); ++i) {
        if (records[i].severity == severity && records[i].message.find(text) != std::string::npos)
            return i;
    }
    return -1;
}

}  // namespace Korvane::Updater::Testing
