// Collects the records written on one log channel while it lives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "logger/Log.h"

namespace Korvane::Updater::Testing {

struct CapturedRecord {
    Severity severity;
    std::string message;
};

class LogCapture {
public:
    explicit LogCapture(const std::string& channel);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedRecord> Records() const;
    // Index of the first record at `severity` whose message contains `text`
    // at or after record `from`; -1 when there is none.
    int Find(Severity severity, const std::string& text, int from = 0) const;

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace Korvane::Updater::Testing
