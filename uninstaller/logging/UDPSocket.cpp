/*
 * Sends and receives IPv4 datagrams without blocking: Bind picks a loopback port, SendToSelf
 * addresses that same port, and GetData fetches one arrived datagram into the object's own buffer.
 */
#include "logging/UDPSocket.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Logging {
namespace {

sockaddr_in Loopback(unsigned port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

Socket::~Socket() {
  if (fd_ >= 0) close(fd_);
}

UDPSocket::UDPSocket() : Socket(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}

unsigned UDPSocket::Bind(unsigned minPort, unsigned maxPort) {
  // Loopback cuts the port to 16 bits, which would turn 65536 into 0, so the loop stops at 0xFFFF
  // even when maxPort is larger.
  for (unsigned port = minPort; port < maxPort && port <= 0xFFFF; ++port) {
    sockaddr_in address = Loopback(port);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      port_ = port;
      return port;
    }
  }
  return 0;
}

long UDPSocket::SendToSelf(const void* data, unsigned length) {
  sockaddr_in address = Loopback(port_);
  return SendTo(&address, data, length);
}

long UDPSocket::SendTo(const sockaddr_in* address, const void* data, unsigned length) {
  return sendto(fd_, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(address), sizeof *address);
}

unsigned UDPSocket::GetData(char** data, sockaddr_in* from) {
  socklen_t size = sizeof from_;
  ssize_t received = recvfrom(fd_, buffer_, sizeof buffer_, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from_), &size);
  // An empty datagram also gives 0 and looks the same as none pending; data and from are then left
  // as they were.
  if (received <= 0) return 0;
  if (data) *data = buffer_;
  if (from) *from = from_;
  return static_cast<unsigned>(received);
}

}  // namespace Logging
