// Process-wide resource settings of a service that anyone on the machine (and,
// in agent mode, on the network) can open connections to.
#pragma once

#include <cstdint>

namespace Korvane::Bax {

// Raises the soft limit of open descriptors to the hard limit, so that a
// flood of connections meets the listeners' own caps long before the
// process runs out of descriptors. Returns the soft limit in force
// afterwards (unchanged when raising failed). Never throws.
std::uint64_t RaiseOpenFilesLimit();

// The soft limit of open descriptors now in force.
std::uint64_t OpenFilesLimit();

// Makes large allocations (such as request bodies) be mapped on their own
// and so given back to the system as soon as they are freed; by default
// malloc raises that threshold after the first large block is freed and
// keeps later ones in its heap, so a burst of large requests leaves the
// process that much bigger for good. Call once at start, before threads.
void ReturnLargeAllocationsToTheSystem();

}  // namespace Korvane::Bax
