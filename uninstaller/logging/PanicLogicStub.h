// The panic tracer object: a tracer table around the backend of the channel
// "panic", made when that channel is created or retuned. The manager owns
// one reference; the object frees itself when the last one is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "logging/Backend.h"
#include "logging/LoggingTypes.h"

namespace Logging {

// The four bytes "plsb".
inline constexpr uint32_t PANIC_LOGIC_STUB_SIGN = 'p' | ('l' << 8) | ('s' << 16) | ('b' << 24);

struct PanicLogicStub {
  explicit PanicLogicStub(std::shared_ptr<Backend> panicBackend);

  // Each callback checks the object first (signature, count above 0).
  static void TracerAddRef(_log_tracer_t* tracer);
  // The count before the decrement; the object is freed at zero.
  static long TracerRelease(_log_tracer_t* tracer);
  // Hand the event for "panic" straight to the backend, ignoring the given
  // channel: no level test, no usage count.
  static void TracerTrace(_log_tracer_t* tracer, const char* channel, int level, uint16_t module, uint16_t code,
                          const unsigned short* text);
  static void TracerTraceWithFields(_log_tracer_t* tracer, const char* channel, int level, uint16_t module,
                                    uint16_t code, const unsigned short* text, const _log_event_field* fields,
                                    int fieldCount);
  static void TracerTraceError(_log_tracer_t* tracer, const char* channel, int level, const _log_error_t* error);

  _log_tracer_t table;  // first, so a callback finds the object from it
  uint32_t Signature = PANIC_LOGIC_STUB_SIGN;
  std::atomic<int64_t> RefCount{1};
  std::shared_ptr<Backend> backend;
};

}  // namespace Logging
