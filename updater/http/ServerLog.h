// The REST server layer's own log.
//
// The level and the handler are settings of the whole process, shared by
// every Server: a line below the level is dropped; every other line goes to
// the installed handler, or to standard error while none is installed.
// All functions here are safe to call from any thread and never throw.
#pragma once

#include <memory>
#include <string>

namespace Korvane::Bax::Http {

enum class LogLevel : int { Debug = 0, Info = 1, Warning = 2, Error = 3, Critical = 4 };

// Receives the layer's log lines. Called on whatever thread logs, possibly
// on several at once, so an implementation must be thread-safe.
class LogHandler {
public:
    virtual ~LogHandler() = default;
    virtual void Log(const std::string& message, LogLevel level) = 0;
};

void SetLogLevel(LogLevel level) noexcept;
LogLevel GetLogLevel() noexcept;

// Installs `handler` for the whole process; null restores the default
// (standard error). The layer shares ownership, so a handler stays alive as
// long as it is installed or still running a call, whatever its owner does.
void SetLogHandler(std::shared_ptr<LogHandler> handler) noexcept;

// Writes one line when `level` is at or above the current level.
void Log(LogLevel level, const std::string& message) noexcept;

}  // namespace Korvane::Bax::Http
