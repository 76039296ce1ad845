// Bridge from the REST server layer's log to the service log: every line the
// layer hands over becomes one record on the channel "InternalAPI".
#pragma once

#include <string>

#include "http/ServerLog.h"

namespace Korvane::Updater {

class CrowLogHandler : public Korvane::Bax::Http::LogHandler {
public:
    // Debug, Info, Warning and Error keep their severity; Critical is written
    // at error; any other level is dropped. Thread-safe.
    void Log(const std::string& message, Korvane::Bax::Http::LogLevel level) override;
};

}  // namespace Korvane::Updater
