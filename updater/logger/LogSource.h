// The Boost.Log source behind KLOG. Internal to the logger and its tests:
// other code logs through logger/Log.h, which keeps Boost.Log out of their
// headers.
#pragma once

#include <string>

#include <boost/log/core/core.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <boost/log/trivial.hpp>

namespace Korvane::Updater::detail {

using ThreadSource = boost::log::sources::severity_channel_logger<boost::log::trivial::severity_level, std::string>;

// The calling thread's own source, made on its first record with an empty
// default channel and severity trace; every record names its own channel
// and severity. All sources feed the one process-wide Boost.Log core, so
// together they act as one process-wide logger.
ThreadSource& SourceOfThisThread();

}  // namespace Korvane::Updater::detail
