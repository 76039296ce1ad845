// What the home library knows of the running machine: the operating system's
// version, type and name, the hardware model, and a few settings. On Linux
// the version numbers are the kernel's ("6.1.0-18-amd64" is 6.1.0), the
// friendly name is PRETTY_NAME of /etc/os-release, and the model identifier
// and name come from the firmware tables (/sys/class/dmi/id). Nothing is
// cached: every call asks the system again.
#pragma once

#include <functional>
#include <memory>

#include "core/String.h"
#include "home/Interface.h"

namespace Home {

// Records the interface hands out empty pointers to; they have no content.
struct ProcessorInfo {};
struct MemoryInfo {};

// OS type codes of GetOsTypeEnum.
enum OsType : int { kOsWindows = 1, kOsMac = 2, kOsLinux = 3 };

class SystemInfo : public Interface<SystemInfo, InterfaceDummyBase> {
 public:
  ~SystemInfo() override = default;
  virtual bool GetOSVersion(int& major, int& minor) = 0;
  virtual bool GetOSVersion(int& major, int& minor, int& patch) = 0;
  // "{major}.{minor}".
  virtual Common::String GetOSVersion() = 0;
  virtual Common::String GetOSVersionFriendlyName() = 0;
  virtual int GetOsTypeEnum() = 0;
  virtual Common::String GetOSType() = 0;
  virtual Common::String GetHardwareType() = 0;
  virtual Common::String GetHardwareModel() = 0;
  virtual int GetChassisType() = 0;
  virtual bool IsOSVersionEqualOrGreater(int major, int minor, int patch) = 0;
  virtual bool IsOSShowsHiddenFiles() = 0;
  virtual bool IsServerOS() = 0;
  virtual std::shared_ptr<ProcessorInfo> GetProcessorInfo() const = 0;
  virtual std::shared_ptr<MemoryInfo> GetMemoryInfo() const = 0;
};

// The Linux implementation; stateless, any thread may use it. Files are read
// below SystemRoot().
class SystemInfoImpl : public SystemInfo {
 public:
  // The kernel release's first three numbers; always true (zeros when the
  // release cannot be read).
  bool GetOSVersion(int& major, int& minor) override;
  bool GetOSVersion(int& major, int& minor, int& patch) override;
  Common::String GetOSVersion() override;
  // PRETTY_NAME of /etc/os-release, unquoted; empty when missing.
  Common::String GetOSVersionFriendlyName() override;
  int GetOsTypeEnum() override { return kOsLinux; }
  Common::String GetOSType() override;
  Common::String GetHardwareType() override;
  Common::String GetHardwareModel() override;
  int GetChassisType() override { return 0; }
  bool IsOSVersionEqualOrGreater(int major, int minor, int patch) override;
  bool IsOSShowsHiddenFiles() override { return false; }
  bool IsServerOS() override { return false; }
  std::shared_ptr<ProcessorInfo> GetProcessorInfo() const override { return {}; }
  std::shared_ptr<MemoryInfo> GetMemoryInfo() const override { return {}; }

  // The model identifier (product_name of the firmware tables), UTF-8;
  // empty when missing.
  std::string GetHardwareModelType();
};

// "{0}.{1}".
extern const Common::String OS_VERSION_FORMAT;

// A new system-information object for each call (the test seam's when set).
std::shared_ptr<SystemInfo> GetSystemInfo();

// info's major and minor as "{major}.{minor}".
Common::String GetOSVersionString(SystemInfo& info);

// Whether info's version is at least major.minor.patch. Both versions are
// packed as major << 24 | minor << 16 | patch without masking (a minor of 256
// spills into the major) and compared as signed 32-bit numbers.
bool IsOSVersionEqualOrGreater(SystemInfo& info, int major, int minor, int patch);

namespace Detail {

// The first three decimal numbers of a kernel release such as
// "6.1.0-18-amd64"; numbers that are missing are 0.
void ParseKernelRelease(const std::string& release, int& major, int& minor, int& patch);

}  // namespace Detail

// Test seam, only tests call it: GetSystemInfo hands out what factory makes
// from now on (an empty function goes back). Must not race GetSystemInfo.
void SetSystemInfoForTest(std::function<std::shared_ptr<SystemInfo>()> factory);

}  // namespace Home
