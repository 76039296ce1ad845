// The folder below which the home library finds the real system's paths
// (the log folder, the machine id files, /proc/stat). "" is the real root.
#pragma once

#include <string>

namespace Home {

// The current prefix; never ends with "/" unless it is "/".
const std::string& SystemRoot();

// Test seam, only tests call it: the system's paths lie below root from now
// on ("" restores the real root). Must not race a reader.
void SetSystemRootForTest(const std::string& root);

}  // namespace Home
