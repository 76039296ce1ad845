// The clock sources of the persistent time store.
#pragma once

#include <cstdint>
#include <memory>

namespace Home::Time {

class TimeTicksProvider {
 public:
  virtual ~TimeTicksProvider() = default;
  // Milliseconds since the machine started.
  virtual std::int64_t GetTimeTick() = 0;
  // Wall-clock milliseconds since 1970-01-01 UTC.
  virtual std::int64_t GetCurrentTimePoint() = 0;
};

// The machine's own clocks. The uptime is the current time minus the boot
// time (the "btime" line of /proc/stat, whole seconds), so it advances in
// whole seconds; 0 when the boot time cannot be read. Stateless; any thread
// may use it.
class WindowsOsUptimeTimeTicksProvider : public TimeTicksProvider {
 public:
  std::int64_t GetTimeTick() override;
  std::int64_t GetCurrentTimePoint() override;
};

// A new WindowsOsUptimeTimeTicksProvider.
std::shared_ptr<TimeTicksProvider> CreateTimeTicksProvider();

}  // namespace Home::Time
