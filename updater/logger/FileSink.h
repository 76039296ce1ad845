// The file sink: records to rotating files in the log folder, with a file
// collector that keeps the folder within its limits. Internal to the logger
// and its tests.
#pragma once

#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include "logger/LogFormattingCallbacks.h"
#include "logger/LoggerSettings.h"

namespace Korvane::Updater {

using FileSink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_file_backend>;

// A synchronous sink writing files named by the settings' pattern in the
// settings' log folder ("logs" beside the executable when it is empty),
// rotated by size, flushed after every record, headed by the open handler.
// The folder is scanned at once: every regular file in it, whatever its
// name, counts against the collector's limits and goes oldest first.
// Throws Boost.Filesystem or Boost.Log errors when the folder cannot be
// created or scanned.
boost::shared_ptr<FileSink> CreateFileSink(const LoggerSettings& settings, const LogFormattingCallbacks& callbacks);

}  // namespace Korvane::Updater
