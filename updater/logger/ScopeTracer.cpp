/*
 * Logs a scope's start and end with the elapsed time, checking the level separately at each end
 * before building any text.
 */
#include "logger/ScopeTracer.h"

#include <chrono>
#include <string>

namespace Korvane::Updater {
namespace {

// A steady clock keeps the duration from going negative when the system time is changed.
std::int64_t MonotonicNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

ScopeTracer::ScopeTracer(Severity severity, const char* function, const char* channel) noexcept
    : startNanoseconds_(MonotonicNanoseconds()), severity_(severity), function_(function), channel_(channel) {
    if (!LogRecordWanted(severity_, channel_)) {
        return;
    }
    // Building the string can throw, and an exception leaving this noexcept constructor would end
    // the process.
    try {
        WriteLogRecord(severity_, channel_, std::string(function_) + "() started.");
    } catch (...) {
    }
}

ScopeTracer::~ScopeTracer() {
    if (!LogRecordWanted(severity_, channel_)) {
        return;
    }
    try {
        // Integer division drops the remainder: 1,234,567 ns is logged as 1234 microseconds.
        const std::int64_t elapsed = (MonotonicNanoseconds() - startNanoseconds_) / 1000;
        WriteLogRecord(severity_, channel_,
                       std::string(function_) + "() finished. Elapsed " + std::to_string(elapsed) + " microseconds.");
    } catch (...) {
        // Destructors run during unwinding: logging must never throw here.
    }
}

}  // namespace Korvane::Updater
