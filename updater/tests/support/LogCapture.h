// Collects the records logged while it lives, on every channel or on one,
// through a sink of its own on the Boost.Log core. The one log capture of
// the updater's tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logger/Log.h"

namespace Korvane::Updater::Testing {

struct CapturedRecord {
    Severity severity = Severity::trace;
    std::string channel;
    std::string message;  // as logged, with the "<function>()[<line>] " prefix

    // The message after the "<function>()[<line>] " prefix (a record without
    // one, such as the scope tracer's, is kept whole).
    std::string Text() const;
    // "<severity> <channel> <message>".
    std::string Line() const;
};

class LogCapture {
public:
    // Every channel.
    LogCapture();
    explicit LogCapture(const std::string& channel);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedRecord> Records() const;
    void Clear();

    // Index of the first record at `severity` whose message contains `text`
    // at or after record `from`; -1 when there is none.
    int Find(Severity severity, const std::string& text, int from = 0) const;
    // The records whose message contains `text`, at `severity` when given.
    std::vector<CapturedRecord> FindAll(const std::string& text, std::optional<Severity> severity = {}) const;
    // The texts (see CapturedRecord::Text) of the records, at `severity` when given.
    std::vector<std::string> Texts(std::optional<Severity> severity = {}) const;
    // Whether a text equals `text` / contains `part`, at `severity` when given.
    bool Contains(const std::string& text, std::optional<Severity> severity = {}) const;
    bool ContainsPart(const std::string& part, std::optional<Severity> severity = {}) const;
    // Every record as CapturedRecord::Line.
    std::vector<std::string> Lines() const;

private:
    void Attach(std::optional<std::string> channel);

    struct Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace Korvane::Updater::Testing
