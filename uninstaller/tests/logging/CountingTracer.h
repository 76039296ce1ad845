// A tracer table for tests: counts its references and records what it is
// handed.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "logging/LoggingTypes.h"

namespace Logging {

struct TracedEvent {
  std::string kind;  // "trace", "fields" or "error"
  std::string channel;
  int level = 0;
  uint16_t module = 0;
  uint16_t code = 0;
  std::basic_string<unsigned short> text;
  int fieldCount = 0;
  // The pointer is stored as handed over and what it points to is not copied, so a test may follow
  // it only while the caller's error record still exists.
  const _log_error_t* error = nullptr;
};

// The table comes first, so the callbacks find the object from it.
struct CountingTracer {
  // The callbacks are listed in the order of the table's fields, since they are matched by
  // position alone.
  _log_tracer_t table{AddRef, Release, Trace, TraceWithFields, TraceError};
  std::atomic<long> references{0};
  std::mutex lock;
  std::vector<TracedEvent> events;  // guarded by lock

  // A copy is returned, so a test can walk the events while another thread goes on recording.
  std::vector<TracedEvent> Events() {
    std::lock_guard<std::mutex> guard(lock);
    return events;
  }

 private:
  static CountingTracer* Self(_log_tracer_t* tracer) { return reinterpret_cast<CountingTracer*>(tracer); }
  static void Record(_log_tracer_t* tracer, TracedEvent event) {
    std::lock_guard<std::mutex> guard(Self(tracer)->lock);
    Self(tracer)->events.push_back(std::move(event));
  }
  static void AddRef(_log_tracer_t* tracer) { ++Self(tracer)->references; }
  // The new count is returned and nothing is freed at zero, as the test owns the object.
  static long Release(_log_tracer_t* tracer) { return --Self(tracer)->references; }
  static void Trace(_log_tracer_t* tracer, const char* channel, int level, uint16_t module, uint16_t code,
                    const unsigned short* text) {
    Record(tracer, {"trace", channel ? channel : "", level, module, code, text ? text : u16(), 0, nullptr});
  }
  static void TraceWithFields(_log_tracer_t* tracer, const char* channel, int level, uint16_t module, uint16_t code,
                              const unsigned short* text, const _log_event_field*, int fieldCount) {
    Record(tracer, {"fields", channel ? channel : "", level, module, code, text ? text : u16(), fieldCount, nullptr});
  }
  static void TraceError(_log_tracer_t* tracer, const char* channel, int level, const _log_error_t* error) {
    Record(tracer, {"error", channel ? channel : "", level, 0, 0, {}, 0, error});
  }
  // Stands in for a null text: a string cannot be built from a null pointer, but a lone terminator
  // gives an empty one.
  static const unsigned short* u16() {
    static const unsigned short empty[1] = {0};
    return empty;
  }
};

// Self() casts the table's address straight to the object, so a member placed before the table
// would send each callback to the wrong memory.
static_assert(offsetof(CountingTracer, table) == 0);

}  // namespace Logging
