// Message pipes: the control socket (a unix-domain stream socket named in
// /tmp) and the plain pipe that wakes the worker thread. No locks: each
// object belongs to one thread at a time.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <string>

#include "logging/WaitableObjects.h"

namespace Logging {

class Pipe : public WaitableObject {
 public:
  // True once connected (client) or when a pending connection was accepted
  // (server).
  virtual bool Connect(unsigned timeoutMs) = 0;
  virtual void Disconnect() = 0;
  // Reads up to length bytes, retrying every 20 ms while nothing comes, for
  // at most timeoutMs; 0 when nothing arrived.
  virtual size_t Receive(void* buffer, size_t length, int timeoutMs) = 0;
  // Writes once; the bytes written, 0 on failure.
  virtual size_t Send(const void* data, size_t length, int flags) = 0;
};

// A unix-domain stream socket at "/tmp/" + name + ".socket" (cut to 103
// characters). A server binds and listens (the socket file is 0600, an
// existing file at the path is left alone and makes creation fail) and
// removes its socket file when destroyed; a client connects on Connect.
// Every descriptor is non-blocking and close-on-exec.
class UnixPipe : public Pipe {
 public:
  // error, when given, receives 0 or the errno of the failing step. A failed
  // construction still gives an object whose operations fail.
  UnixPipe(const char* name, bool server, int* error);
  // The server's end of a connection made elsewhere (one end of a socket
  // pair): served as an accepted connection, which the object then owns.
  // Connect on it fails (dropping the connection); it has no socket file.
  explicit UnixPipe(int connected);
  ~UnixPipe() override;
  UnixPipe(const UnixPipe&) = delete;
  UnixPipe& operator=(const UnixPipe&) = delete;

  int GetHandle() const override { return socket_; }
  bool Connect(unsigned timeoutMs) override { return Connect(timeoutMs, nullptr); }
  // Server: closes the previous connection and accepts one pending
  // connection without waiting. Client: connects, retrying every 20 ms for
  // at most timeoutMs; error holds the last errno. A client refuses (false,
  // EACCES, one line on stderr) a socket file owned by a user other than
  // root and this process's effective user, and a server process running
  // as such a user.
  bool Connect(unsigned timeoutMs, int* error);
  void Disconnect() override;
  // Also returns 0 at once when the peer has closed its end or the
  // connection failed; PeerClosed then tells so.
  size_t Receive(void* buffer, size_t length, int timeoutMs) override;
  size_t Send(const void* data, size_t length, int flags) override;
  // True once a Receive found the connection ended; reset by Connect.
  bool PeerClosed() const { return peerClosed_; }
  // Server: the user of the process at the other end of the accepted
  // connection (SO_PEERCRED); false when there is none or it cannot be told.
  bool GetPeerUid(uid_t& uid) const;

  // The path of the socket file: "/tmp/" + name + ".socket", cut as above.
  std::string Path() const;

  // The socket's address; returns the length to pass to bind and connect.
  static socklen_t CreateAddr(sockaddr_un& address, const std::string& name);

 private:
  int Descriptor() const { return server_ ? accepted_ : socket_; }

  bool server_;
  std::string name_;
  int socket_ = -1;
  int accepted_ = -1;   // server only
  bool bound_ = false;  // the socket file at the path is ours to remove
  bool peerClosed_ = false;
};

// Creates a server pipe; the caller owns it.
Pipe* CreateNamedPipe(const char* name);

// An anonymous pipe that wakes the worker thread.
struct SimplePipe {
  WaitableHandle read;
  WaitableHandle write;
};

void PipeLineReset(SimplePipe& pipe);
// False when the pipe cannot be made (handles unchanged).
bool PipeLineCreate(SimplePipe& pipe);
void PipeLineClose(SimplePipe& pipe);
// Writes one byte of value 1; true when it was written.
bool PipeLineWrite(SimplePipe& pipe);

}  // namespace Logging
