// The fifteen text commands of the control socket and of the environment
// variables: they list, read and change channels, links, redirections,
// properties and tracepoints through the manager's public operations, and
// answer with one line of text.
//
// Handlers hold no lock of their own; they run on the worker thread or on the
// thread that reads the environment.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace Logging {

class LoggingManager;

// Splits text at spaces, skipping empty pieces.
std::vector<std::string> SplitCommand(const std::string& text);
// Runs one command text and returns its reply ("Error: unsupported command"
// for an unknown or missing command word). The first word is matched
// without regard to case; the other words keep theirs.
std::string RunCommand(LoggingManager& manager, const std::string& text);
// The pairs name=value of a text of comma-separated pieces; the first of a
// name counts, pieces without '=' are skipped.
std::map<std::string, std::string> ParseParams(const std::string& text);

}  // namespace Logging
