// The process-wide logger.
//
// All records go through one thread-safe severity-and-channel source (see
// Log.h for how to write them); `logger::Init` decides once, at start-up,
// where they go, in which format and which pass.
#pragma once

#include "logger/LoggerSettings.h"

namespace Korvane::Bax {
class OSInfo;
}

namespace Korvane::Updater {

// Logs each failure of `info`'s probe as a fatal record on the channel
// "UnixUtils".
void LogProbeFailures(const Bax::OSInfo& info);

class logger {
public:
    // The one process-wide instance.
    static logger& Get();

    // Adds the global attributes (TimeStamp, ThreadID, ProcessID, the last
    // two read when a record is made) and one
    // filtered sink per output destination of `settings`, in key order.
    // Meant to run once, before other threads log; a second call adds a
    // second set of sinks. Throws std::invalid_argument for a destination
    // or format outside its enumeration (sinks of smaller keys stay added),
    // and Boost.Log or file system errors when a sink cannot be built.
    // Once a sink is added, a failure while writing a record is swallowed:
    // logging never throws into its caller. Publishes the filter's level
    // rule (Log.h), so that records below it cost nothing; a later call
    // replaces the published rule. The process-wide OSInfo's probe failures
    // are logged once per process, after the first sinks are in place, so
    // that they follow the first file header.
    void Init(const LoggerSettings& settings);
};

}  // namespace Korvane::Updater
