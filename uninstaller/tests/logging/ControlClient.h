// A client of a logging control socket for tests: sends raw bytes or framed
// commands and reads one reply frame, every wait bounded.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace Logging {

class ControlClient {
 public:
  // Connects to "/tmp/" + name + ".socket".
  explicit ControlClient(const std::string& name) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = "/tmp/" + name + ".socket";
    memcpy(address.sun_path, path.data(), path.size());
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // Owns one end of a connection made elsewhere (a socket pair).
  explicit ControlClient(int connected) : fd_(connected), connected_(connected >= 0) {}
  ~ControlClient() {
    if (fd_ >= 0) close(fd_);
  }
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  bool Connected() const { return connected_; }
  int Descriptor() const { return fd_; }

  bool SendRaw(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The start marker, the length and the text (without a NUL).
  bool SendCommand(const std::string& text) { return SendRaw(Frame(text)); }
  static std::string Frame(const std::string& text) {
    uint32_t length = static_cast<uint32_t>(text.size());
    std::string frame = "Log-mcsg";
    frame.append(reinterpret_cast<const char*>(&length), sizeof length);
    return frame + text;
  }

  // The reply's text without its NUL; nothing when the server closed the
  // connection (or stayed silent) before a whole frame came.
  std::optional<std::string> ReadReply(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (data.size() >= 12) {
        uint32_t length = 0;
        memcpy(&length, data.data() + 8, sizeof length);
        if (data.compare(0, 8, "Log-mcsg") != 0) return std::nullopt;
        if (data.size() >= 12 + length) {
          std::string text = data.substr(12, length);
          if (!text.empty() && text.back() == '\0') text.pop_back();
          return text;
        }
      }
      if (!ReadSome(data, deadline)) return std::nullopt;
    }
  }

  // True when the server closes the connection within timeout; bytes it
  // sends meanwhile are counted in received.
  bool ClosedByServer(std::chrono::milliseconds timeout, size_t* received = nullptr) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (ReadSome(data, deadline)) {
    }
    if (received) *received = data.size();
    return eof_;
  }

 private:
  // Appends what arrives before the deadline; false at the end of the
  // stream or the deadline.
  bool ReadSome(std::string& data, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) {
      eof_ = true;
      return false;
    }
    data.append(buffer, static_cast<size_t>(got));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
};

}  // namespace Logging
