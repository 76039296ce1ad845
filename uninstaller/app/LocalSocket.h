// Unix stream sockets to the machine's local services (the stand-ins of the
// kernel's services and of the kext daemon), whose peer must be root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace Halvstone {

// How long a local service may take to answer one request.
constexpr std::chrono::milliseconds kLocalServiceAnswerWait{5000};

// A connected socket to path whose peer is root, or -1.
int ConnectToRootPeer(const std::string& path);

// Receives at most size bytes into out, waiting until deadline (monotonic
// clock) for fd to become readable; interrupted calls are retried. The count
// received, or -1 on a timeout, an error or the peer's end.
ssize_t ReceiveBefore(int fd, void* out, size_t size, std::chrono::steady_clock::time_point deadline);

}  // namespace Halvstone
