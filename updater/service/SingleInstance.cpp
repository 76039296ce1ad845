#include "service/SingleInstance.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace Korvane::Updater {

bool IsProcessAlreadyRunning() {
    // Close-on-exec: a program the service starts must not keep the guard
    // after the service has ended.
    const int guard = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (guard < 0) {
        std::cerr << "Couldn`t create singleton socket: " << std::strerror(errno);
        return true;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kSingleInstancePort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // No SO_REUSEADDR: with it two processes could bind the same port.
    if (::bind(guard, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(guard);
        return true;
    }
    ::shutdown(guard, SHUT_RDWR);
    // Deliberately left open: the bound socket is the guard.
    return false;
}

}  // namespace Korvane::Updater
