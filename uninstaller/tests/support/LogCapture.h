#pragma once

// Records what reaches the logging library's default channel, for tests of
// code that logs through it. Header-only; tests that include it link
// uninstaller_logging.

#include <mutex>
#include <string>
#include <vector>

#include "logging/ChannelConfig.h"
#include "logging/Logging.h"

namespace UninstallerTest {

class LogCapture {
 public:
  struct Line {
    int level;
    std::string text;  // the message as logged (bytes above 0x7F come out as written)
  };

  // The process's one capture: on first use a custom channel "capture" that
  // takes every level becomes the default channel. Safe from any thread.
  static LogCapture& Get() {
    static LogCapture* capture = new LogCapture;  // never destroyed: the channel keeps its table
    return *capture;
  }

  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  // Lines at level whose text starts with prefix.
  std::vector<std::string> Texts(int level, const std::string& prefix = "") {
    std::vector<std::string> texts;
    for (const Line& line : Lines()) {
      if (line.level == level && line.text.compare(0, prefix.size(), prefix) == 0) texts.push_back(line.text);
    }
    return texts;
  }

 private:
  LogCapture() {
    _log_custom_channel_config config{};
    config.size = sizeof config;
    config.type = Logging::CustomChannelType;
    config.enabled = 1;
    config.level = 1;
    config.flags = 0;
    config.TracerIf = &table_.table;
    Logging_TuneChannel("capture", &config);
    Logging_SetDefaultChannel("capture");
  }

  // The callback table with the object behind it.
  struct Table {
    _log_tracer_t table;  // first: a Table's address is its table's
    LogCapture* owner;
  };
  static LogCapture* Self(_log_tracer_t* tracer) { return reinterpret_cast<Table*>(tracer)->owner; }
  static void AddRef(_log_tracer_t*) {}
  static long Release(_log_tracer_t*) { return 1; }
  static void Trace(_log_tracer_t* tracer, const char*, int level, uint16_t, uint16_t, const unsigned short* text) {
    std::string bytes;
    for (; text && *text; ++text) bytes += static_cast<char>(*text);
    std::lock_guard<std::mutex> lock(Self(tracer)->mutex_);
    Self(tracer)->lines_.push_back({level, bytes});
  }

  Table table_{{AddRef, Release, Trace, nullptr, nullptr}, this};
  std::mutex mutex_;
  std::vector<Line> lines_;  // guarded by mutex_
};

}  // namespace UninstallerTest
