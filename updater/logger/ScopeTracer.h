// Logs the entry to and the exit from a scope with the time spent:
//
//   void ConfiguratorImpl::InitalizePaths() {
//       ScopeTracer tracer(Severity::debug, "InitalizePaths", "Configurator");
//
// logs "InitalizePaths() started." now and, when the scope ends (also by an
// exception), "InitalizePaths() finished. Elapsed <n> microseconds.".
// The messages carry no "<function>()[<line>] " prefix. Never throws.
#pragma once

#include <cstdint>

#include "logger/Log.h"

namespace Korvane::Updater {

class ScopeTracer {
public:
    // `function` and `channel` are not copied: they must outlive the tracer
    // (string literals in practice).
    ScopeTracer(Severity severity, const char* function, const char* channel) noexcept;
    ~ScopeTracer();

    ScopeTracer(const ScopeTracer&) = delete;
    ScopeTracer& operator=(const ScopeTracer&) = delete;

private:
    std::int64_t startNanoseconds_;  // monotonic clock
    Severity severity_;
    const char* function_;
    const char* channel_;
};

}  // namespace Korvane::Updater
