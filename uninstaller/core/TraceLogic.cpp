/*
 * Passes events on to a set of registered sinks. AddTraceLogic and RemoveTraceLogic build a new
 * composite under g_compositeMutex and swap it in; Event copies the shared pointer under the same
 * lock and calls the sinks after releasing it. An event thus runs over the set it started with,
 * and its copy of the pointer keeps that set alive until the fan-out ends. The set holds plain
 * pointers, so it does not keep the sinks themselves alive.
 */
#include "core/TraceLogic.h"

#include <atomic>
#include <functional>
#include <memory>
#include <set>

#include "core/PlainMutex.h"

namespace Common {

namespace {

constexpr EventLevel kTraceLevel = EventLevelInformation;

// The registered sinks; never changed once published, so that an event may
// fan out over it while registrations replace it.
class CompositeTraceLogic : public TraceLogic {
 public:
  using Sinks = std::set<TraceLogic*, std::less<TraceLogic*>>;

  explicit CompositeTraceLogic(Sinks sinks) : sinks_(std::move(sinks)) {}

  const Sinks& GetSinks() const { return sinks_; }

  void Trace(const char* channel, EventLevel level, unsigned module, unsigned code,
             const unsigned short* text) override {
    for (TraceLogic* sink : sinks_) {
      if (Accepts(*sink, level)) {
        sink->Trace(channel, level, module, code, text);
      }
    }
  }

  void TraceWithFields(const char* channel, EventLevel level, unsigned module, unsigned code,
                       const unsigned short* text, const EventField* fields, int count) override {
    for (TraceLogic* sink : sinks_) {
      if (Accepts(*sink, level)) {
        sink->TraceWithFields(channel, level, module, code, text, fields, count);
      }
    }
  }

  void TraceError(const char* channel, EventLevel level, const Error& error) override {
    for (TraceLogic* sink : sinks_) {
      if (Accepts(*sink, level)) {
        sink->TraceError(channel, level, error);
      }
    }
  }

  using TraceLogic::Trace;
  using TraceLogic::TraceError;
  using TraceLogic::TraceWithFields;

 private:
  // Events from kTraceLevel up go to every sink; only below that level is the sink asked whether
  // it filters for itself.
  static bool Accepts(TraceLogic& sink, EventLevel level) {
    return level >= kTraceLevel || sink.SupportsLevelFiltering();
  }

  const Sinks sinks_;
};

Common::PlainMutex g_compositeMutex;
std::atomic<bool> g_defaultEventDisabled{false};

// Null while no sink is registered. Never destroyed, so that an event
// reported while the process ends finds it.
std::shared_ptr<CompositeTraceLogic>& Composite() REQUIRES(g_compositeMutex) {
  static auto* composite = new std::shared_ptr<CompositeTraceLogic>();
  return *composite;
}

std::shared_ptr<CompositeTraceLogic> CurrentComposite() {
  Common::PlainLock lock(g_compositeMutex);
  // The returned copy is made before the lock is released, so a registration cannot replace the
  // pointer halfway through the copying.
  return Composite();
}

}  // namespace

TraceLogic::~TraceLogic() = default;

void TraceLogic::Trace(EventLevel, unsigned, unsigned, const unsigned short*) {}

void TraceLogic::TraceWithFields(EventLevel, unsigned, unsigned, const unsigned short*, const EventField*, int) {}

void TraceLogic::TraceError(EventLevel, const Error&) {}

bool TraceLogic::SupportsLevelFiltering() { return false; }

void AddTraceLogic(TraceLogic& sink) {
  Common::PlainLock lock(g_compositeMutex);
  std::shared_ptr<CompositeTraceLogic>& composite = Composite();
  CompositeTraceLogic::Sinks sinks;
  if (composite) {
    // Works on a copy, because running events may be iterating over the published set.
    sinks = composite->GetSinks();
  }
  // insert tells whether the address is new. For a sink already present the published composite
  // stays as it is.
  if (!sinks.insert(&sink).second) {
    return;
  }
  composite = std::make_shared<CompositeTraceLogic>(std::move(sinks));
}

void RemoveTraceLogic(TraceLogic& sink) {
  Common::PlainLock lock(g_compositeMutex);
  std::shared_ptr<CompositeTraceLogic>& composite = Composite();
  if (!composite || composite->GetSinks().count(&sink) == 0) {
    return;
  }
  CompositeTraceLogic::Sinks sinks = composite->GetSinks();
  sinks.erase(&sink);
  // An empty set is published as null, which makes Event return without a fan-out. An event
  // already running still holds the old composite and may yet call the removed sink.
  composite = sinks.empty() ? nullptr : std::make_shared<CompositeTraceLogic>(std::move(sinks));
}

void Event(const char* channel, EventLevel level, const Error& error) {
  std::shared_ptr<CompositeTraceLogic> composite = CurrentComposite();
  if (composite) {
    composite->TraceError(channel, level, error);
  }
}

void Event(EventLevel level, const Error& error) { Event(nullptr, level, error); }

void DisableDefaultEventFunc(bool disable) { g_defaultEventDisabled.store(disable); }

}  // namespace Common
