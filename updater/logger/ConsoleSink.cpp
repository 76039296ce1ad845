/*
 * Builds a synchronous sink that writes log records to std::clog.
 */
#include "logger/ConsoleSink.h"

#include <iostream>

#include <boost/core/null_deleter.hpp>
#include <boost/smart_ptr/make_shared_object.hpp>

namespace Korvane::Updater {

boost::shared_ptr<ConsoleSink> CreateConsoleSink(const LogFormattingCallbacks::Formatter& formatter) {
    auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
    // The null deleter keeps the shared pointer from deleting std::clog, a static object the sink
    // does not own.
    backend->add_stream(boost::shared_ptr<std::ostream>(&std::clog, boost::null_deleter()));
    auto sink = boost::make_shared<ConsoleSink>(backend);
    if (formatter) {
        sink->set_formatter(formatter);
    }
    return sink;
}

}  // namespace Korvane::Updater
