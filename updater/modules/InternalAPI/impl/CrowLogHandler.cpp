/*
 * Forwards a server-layer message to the service log by picking, in one switch, the record
 * severity for its level.
 */
#include "modules/InternalAPI/impl/CrowLogHandler.h"

#include "logger/Log.h"

namespace Korvane::Updater {

void CrowLogHandler::Log(const std::string& message, Korvane::Bax::Http::LogLevel level) {
    using Korvane::Bax::Http::LogLevel;
    switch (level) {
        case LogLevel::Debug: KLOG(debug, "InternalAPI") << message; break;
        case LogLevel::Info: KLOG(info, "InternalAPI") << message; break;
        case LogLevel::Warning: KLOG(warning, "InternalAPI") << message; break;
        case LogLevel::Error:
        case LogLevel::Critical: KLOG(error, "InternalAPI") << message; break;
        // Also catches a level added to the enum later, which stays unlogged until it gets a case.
        default: break;
    }
}

}  // namespace Korvane::Updater
