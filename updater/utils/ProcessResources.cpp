/*
 * Adjusts two process-wide limits: how many descriptors may be open, and from what size malloc
 * maps a block separately.
 */
#include "utils/ProcessResources.h"

#include <malloc.h>
#include <sys/resource.h>

namespace Korvane::Bax {
namespace {

// Blocks of this size and above are mapped on their own.
constexpr int kMmapThreshold = 128 * 1024;

}  // namespace

std::uint64_t RaiseOpenFilesLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // `limit` changes only after success, so a refusal returns the old soft limit.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t OpenFilesLimit() {
    rlimit limit{};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<std::uint64_t>(limit.rlim_cur) : 0;
}

// Setting the threshold explicitly also stops glibc from adjusting it, so it stays at 131072
// bytes.
void ReturnLargeAllocationsToTheSystem() { ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold); }

}  // namespace Korvane::Bax
