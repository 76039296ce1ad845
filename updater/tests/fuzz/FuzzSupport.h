// Small helpers of the fuzz bodies: the shared harness's, and the
// updater's own.
#pragma once

#include "fuzz-harness/FuzzHarness.h"

namespace Korvane::Fuzz {

using FuzzHarness::ScratchFolder;
using FuzzHarness::SplitAt;
using FuzzHarness::Text;
using FuzzHarness::WriteFile;

// Logging stays off: the bodies run millions of times.
void QuietLogs();

}  // namespace Korvane::Fuzz
