// The base of every channel's backend: what a channel has besides its
// output (own flags, redirection, links, lock, usage count, properties) and
// the operations the manager calls.
//
// Threads: the manager calls HandleEvent with the backend's lock held only
// for backends with OWN_LOCKED_DELIVERY (UnderOwnLock decides, for delivery,
// the panic output and the level and property operations alike); property,
// link and redirection operations run under the manager's channel-map lock.
// The usage count is exact under concurrent delivery.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/Mutex.h"
#include "logging/ChannelConfig.h"
#include "logging/LogEvent.h"

namespace Logging {

// Bits of a backend's own flags (OWN_KEEP_ESCAPES is 0x1).
constexpr uint32_t OWN_PREFIX_FINAL = 0x4000;     // the prefix needs no expansion per event
constexpr uint32_t OWN_LOCKED_DELIVERY = 0x8000;  // HandleEvent runs under the backend's lock

class Backend;

enum PropertyType : uint32_t {
  PropertyNumber = 0,   // value: uint32_t
  PropertyBoolean = 1,  // value: uint8_t
  PropertyText = 2,     // value: std::string
};

// Reads (get) or writes a property's value; returns a result code.
using PropertyAccessor = uint32_t (*)(Backend* backend, const char* name, void* value, bool get);

struct PropertyEntry {
  const char* name;
  uint8_t readOnly;
  uint32_t type;              // a PropertyType
  void* value;                // or null
  PropertyAccessor accessor;  // or null
  uint64_t constant;          // shown for a number without value and accessor
};

using ReportCallback = uint32_t (*)(void* context, uint32_t kind, const void* data, uint32_t size);

class Backend {
 public:
  explicit Backend(uint32_t ownFlags) : ownFlags_(ownFlags) {}
  virtual ~Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  virtual void HandleEvent(LogEvent& event) = 0;
  virtual uint32_t SetConfig(const char* name, const ChannelConfig& config) = 0;
  virtual const ChannelConfig& GetConfig() const = 0;
  virtual void BuildPropertyArray() = 0;
  virtual uint32_t SetLevel(int level) = 0;
  virtual void StopChannel() {}
  virtual void FlushBuffers() {}
  // True when the channel is disabled or the event is below its level.
  virtual bool SkipEvent(const LogEvent& event) const;
  virtual uint32_t ReadLog(int, std::string&, int) { return LOGGING_RC_UNNAMED_12; }
  // Table names in table order (custom false) or custom names in name order.
  virtual std::vector<std::string> GetPropertyName(bool custom);
  virtual uint32_t GetProperty(const char* name, std::string& value);
  virtual uint32_t GetDWordProperty(const char* name, uint32_t& value);
  virtual uint32_t CreateSubchannel(const char* name, const char* hive, std::string& result) {
    return LOGGING_RC_UNSUPPORTED_BACKEND_TYPE;
  }

  // The line flags this backend formats with: the record's configurable
  // bits and the own flags.
  uint32_t GetFlags() const { return (GetConfig().flags & OF_CONFIG_MASK) | ownFlags_; }
  uint32_t GetOwnFlags() const { return ownFlags_; }
  uint64_t GetUsageCount() const { return usage_.load(std::memory_order_relaxed); }
  void IncreaseUsageCount() { usage_.fetch_add(1, std::memory_order_relaxed); }
  Mutex& GetLock() RETURN_CAPABILITY(lock_) { return lock_; }
  // Runs operation under the backend's lock when its events are delivered
  // under it (OWN_LOCKED_DELIVERY), else without; returns what operation
  // returns. The one place that decides whether a backend's output runs
  // locked: delivery, the panic output and the level and property
  // operations all go through it.
  template <class Operation>
  decltype(auto) UnderOwnLock(Operation&& operation) {
    if (!(ownFlags_ & OWN_LOCKED_DELIVERY)) return operation();
    MutexGuard guard(lock_);
    return operation();
  }
  // Delivers event as the manager does for a channel: the level test, the
  // usage count and HandleEvent, under the backend's lock when its events
  // are delivered under it (its level changes there). The log-scope backend
  // delivers in its own way (LogScopeBackend::Deliver).
  virtual void Deliver(LogEvent& event) {
    UnderOwnLock([&] {
      if (SkipEvent(event)) return;
      IncreaseUsageCount();
      HandleEvent(event);
    });
  }

