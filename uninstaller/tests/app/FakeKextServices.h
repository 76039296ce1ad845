// The kext control service and the kext unloading service, served from a
// thread of the test on their unix sockets below a root folder. Each records
// what it was asked; the answers are fixed codes.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace UninstallerTest {

// One thread waits on two listening sockets and serves each client to its end before it takes the
// next, so requests are recorded one at a time. Both sockets listen before the thread starts, so a
// client may connect as soon as the constructor returns. The test reads the records as copies,
// taken under the mutex that the thread holds when it adds to them.
class FakeKextServices {
 public:
  struct MethodCall {
    uint32_t selector;
    std::vector<uint64_t> scalars;
    uint32_t structSize;
  };

  FakeKextServices(const std::string& root, int methodAnswer, int unloadAnswer)
      : methodAnswer_(methodAnswer), unloadAnswer_(unloadAnswer) {
    mkdir((root + "/run").c_str(), 0755);
    mkdir((root + "/run/korvane-sim").c_str(), 0755);
    mkdir((root + "/run/korvane-sim/iokit").c_str(), 0755);
    method_ = Listen(root + "/run/korvane-sim/iokit/com_korvane_kelvath.sock");
    unload_ = Listen(root + "/run/korvane-sim/kextd.sock");
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeKextServices() {
    // Set before the shutdowns, so that the thread they wake finds it; the descriptors stay open
    // until after the join, as the thread may still use them.
    stop_ = true;
    shutdown(method_, SHUT_RDWR);
    shutdown(unload_, SHUT_RDWR);
    thread_.join();
    close(method_);
    close(unload_);
  }
  std::vector<MethodCall> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<std::string> Unloads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return unloads_;
  }

 private:
  static int Listen(const std::string& path) {
    // Non-blocking, because each wake tries to accept on both sockets and the one without a client
    // must not hold the thread.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    unlink(path.c_str());
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, 8);
    return fd;
  }
  static bool Read(int fd, void* out, size_t size) {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = recv(fd, static_cast<char*>(out) + done, size - done, 0);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Serves each client as its connection arrives; the shutdown of both
  // sockets in the destructor wakes the wait.
  void Serve() {
    while (!stop_) {
      pollfd ready[2] = {{method_, POLLIN, 0}, {unload_, POLLIN, 0}};
      if (poll(ready, 2, -1) < 0 && errno != EINTR) return;
      if (stop_) return;
      if (const int fd = accept4(method_, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) ServeMethods(fd);
      if (const int fd = accept4(unload_, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) ServeUnload(fd);
    }
  }
  void ServeMethods(int fd) {
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    for (;;) {
      MethodCall call{};
      uint32_t count = 0;
      // A request is selector, count, scalars, struct size and struct bytes: two scalars and an
      // 8-byte struct take 4 + 4 + 16 + 4 + 8 = 36 bytes. Both sizes are checked before memory is
      // taken for them.
      if (!Read(fd, &call.selector, 4) || !Read(fd, &count, 4) || count > 16) break;
      call.scalars.resize(count);
      if (count && !Read(fd, call.scalars.data(), count * 8)) break;
      if (!Read(fd, &call.structSize, 4) || call.structSize > 4096) break;
      std::vector<char> bytes(call.structSize);
      if (call.structSize && !Read(fd, bytes.data(), bytes.size())) break;
      {
        // Recorded before the answer goes out, so a client that has its answer finds its call in
        // Calls().
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
      }
      const int32_t answer = methodAnswer_;
      send(fd, &answer, sizeof answer, MSG_NOSIGNAL);
    }
    close(fd);
  }
  void ServeUnload(int fd) {
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string line;
    // What came before the newline, the 512-character limit, the close or the timeout is recorded,
    // so a client that sends nothing leaves an empty line.
    char c = 0;
    while (line.size() < 512 && recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      unloads_.push_back(line);
    }
    const std::string answer = std::to_string(unloadAnswer_) + "\n";
    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(fd);
  }

  const int methodAnswer_;
  const int unloadAnswer_;
  int method_ = -1;
  int unload_ = -1;
  std::atomic<bool> stop_{false};
  // Started in the constructor's body, when the mutex and the vectors declared below exist too.
  std::thread thread_;
  std::mutex mutex_;
  std::vector<MethodCall> calls_;     // guarded by mutex_
  std::vector<std::string> unloads_;  // guarded by mutex_
};

}  // namespace UninstallerTest
