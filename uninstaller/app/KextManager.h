// Unloading kernel extensions. On this system an extension bundle is a
// folder whose identifier is the CFBundleIdentifier of Contents/Info.plist,
// and an unload is asked of the unix socket /run/korvane-sim/kextd.sock
// (root peer): the request is the line "unload <identifier>\n", the answer a
// line with the return code in decimal. Kernel modules are never touched.
#pragma once

#include <optional>
#include <string>

namespace Halvstone::Kext {

// The bundle identifier of the extension folder at path; nullopt when it is
// not a bundle (no folder, no Info.plist or no identifier in it). Only a
// regular Info.plist is read: one of another type (a FIFO, a device, a
// folder) makes no bundle, and opening it never waits.
std::optional<std::string> BundleIdentifier(const std::string& path);

// 0 when unloaded; the service's code; -536870185 when no service answers.
int UnloadKextWithIdentifier(const std::string& identifier);

}  // namespace Halvstone::Kext
