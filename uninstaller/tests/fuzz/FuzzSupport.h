// Small helpers of the uninstaller's fuzz bodies.
#pragma once

#include <string>

#include "fuzz/FuzzHarness.h"

namespace UninstallerFuzz {

using FuzzHarness::ConfineWrites;
using FuzzHarness::ScratchFolder;
using FuzzHarness::SplitAt;
using FuzzHarness::Text;
using FuzzHarness::WriteFile;

// The XML document `text` as binary XML; "" when it does not read whole.
std::string BinaryXml(const std::string& text);

// `text` as one gzip member (the seeds of the gzip tail check).
std::string GzipMember(const std::string& text);

}  // namespace UninstallerFuzz
