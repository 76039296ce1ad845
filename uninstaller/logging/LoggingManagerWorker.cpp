// The manager's worker thread: the control socket and its frames, the system
// socket ("exit", "fatal"), the commands of the environment variables, and
// the wait set that also holds the UDP receiver.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "logging/Assert.h"
#include "logging/ControlCommands.h"
#include "logging/LoggingManager.h"
#include "logging/Platform.h"
#include "logging/UnixThread.h"
#include "logging/WaitableObjects.h"

namespace Logging {
namespace {

constexpr const char* LoggingInitCommandsVar = "LOGGING_INIT_CMD";
constexpr const char* LoggingPostInitCommandsVar = "LOGGING_POST_INIT_CMD";
constexpr char kStartMarker[8] = {'L', 'o', 'g', '-', 'm', 'c', 's', 'g'};
constexpr char kNopMarker[8] = {'N', 'o', 'p', '-', '-', 'N', 'o', 'p'};
constexpr char SysCmdExit[] = "exit";
constexpr char SysCmdFatal[] = "fatal";
constexpr size_t kCommandBuffer = 256;
// One connection has this long for its whole frame, and may send at most
// kMaxSkipped bytes before the start marker.
constexpr uint32_t kFrameMs = 3000;
constexpr size_t kMaxSkipped = 256;
// Reads wait in slices this long, so a stop is seen between them.
constexpr int kSliceMs = 100;

bool TimeLeft(uint32_t start, uint32_t limit, uint32_t& left) {
  uint32_t elapsed = GetTimeInMillisec() - start;
  if (static_cast<int32_t>(elapsed) < 0 || elapsed >= limit) return false;
  left = limit - elapsed;
  return true;
}

// A peer on this machine may drive the logging only as root or as our user.
bool AllowedPeer(const UnixPipe& pipe) {
  uid_t uid = 0;
  if (!pipe.GetPeerUid(uid)) return false;
  return uid == 0 || uid == geteuid();
}

// One line on stderr, as the control socket's other refusals are told: the
// process goes on without a control socket, and nothing else would say so.
// A file already at the path (in /tmp, possibly another user's) is named by
// its owner.
void ReportNoControlSocket(const std::string& path, int error) {
  std::string reason = strerror(error);
  struct stat info {};
  if (error == EADDRINUSE && lstat(path.c_str(), &info) == 0) {
    reason += " (a file of uid " + std::to_string(info.st_uid) + " is at the path)";
  }
  fprintf(stderr, "UnixPipe(%s): cannot listen, no control socket: %s\n", path.c_str(), reason.c_str());
}

bool IsText(const char* data, unsigned size, const char* word) {
  size_t length = strlen(word) + 1;
  return size >= length && memcmp(data, word, length) == 0;
}

}  // namespace

// ---- Environment and commands

void LoggingManager::ProcessEnvironment(bool post) {
  // Ignored in a program started with raised privileges: a command could
  // point a channel at any file.
  const char* value = secure_getenv(post ? LoggingPostInitCommandsVar : LoggingInitCommandsVar);
  if (!value) return;
  std::vector<std::string> commands;
  Split(value, ';', commands);
  std::string scratch;
  for (const std::string& command : commands) HandleCommand(nullptr, scratch, command);
}

void LoggingManager::HandleCommand(Pipe* pipe, std::string& reply, const std::string& text) {
  reply = RunCommand(*this, text);
  SendResponse(pipe, reply);
}

void LoggingManager::SendResponse(Pipe* pipe, const std::string& text) {
  if (!pipe) return;
  const uint32_t length = static_cast<uint32_t>(text.size() + 1);
  if (pipe->Send(kStartMarker, sizeof kStartMarker, 0) == 0) return;
  if (pipe->Send(&length, sizeof length, 0) == 0) return;
  // A long reply may not fit the socket at once; the rest follows within
  // the frame's time.
  const char* data = text.c_str();
  size_t left = length;
  const uint32_t start = GetTimeInMillisec();
  uint32_t remaining = 0;
  while (left > 0 && TimeLeft(start, kFrameMs, remaining)) {
    size_t sent = pipe->Send(data, left, 0);
    if (sent == 0) {
      Sleep(1);
      continue;
    }
    data += sent;
    left -= sent;
  }
}

// ---- Start and stop

bool LoggingManager::StartWorker() {
  started_.Reset();
  workerStop_ = false;
  if (!PipeLineCreate(wakeUp_)) {
    started_.Set();
    return false;
  }
  auto socket = std::make_shared<UDPSocket>();
  systemPort_ = socket->GetHandle() >= 0 ? socket->Bind(minPort_, maxPort_) : 0;
  if (systemPort_ == 0 || !socket->StartIo()) {
    LogTrace("Unable to bind the system socket to a port in range %i-%i", minPort_, maxPort_);
    PipeLineClose(wakeUp_);
    started_.Set();
    return false;
  }
  systemSocket_ = socket;
  if (!worker_.Start(WorkerStub, this)) {
    systemSocket_.reset();
    systemPort_ = 0;
    PipeLineClose(wakeUp_);
    started_.Set();
    return false;
  }
  started_.Wait();
  return true;
}

void LoggingManager::StopWorker() {
  if (!worker_.Running()) return;
  workerStop_ = true;
  PipeLineWrite(wakeUp_);
  systemSocket_->SendToSelf(SysCmdExit, sizeof SysCmdExit);
  worker_.Join();
  PipeLineClose(wakeUp_);
  systemSocket_.reset();
  systemPort_ = 0;
}

unsigned LoggingManager::WorkerStub(void* manager) {
  static_cast<LoggingManager*>(manager)->Worker();
  return 0;
}

// ---- The worker

void LoggingManager::Worker() {
  if (workerStop_) {
    started_.Set();
    return;
  }
  LogTrace("Worker thread started. NetListener=%s ControlPipe=%s", listener_ ? "yes" : "no",
           controlPipe_ ? "yes" : "no");
  WaitableObjects objects;
  objects += systemSocket_;
  objects.AttachWaitableObject(wakeUp_.read);
  auto receiver = std::make_shared<UDPSocket>();
  bool receiving = listener_ && InitReceiver(*receiver);
  if (receiving) objects += receiver;
  std::shared_ptr<UnixPipe> pipe;
  if (controlPipe_) {
    int error = 0;
    pipe = std::make_shared<UnixPipe>(controlPipeName_.c_str(), true, &error);
    if (error != 0) {
      // Also when a file is at the path already: it is not ours to remove.
      LogTrace("Unable to create the control socket %s. Error %i", controlPipeName_.c_str(), error);
      ReportNoControlSocket(pipe->Path(), error);
      pipe.reset();
    } else {
      objects += pipe;
    }
  }
  started_.Set();
  while (objects.Wait(-1)) {
    if (receiving && objects.EventFor(receiver)) ConsumeInput(*receiver);
    if (pipe && objects.EventFor(pipe)) HandleControl(*pipe);
    if (objects.EventFor(systemSocket_) && HandleSysControl(*systemSocket_)) break;
    if (workerStop_) break;
  }
  if (receiving) StopReceiver(*receiver);
  started_.Set();
  fatalWritten_.Set();
}

// ---- The control socket

void LoggingManager::HandleControl(UnixPipe& pipe) {
  if (!pipe.Connect(0)) return;
  ServeControlConnection(pipe);
  // The listening socket stays readable while clients wait, so the next one
  // is accepted at the next wake-up.
  pipe.Disconnect();
}

void LoggingManager::ServeControlConnection(UnixPipe& connection) {
  // Another user's process is closed on without a word.
  if (AllowedPeer(connection)) ServeConnection(connection);
}

// Reads exactly length bytes within the frame's time, in slices so that a
// stop is seen between them; false as soon as the peer has closed.
bool LoggingManager::ReadFrame(UnixPipe& pipe, void* buffer, size_t length, uint32_t start) {
  auto* bytes = static_cast<char*>(buffer);
  size_t got = 0;
  uint32_t left = 0;
  while (got < length) {
    if (workerStop_ || !TimeLeft(start, kFrameMs, left)) return false;
    int slice = static_cast<int>(left < static_cast<uint32_t>(kSliceMs) ? left : kSliceMs);
    got += pipe.Receive(bytes + got, length - got, slice);
    if (got < length && pipe.PeerClosed()) return false;
  }
  return true;
}

void LoggingManager::ServeConnection(UnixPipe& pipe) {
  const uint32_t start = GetTimeInMillisec();
  char marker[sizeof kStartMarker];
  for (size_t skipped = 0;; skipped += sizeof marker) {
    if (skipped > kMaxSkipped) return;
    if (!ReadFrame(pipe, marker, sizeof marker, start)) return;
    if (memcmp(marker, kStartMarker, sizeof marker) == 0) break;
    if (memcmp(marker, kNopMarker, sizeof marker) == 0) return;
  }
  uint32_t length = 0;
  if (!ReadFrame(pipe, &length, sizeof length, start)) return;
  char command[kCommandBuffer];
  if (length >= sizeof command) {
    // Outside input: traced, not asserted, so no setting of the assertion
    // handler lets a client end the program.
    LogTrace("numBytes < sizeof(command): %u", length);
    return;
  }
  if (!ReadFrame(pipe, command, length, start)) return;
  std::string text(command, strnlen(command, length));
  std::string reply;
  HandleCommand(&pipe, reply, text);
}

// ---- The system socket

bool LoggingManager::HandleSysControl(UDPSocket& socket) {
  char* data = nullptr;
  sockaddr_in from{};
  unsigned size = socket.GetData(&data, &from);
  // Only the socket itself (SendToSelf) may stop the worker or flush.
  bool self = size > 0 && from.sin_family == AF_INET && ntohl(from.sin_addr.s_addr) == INADDR_LOOPBACK &&
              ntohs(from.sin_port) == socket.GetPort();
  if (self && IsText(data, size, SysCmdExit)) return true;
  if (self && IsText(data, size, SysCmdFatal)) {
    FlushBuffers();
    fatalWritten_.Set();
  }
  if (!socket.StartIo()) LOGGING_ASSERT_FAILED("started");
  return false;
}

}  // namespace Logging
