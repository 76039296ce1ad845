/*
 * Keeps the two formatter hooks in process-wide atomics; each setter's release store pairs with
 * its getter's acquire load, so a thread that sees the pointer also sees what the installer wrote
 * before it.
 */
#include "logging/LoggingTypes.h"

#include <atomic>
#include <cstdlib>

namespace Logging {
namespace {

// Atomic so that a formatter installed late is never a data race.
std::atomic<LoggingErrorFormatter> ErrorsFormatter{nullptr};
std::atomic<LoggingFieldFormatter> FieldsFormatter{nullptr};

}  // namespace

LoggingErrorFormatter GetErrorFormatter() { return ErrorsFormatter.load(std::memory_order_acquire); }
LoggingFieldFormatter GetFieldFormatter() { return FieldsFormatter.load(std::memory_order_acquire); }

void SetErrorFormatterHook(LoggingErrorFormatter formatter) {
  ErrorsFormatter.store(formatter, std::memory_order_release);
}

void SetFieldFormatterHook(LoggingFieldFormatter formatter) {
  FieldsFormatter.store(formatter, std::memory_order_release);
}

}  // namespace Logging

// Null when malloc fails; the block must be given back with free.
extern "C" void* Logging_Malloc(uint32_t size) { return malloc(size); }
