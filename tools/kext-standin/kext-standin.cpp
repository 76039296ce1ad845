// Serves the kext control service (/run/korvane-sim/iokit/com_korvane_kelvath.sock)
// and the kext unloading service (/run/korvane-sim/kextd.sock) as the
// uninstaller's Linux layer speaks them, answering 0 to everything, and
// appends each request to a record file:
//   "method <selector> <scalar>..."   a method call
//   "unload <identifier>"             an unload
//
// kext-standin [--root DIR] --record FILE   (runs until SIGTERM or SIGINT)
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;
void Stop(int) { g_stop = 1; }

// The path has to fit sun_path together with its terminating zero, hence >= in the length test.
// Returns -1 on failure.
int Listen(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // bind fails on a name that exists, so a socket file left by an earlier run is removed first.
  unlink(path.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) return -1;
  chmod(path.c_str(), 0600);
  return fd;
}

// Loops because a stream may deliver fewer bytes than asked for. End of stream, an error and the
// receive timeout set in main all give false.
bool Read(int fd, void* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = recv(fd, static_cast<char*>(out) + done, size - done, 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void Record(const std::string& file, const std::string& line) { std::ofstream(file, std::ios::app) << line << "\n"; }

// Each request is a 32-bit selector, a 32-bit count, that many 64-bit scalars, a 32-bit size and
// that many bytes, in host byte order. Selector 3 with scalars 7 and 9 and no bytes takes 28 bytes
// and is recorded as "method 3 7 9".
void ServeMethods(int fd, const std::string& record) {
  for (;;) {
    uint32_t selector = 0, count = 0, structSize = 0;
    if (!Read(fd, &selector, 4) || !Read(fd, &count, 4) || count > 16) return;
    std::string line = "method " + std::to_string(selector);
    for (uint32_t i = 0; i < count; ++i) {
      uint64_t scalar = 0;
      if (!Read(fd, &scalar, 8)) return;
      line += " " + std::to_string(scalar);
    }
    if (!Read(fd, &structSize, 4) || structSize > 4096) return;
    std::vector<char> bytes(structSize);
    // These bytes are not recorded, but must be consumed so that the next read starts at a
    // selector.
    if (structSize && !Read(fd, bytes.data(), structSize)) return;
    // Recorded before the answer goes out, so a client that has its answer finds the line in the
    // file.
    Record(record, line);
    const int32_t answer = 0;
    if (send(fd, &answer, sizeof answer, MSG_NOSIGNAL) != sizeof answer) return;
  }
}

// One request per connection. Reading stops at a newline, 512 characters, end of stream or the
// timeout; whatever arrived by then is recorded and answered.
void ServeUnload(int fd, const std::string& record) {
  std::string line;
  char c = 0;
  while (line.size() < 512 && recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
  Record(record, line);
  send(fd, "0\n", 2, MSG_NOSIGNAL);
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, record;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--root") == 0) root = argv[i + 1];
    if (std::strcmp(argv[i], "--record") == 0) record = argv[i + 1];
  }
  if (record.empty()) {
    std::fprintf(stderr, "usage: kext-standin [--root DIR] --record FILE\n");
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = Stop;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // mkdir makes one level, so the parent comes first. An existing folder is fine; a missing one
  // shows when Listen fails.
  mkdir((root + "/run/korvane-sim").c_str(), 0755);
  mkdir((root + "/run/korvane-sim/iokit").c_str(), 0755);
  const int methods = Listen(root + "/run/korvane-sim/iokit/com_korvane_kelvath.sock");
  const int unloads = Listen(root + "/run/korvane-sim/kextd.sock");
  if (methods < 0 || unloads < 0) {
    std::perror("kext-standin: listen");
    return 1;
  }
  while (!g_stop) {
    pollfd entries[2] = {{methods, POLLIN, 0}, {unloads, POLLIN, 0}};
    // A timeout and an interruption by a signal both lead back to the g_stop test.
    if (poll(entries, 2, 500) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(entries[i].revents & POLLIN)) continue;
      const int fd = accept4(entries[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Connections are served one after another, so this bounds how long a silent client can hold
      // up the rest.
      timeval limit{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      if (i == 0)
        ServeMethods(fd, record);
      else
        ServeUnload(fd, record);
      close(fd);
    }
  }
  return 0;
}
