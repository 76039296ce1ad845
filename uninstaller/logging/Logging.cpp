/*
 * Wraps a backend as a reference-counted C tracer table and exposes the process-wide Logger
 * through C functions. A call through the table gets back from the table's address to its stub,
 * checks it, builds an event on the stack and hands it to the backend under the backend's own lock
 * before returning. The flat functions mostly forward to Logger or a formatter hook and keep no
 * state here.
 */
#include "logging/Logging.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "logging/Assert.h"
#include "logging/LoggingManager.h"
#include "logging/PanicLogicStub.h"

namespace Logging {

// ---- Panic tracer object

namespace {

// The cast works only while table sits at the very start of PanicLogicStub, because callers hold
// &stub->table. A null result tells the caller to do nothing.
PanicLogicStub* Check(_log_tracer_t* tracer) {
  auto* me = reinterpret_cast<PanicLogicStub*>(tracer);
  if (!me || me->Signature != PANIC_LOGIC_STUB_SIGN) {
    LOGGING_ASSERT_FAILED("me && me->Signature == PANIC_LOGIC_STUB_SIGN");
    return nullptr;
  }
  if (me->RefCount.load() < 1) {
    LOGGING_ASSERT_FAILED("me->RefCount > 0");
    return nullptr;
  }
  return me;
}

// The panic output gets the event without level test and without usage
// count. Its lock is taken all the same: the backend may be writing an
// ordinary event on another thread at this moment.
void Deliver(PanicLogicStub& me, LogEvent& event) {
  Backend& backend = *me.backend;
  backend.UnderOwnLock([&] { backend.HandleEvent(event); });
}

}  // namespace

void PanicLogicStub::TracerAddRef(_log_tracer_t* tracer) {
  if (PanicLogicStub* me = Check(tracer)) me->RefCount.fetch_add(1);
}

long PanicLogicStub::TracerRelease(_log_tracer_t* tracer) {
  PanicLogicStub* me = Check(tracer);
  if (!me) return 0;
  // fetch_sub yields the count before the decrement: with two references, the first release
  // returns 2 and the second returns 1 and deletes the stub. A refused tracer returns 0.
  int64_t before = me->RefCount.fetch_sub(1);
  if (before == 1) delete me;
  return static_cast<long>(before);
}

void PanicLogicStub::TracerTrace(_log_tracer_t* tracer, const char*, int level, uint16_t module, uint16_t code,
                                 const unsigned short* text) {
  PanicLogicStub* me = Check(tracer);
  if (!me) return;
  // The unnamed second argument is ignored; the event goes out under STDPANIC_CHANNEL whatever the
  // caller passed.
  LogEvent event(STDPANIC_CHANNEL, module, code, level, text, nullptr, 0);
  Deliver(*me, event);
}

void PanicLogicStub::TracerTraceWithFields(_log_tracer_t* tracer, const char*, int level, uint16_t module,
                                           uint16_t code, const unsigned short* text, const _log_event_field* fields,
                                           int fieldCount) {
  PanicLogicStub* me = Check(tracer);
  if (!me) return;
  LogEvent event(STDPANIC_CHANNEL, module, code, level, text, fields, fieldCount);
  Deliver(*me, event);
}

void PanicLogicStub::TracerTraceError(_log_tracer_t* tracer, const char*, int level, const _log_error_t* error) {
  PanicLogicStub* me = Check(tracer);
  if (!me) return;
  LogEvent event(STDPANIC_CHANNEL, level, error);
  Deliver(*me, event);
}

PanicLogicStub::PanicLogicStub(std::shared_ptr<Backend> panicBackend)
    : table{TracerAddRef, TracerRelease, TracerTrace, TracerTraceWithFields, TracerTraceError},
      backend(std::move(panicBackend)) {}

void LoggingManager::SetPanicLogic(std::shared_ptr<Backend>& backend) {
  ReleasePanicTracer();
  // The stub holds its own shared_ptr copy, so the backend lives at least as long as the stub,
  // even after the caller drops its pointer.
  auto* stub = new PanicLogicStub(backend);
  MutexGuard guard(panicLock_);
  panicTracer_ = &stub->table;
}

}  // namespace Logging

using Logging::Logger;

// ---- Flat entry points

extern "C" {

uint32_t Logging_InitializeEx(const _log_init_config_t* config, _log_tracer_t* panicTracer) {
  return Logger.InitializeEx(config, panicTracer);
}

uint32_t Logging_Deinitialize(uint32_t cookie) { return Logger.Deinitialize(cookie); }

void Logging_ReadConfiguration() { Logger.ReadConfiguration(); }

_log_tracer_t* Logging_GetTracer() { return Logger.GetTracer(); }

void Logging_LogWithTag(const char* channel, int level, const char* format, va_list args, _log_line_tag tag) {
  // Where va_list is an array type, the parameter decays to a pointer and &args would have the
  // wrong type; a local copy gives a proper va_list address.
  va_list copy;
  va_copy(copy, args);
  Logger.Log(channel, level, &tag, format, &copy, false);
  va_end(copy);
}

uint32_t Logging_TuneChannel(const char* channel, const _log_channel_config* config) {
  return Logger.TuneChannel(channel, config);
}

// Releases one malloc block and nothing it points to; null is allowed.
void Logging_FreeChannelConfig(void* config) { free(config); }

uint32_t Logging_SetDefaultChannel(const char* channel) { return Logger.SetDefaultChannel(channel); }

uint32_t Logging_LinkChannel(const char* a, const char* b) { return Logger.LinkChannel(a, b); }

void Logging_SetErrorFormatter(LoggingErrorFormatter formatter) { Logging::SetErrorFormatterHook(formatter); }

void Logging_SetFieldFormatter(LoggingFieldFormatter formatter) { Logging::SetFieldFormatterHook(formatter); }

_log_line_tag* Logging_BuildLineTag(_log_line_tag* tag, const char* file, const char* function, uint32_t line) {
  if (!tag) return nullptr;
  // Only the pointers are stored, so both strings must outlive the tag.
  tag->file = file;
  tag->function = function;
  tag->line = line;
  return tag;
}

}  // extern "C"