  const std::string& GetRedirection() const { return redirection_; }
  // An empty (or null) name removes the redirection.
  void SetRedirection(const char* name) { redirection_ = name ? name : ""; }
  const std::vector<std::string>& GetLinks() const { return links_; }
  // 6 when already linked, else appended and 0.
  uint32_t AddLink(const char* name);
  // 6 when not linked, else removed and 0.
  uint32_t RemoveLink(const char* name);

  // Sets a table or custom property (null value reads as ""); result code.
  uint32_t SetProperty(const char* name, const char* value);
  // The report callback's result, 0 without one.
  uint32_t ReportEvent(uint32_t kind, const void* data, uint32_t size);

 protected:
  uint32_t ownFlags_;
  std::string redirection_;
  std::vector<std::string> links_;  // in insertion order
  Mutex lock_;                      // recursive
  std::map<std::string, std::string> customProperties_;
  std::vector<PropertyEntry> properties_;  // filled by BuildPropertyArray

 private:
  const PropertyEntry* FindProperty(const char* name) const;
  uint32_t SetTableProperty(const PropertyEntry& entry, const char* name, const char* value);
  uint32_t SetCustomProperty(const char* name, const char* value);

  std::atomic<uint64_t> usage_{0};
  ReportCallback report_ = nullptr;
  void* reportContext_ = nullptr;
};

// Holds the channel's configuration record by value; OwnFlags are the
// backend's own flags.
template <class ConfigType, uint32_t OwnFlags>
class BaseBackend : public Backend {
 public:
  BaseBackend() : Backend(OwnFlags) {}

  // Builds the property table, takes the record and expands {pid} and
  // {pname} in its prefix (OWN_PREFIX_FINAL when nothing is left to expand
  // per event), then applies it.
  uint32_t SetConfig(const char* name, const ChannelConfig& config) override;
  const ChannelConfig& GetConfig() const override { return Config; }
  uint32_t SetLevel(int level) override {
    Config.level = static_cast<uint32_t>(level);
    return LOGGING_RC_NOERROR;
  }
  virtual uint32_t ApplyConfig(const char* name) { return LOGGING_RC_NOERROR; }

 protected:
  ConfigType Config;
};

// Expands {pid} and {pname} of a prefix; whether a placeholder is left.
bool ExpandPrefix(std::string& prefix);
// What a backend asks of LogEvent::GetOutputBuffer for its lines: the
// record's message prefix (none when empty), final text when ownFlags hold
// OWN_PREFIX_FINAL. Points into config.
PrefixParams MessagePrefix(const ChannelConfig& config, uint32_t ownFlags);
// Whether name is a "log-file-N" property name ("log-file-" and a number
// StrTol reads); index is then N.
bool LogFileIndex(const char* name, long& index);

template <class ConfigType, uint32_t OwnFlags>
uint32_t BaseBackend<ConfigType, OwnFlags>::SetConfig(const char* name, const ChannelConfig& config) {
  BuildPropertyArray();
  static_cast<ChannelConfig&>(Config) = config;
  bool left = !Config.msgprefix.empty() && ExpandPrefix(Config.msgprefix);
  if (left) {
    ownFlags_ &= ~OWN_PREFIX_FINAL;
  } else {
    ownFlags_ |= OWN_PREFIX_FINAL;
  }
  return ApplyConfig(name);
}

// Type 0: discards every event; its line flags stay 0.
class NullBackend : public BaseBackend<NullConfig, 0> {
 public:
  void HandleEvent(LogEvent&) override {}
  void BuildPropertyArray() override { properties_.clear(); }
  uint32_t ApplyConfig(const char*) override {
    Config.flags = 0;
    return LOGGING_RC_NOERROR;
  }
};

// Type 1: a debugger output; there is none on this platform.
class DebuggerBackend : public BaseBackend<DebuggerConfig, 0> {
 public:
  void HandleEvent(LogEvent&) override {}
  void BuildPropertyArray() override { properties_.clear(); }
};

// Type 6: hands every event to the program's tracer table. Runs unlocked, so
// the tracer may be called from several threads at once.
class CustomBackend : public BaseBackend<CustomConfig, 0> {
 public:
  void HandleEvent(LogEvent& event) override;
  void BuildPropertyArray() override { properties_.clear(); }
  // 2 without a tracer.
  uint32_t ApplyConfig(const char*) override { return Config.TracerIf ? LOGGING_RC_NOERROR : LOGGING_RC_INVALID_PARAM; }
};

}  // namespace Logging
