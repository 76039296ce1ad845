#include "logging/UnixPipe.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

socklen_t UnixPipe::CreateAddr(sockaddr_un& address, const std::string& name) {
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::string path = SocketPath(name);
  memcpy(address.sun_path, path.data(), path.size());
  return static_cast<socklen_t>(path.size() + 2);
}

UnixPipe::UnixPipe(const char* name, bool server, int* error)
    : server_(server), name_(name ? name : "") {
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
  if (fchmod(socket_, S_IRUSR | S_IWUSR) != 0 ||
      bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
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
  uint32_t start = GetTimeInMillisec();
  while (connect(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    SetError(error, errno);
    if (GetTimeInMillisec() - start > timeoutMs) return false;
    Sleep(kRetryMs);
  }
  return true;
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
