// The process-wide Boost.Log source behind KLOG. Internal to the logger and
// its tests: other code logs through logger/Log.h, which keeps Boost.Log out
// of their headers.
#pragma once

#include <string>

#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <boost/log/trivial.hpp>

namespace Korvane::Updater::detail {
using SourceLogger = boost::log::sources::severity_channel_logger_mt<boost::log::trivial::severity_level, std::string>;
}  // namespace Korvane::Updater::detail

// Thread-safe; created on first use with an empty default channel and
// severity trace. Every record names its own channel and severity.
BOOST_LOG_GLOBAL_LOGGER(logger, Korvane::Updater::detail::SourceLogger)
