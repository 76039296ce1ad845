#include <cstdio>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "fuzz/FuzzTargets.h"
#include "fuzz/LoggingFuzz.h"
#include "logging/ChannelConfig.h"
#include "logging/LoggingManager.h"
#include "logging/LoggingTypes.h"

namespace UninstallerFuzz {

void FuzzGzipTail(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  // One manager for the whole run: its threads start once.
  static Logging::LoggingManager manager;
  Logging::LogScopeConfig scope;
  scope.folder = ScratchFolder();
  scope.prefix = "fuzz";
  // The first byte's low bit: the check writes its findings into the log.
  scope.flags = (data[0] & 1) ? uint32_t{OF_DEBUG} : 0u;
  scope.compress = Logging::LogScopeConfig::CompressGzip;
  scope.maxSize = 1 << 20;
  scope.maxFiles = 2;
  const std::string path = ScratchFolder() + "/fuzz.0.log.gz";
  WriteFile(path, Text(data + 1, size - 1));
  std::remove((path + ".corrupt").c_str());
  std::remove((path + ".corrupt.1").c_str());  // maxFiles 2: the copies set aside
  std::remove((ScratchFolder() + "/fuzz.1.log.gz").c_str());
  if (manager.TuneChannel("fuzz", scope) != 0) return;
  LogLine(manager, "fuzz", INFORMATION, "after %zu bytes", size);
  manager.FlushBuffers();
  manager.RemoveChannel("fuzz");
}

Seeds FuzzGzipTailSeeds() {
  const std::string first = GzipMember("first A\nfirst B\n");
  const std::string second = GzipMember("second A\nsecond B\nsecond C\n");
  const std::string whole = first + second;
  return {
      std::string(1, '\1') + whole,
      std::string(1, '\0') + whole.substr(0, whole.size() - 8),   // last member without its trailer
      std::string(1, '\0') + whole.substr(0, first.size() + 14),  // cut inside the deflate data
      std::string(1, '\0') + whole + std::string(100, 'x'),       // garbage after the members
      std::string(1, '\0') + first.substr(0, first.size() - 8),   // a lone member without its trailer
      std::string(1, '\1') + whole.substr(0, 18),
  };
}

}  // namespace UninstallerFuzz
