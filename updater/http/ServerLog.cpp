/*
 * Filters log lines by a process-wide level and passes the rest to the installed handler or,
 * without one, to standard error. The level is an atomic checked before any locking; the handler
 * pointer is guarded by a mutex and copied out for each call.
 */
#include "http/ServerLog.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace Korvane::Bax::Http {
namespace {

std::atomic<int> g_level{static_cast<int>(LogLevel::Info)};

std::mutex g_handlerMutex;              // guards g_handler
std::shared_ptr<LogHandler> g_handler;  // protected by g_handlerMutex

const char* LevelName(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Info: return "INFO";
        case LogLevel::Warning: return "WARNING";
        case LogLevel::Error: return "ERROR";
        case LogLevel::Critical: return "CRITICAL";
    }
    return "?";
}

}  // namespace

void SetLogLevel(LogLevel level) noexcept { g_level.store(static_cast<int>(level)); }

LogLevel GetLogLevel() noexcept { return static_cast<LogLevel>(g_level.load()); }

void SetLogHandler(std::shared_ptr<LogHandler> handler) noexcept {
    // Declared outside the locked block because a handler whose destructor logs would otherwise
    // lock the same mutex again.
    std::shared_ptr<LogHandler> previous;
    {
        std::lock_guard lock(g_handlerMutex);
        previous.swap(g_handler);
        g_handler = std::move(handler);
    }
    // `previous` may be the last owner: it is released here, outside the lock.
}

void Log(LogLevel level, const std::string& message) noexcept {
    // With the level at Warning (2), an Info line (1) stops here and an Error line (3) goes on.
    if (static_cast<int>(level) < g_level.load()) {
        return;
    }
    // This copy keeps the handler alive during its call, which runs unlocked so that it may itself
    // call SetLogHandler.
    std::shared_ptr<LogHandler> handler;
    {
        std::lock_guard lock(g_handlerMutex);
        handler = g_handler;
    }
    try {
        if (handler) {
            handler->Log(message, level);
        } else {
            std::fprintf(stderr, "[%s] %s\n", LevelName(level), message.c_str());
        }
    } catch (...) {
        // Logging never throws into its caller.
    }
}

}  // namespace Korvane::Bax::Http
