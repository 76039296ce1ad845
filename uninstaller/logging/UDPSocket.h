// Loopback UDP socket: the library's system-control socket and the receiving
// side of the UDP gate. Non-blocking; carries no lock.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "logging/WaitableObjects.h"

namespace Logging {

// Owns one descriptor and closes it.
class Socket : public WaitableObject {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() override;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int GetHandle() const override { return fd_; }

 protected:
  int fd_;
};

class UDPSocket : public Socket {
 public:
  static constexpr unsigned kBufferSize = 65536;

  // An IPv4 datagram socket; on failure the descriptor stays -1.
  UDPSocket();

  // Binds to 127.0.0.1 on the first free port of [minPort, maxPort); returns
  // it, or 0 when none is free (also when minPort >= maxPort).
  unsigned Bind(unsigned minPort, unsigned maxPort);
  // One datagram to 127.0.0.1 at the own port; what sendto returns.
  long SendToSelf(const void* data, unsigned length);
  long SendTo(const sockaddr_in* address, const void* data, unsigned length);
  bool StartIo() { return true; }
  // Receives one pending datagram; 0 when none (or on error). data points
  // into the socket's buffer until the next call.
  unsigned GetData(char** data, sockaddr_in* from);
  unsigned GetPort() const { return port_; }

 private:
  uint32_t port_ = 0;
  char buffer_[kBufferSize];
  sockaddr_in from_{};
};

}  // namespace Logging
