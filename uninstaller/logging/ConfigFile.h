// The logging configuration files: XML (or binary XML) files whose
// `logging` element creates and tunes channels, sets levels, redirections,
// links, the default channel and channel properties. Every change goes
// through the manager's public operations; nothing in a file can stop the
// program (unknown elements and values are ignored or traced on
// "logging-trace").
//
// Runs on the thread that completes the logging set-up, under the manager's
// channel lock for writing (the manager's operations take it again).
#pragma once

#include <cstdint>
#include <string>

namespace Logging {

class LoggingManager;

// Reads the configuration of xmlConfigType: 1 the files of configFolder
// whose name ends with the program's name (without extension) followed by
// ".config", 2 every ".config" file of the folder, 3 the one file
// configFile in it. An empty folder is the program's own folder.
void ParseConfig(LoggingManager& manager, const std::string& configFolder, const std::string& configFile,
                 uint32_t xmlConfigType);
// The same for a program named program (without extension).
void ParseConfig(LoggingManager& manager, const std::string& configFolder, const std::string& configFile,
                 uint32_t xmlConfigType, const std::string& program);

// folder and name with one '/' between them.
std::string JoinPaths(const std::string& folder, const std::string& name);

}  // namespace Logging
