// Trace sinks: where the core library reports events. Code that wants to
// report an error calls Common::Event; the event reaches every registered
// sink (the logging library registers one).
//
// Registration takes a process-wide lock and replaces the immutable set of
// sinks; Common::Event fans out over the set current when it starts, so an
// event racing a registration or a removal is safe from any thread. A sink
// must stay alive until RemoveTraceLogic returned and no event that may still
// hold it runs (unregister it before the threads that report events start
// or after they stop).
#pragma once

#include "core/EventLevel.h"
#include "core/NonCopyable.h"

namespace Common {

class Error;
// One named value of an event; its layout belongs to the logging library.
struct EventField;

class TraceLogic : private NonCopyable {
 public:
  virtual ~TraceLogic();

  // A null channel means the sink's default channel. The overloads without a
  // channel do nothing in this base.
  virtual void Trace(EventLevel level, unsigned module, unsigned code, const unsigned short* text);
  virtual void Trace(const char* channel, EventLevel level, unsigned module, unsigned code,
                     const unsigned short* text) = 0;
  virtual void TraceWithFields(EventLevel level, unsigned module, unsigned code, const unsigned short* text,
                               const EventField* fields, int count);
  virtual void TraceWithFields(const char* channel, EventLevel level, unsigned module, unsigned code,
                               const unsigned short* text, const EventField* fields, int count) = 0;
  virtual void TraceError(EventLevel level, const Error& error);
  virtual void TraceError(const char* channel, EventLevel level, const Error& error) = 0;
  // True for a sink that filters levels itself: it receives events of every
  // level, debug included. False in this base.
  virtual bool SupportsLevelFiltering();
};

// Registers sink; a sink already registered stays registered once.
void AddTraceLogic(TraceLogic& sink);
// Unregisters sink; nothing when it is not registered.
void RemoveTraceLogic(TraceLogic& sink);

// Reports error as an event to every registered sink, in ascending order of
// address: to sinks that filter levels themselves always, to the others when
// level is at least information. Nothing without sinks.
void Event(const char* channel, EventLevel level, const Error& error);
void Event(EventLevel level, const Error& error);

// Turns the default event output off; that output writes nothing on this
// platform.
void DisableDefaultEventFunc(bool disable);

}  // namespace Common
