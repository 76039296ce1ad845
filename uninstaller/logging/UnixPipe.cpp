#include "logging/UnixPipe.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "logging/Platform.h"

namespace Logging {
namespace {

constexpr unsigned kRetryMs = 20;
constexpr size_t kMaxPath = 103;

void SetError(int* error, int value) {
  if (error) *error = value;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

std::string SocketPath(const std::string& name) {
  std::string path = "/tmp/" + name + ".socket";
  if (path.size() > kMaxPath) path.resize(kMaxPath);
  return path;
}

bool TrustedOwner(uid_t uid) { return uid == 0 || uid == geteuid(); }

void Refuse(const std::string& path, const char* what, uid_t uid) {
  fprintf(stderr, "UnixPipe(%s): refused: %s uid %u, neither root nor this user\n", path.c_str(), what,
          static_cast<unsigned>(uid));
}

}  // namespace

socklen_t UnixPipe::CreateAddr(sockaddr_un& address, const std::string& name) {
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::string path = SocketPath(name);
  memcpy(address.sun_path, path.data(), path.size());
  return static_cast<socklen_t>(path.size() + 2);
}

std::string UnixPipe::Path() const { return SocketPath(name_); }

UnixPipe::UnixPipe(const char* name, bool server, int* error) : server_(server), name_(name ? name : "") {
  SetError(error, 0);
  socket_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket_ < 0) {
    SetError(error, errno);
    return;
  }
  if (!server_) return;
  sockaddr_un address;
  socklen_t length = CreateAddr(address, name_);
  // The socket file takes the socket's mode: only our own user may connect.
  if (fchmod(socket_, S_IRUSR | S_IWUSR) != 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    SetError(error, errno);
    return;
  }
  bound_ = true;
  if (listen(socket_, 1) != 0) SetError(error, errno);
}

UnixPipe::UnixPipe(int connected) : server_(true), accepted_(connected) {}

UnixPipe::~UnixPipe() {
  CloseFd(accepted_);
  CloseFd(socket_);
  if (bound_) unlink(SocketPath(name_).c_str());
}

bool UnixPipe::Connect(unsigned timeoutMs, int* error) {
  SetError(error, 0);
  peerClosed_ = false;
  if (server_) {
    CloseFd(accepted_);
    accepted_ = accept4(socket_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted_ < 0) SetError(error, errno);
    return accepted_ >= 0;
  }
  sockaddr_un address;
  socklen_t length = CreateAddr(address, name_);
  const std::string path = SocketPath(name_);
  uint32_t start = GetTimeInMillisec();
  for (;;) {
    // Departs from the documented client, which connects to whatever is at
    // the path: in /tmp another user can make the socket file first, and
    // would then be sent the commands and answer them.
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0 && !TrustedOwner(info.st_uid)) {
      Refuse(path, "the socket file is owned by", info.st_uid);
      SetError(error, EACCES);
      return false;
    }
    if (connect(socket_, reinterpret_cast<sockaddr*>(&address), length) == 0) break;
    SetError(error, errno);
    if (GetTimeInMillisec() - start > timeoutMs) return false;
    Sleep(kRetryMs);
  }
  // The file may have changed hands between the look and the connect: the
  // process that listens must be root's or ours as well.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(socket_, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    fprintf(stderr, "UnixPipe(%s): refused: the server's user cannot be told: %s\n", path.c_str(), strerror(errno));
  } else if (TrustedOwner(peer.uid)) {
    return true;
  } else {
    Refuse(path, "the server runs as", peer.uid);
  }
  SetError(error, EACCES);
  // A fresh socket, so that a later Connect can try again.
  CloseFd(socket_);
  socket_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  return false;
}

void UnixPipe::Disconnect() {
  if (server_) CloseFd(accepted_);
}

size_t UnixPipe::Receive(void* buffer, size_t length, int timeoutMs) {
  int fd = Descriptor();
  if (fd < 0) return 0;
  uint32_t start = GetTimeInMillisec();
  ssize_t received;
  while ((received = read(fd, buffer, length)) <= 0) {
    // An ended connection brings nothing more: waiting on would only hold
    // the caller until its time runs out.
    if (length > 0 && (received == 0 || (errno != EAGAIN && errno != EINTR))) {
      peerClosed_ = true;
      return 0;
    }
    if (GetTimeInMillisec() - start > static_cast<unsigned>(timeoutMs)) return 0;
    Sleep(kRetryMs);
  }
  return static_cast<size_t>(received);
}

size_t UnixPipe::Send(const void* data, size_t length, int /*flags*/) {
  int fd = Descriptor();
  if (fd < 0) return 0;
  // A peer that went away must not end the process with SIGPIPE.
  ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
  return sent < 0 ? 0 : static_cast<size_t>(sent);
}

bool UnixPipe::GetPeerUid(uid_t& uid) const {
  if (!server_ || accepted_ < 0) return false;
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(accepted_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  uid = credentials.uid;
  return true;
}

Pipe* CreateNamedPipe(const char* name) { return new UnixPipe(name, true, nullptr); }

void PipeLineReset(SimplePipe& pipe) {
  pipe.read.handle = -1;
  pipe.write.handle = -1;
}

bool PipeLineCreate(SimplePipe& pipe) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.read.handle = fds[0];
  pipe.write.handle = fds[1];
  return true;
}

void PipeLineClose(SimplePipe& pipe) {
  CloseFd(pipe.read.handle);
  CloseFd(pipe.write.handle);
}

bool PipeLineWrite(SimplePipe& pipe) {
  const char byte = 1;
  return write(pipe.write.handle, &byte, 1) == 1;
}

}  // namespace Logging
