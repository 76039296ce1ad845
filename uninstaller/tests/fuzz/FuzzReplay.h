// The replay of a fuzz body in the ordinary tests (GoogleTest).
#pragma once

#include <string>

#include "fuzz/FuzzHarness.h"

namespace FuzzHarness {

// Runs body over its seeds and over every file of dataFolder/name (inputs
// that once crashed or stalled the program, sorted by name); each input
// must finish within 20 s.
void Replay(const std::string& dataFolder, const std::string& name, Body body, const Seeds& seeds);

}  // namespace FuzzHarness
