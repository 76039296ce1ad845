/*
 * Talks to a kext control service over a local socket, one request and one 32-bit answer at a
 * time. The FrameworkCtl functions own the heap record and fix the service name and selectors; the
 * Client functions below them manage the descriptor and pass requests to CallMethod. A connection
 * must be opened before a request and closed afterwards, which also frees the record.
 */
#include "app/FrameworkCtl.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/LocalSocket.h"
#include "app/SystemPaths.h"

namespace {

constexpr uint32_t kMaxScalars = 16;
constexpr size_t kMaxStruct = 4096;
constexpr int kIoError = static_cast<int>(0xE00002C0);  // the system's generic "error" code

std::string ServiceSocketPath(const char* serviceName) {
  return Halvstone::SystemPath(std::string("/run/korvane-sim/iokit/") + serviceName + ".sock");
}

bool WriteAll(int fd, const std::vector<char>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a peer that has gone into an error return; without it SIGPIPE could end
    // the process. A partial send is continued from done.
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads size bytes within the answer's time limit.
bool ReadAll(int fd, void* out, size_t size) {
  // The deadline is set once for the whole answer, so a peer sending single bytes cannot extend
  // it.
  const auto deadline = std::chrono::steady_clock::now() + Halvstone::kLocalServiceAnswerWait;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = Halvstone::ReceiveBefore(fd, static_cast<char*>(out) + done, size - done, deadline);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

template <class T>
void Append(std::vector<char>& bytes, const T& value) {
  const char* raw = reinterpret_cast<const char*>(&value);
  bytes.insert(bytes.end(), raw, raw + sizeof value);
}

int CallMethod(int fd, uint32_t selector, const uint64_t* input, uint32_t inputCount, const void* inputStruct,
               size_t inputStructSize) {
  // Checked before anything is sent, so the service does not see a request beyond its limits.
  if (inputCount > kMaxScalars || inputStructSize > kMaxStruct) return static_cast<int>(0xE00002C2);
  std::vector<char> request;
  Append(request, selector);
  Append(request, inputCount);
  for (uint32_t i = 0; i < inputCount; ++i) Append(request, input[i]);
  // The cast fixes the width at four bytes, as the format demands. One scalar and no struct make 4
  // + 4 + 8 + 4 = 20 bytes.
  Append(request, static_cast<uint32_t>(inputStructSize));
  if (inputStructSize)
    request.insert(request.end(), static_cast<const char*>(inputStruct),
                   static_cast<const char*>(inputStruct) + inputStructSize);
  int32_t code = kIoError;
  if (!WriteAll(fd, request) || !ReadAll(fd, &code, sizeof code)) return kIoError;
  return code;
}

}  // namespace

int FrameworkCtlOpenConnection(ClientConnection** handle) {
  auto* record = static_cast<ClientConnection*>(std::malloc(sizeof(ClientConnection)));
  *handle = record;
  if (!record) return kClientNoMatching;
  const int result = ClientOpenConnection(record, nullptr, nullptr, "com_korvane_kelvath", 0);
  if (result != 0) {  // a failed open frees its record: the caller never closes it
    std::free(record);
    *handle = nullptr;
  }
  return result;
}

void FrameworkCtlCloseConnection(ClientConnection** handle) {
  if (!*handle) return;
  ClientCloseConnection(*handle);
  std::free(*handle);
  *handle = nullptr;
}

// Selector 1 carries the value as its single scalar. After a failed open *handle is null and the
// answer is kClientNotConnected.
int FrameworkCtlRequestSetKextSelfDefence(ClientConnection** handle, unsigned value) {
  const uint64_t scalar = value;
  return ClientSendRequest(*handle, 1, &scalar, 1, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
}

int FrameworkCtlRequestDisableFileSelfDefence(ClientConnection** handle) {
  return ClientSendRequest(*handle, 2, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
}

int ClientOpenConnection(ClientConnection* record, void* callback, void* context, const char* serviceName,
                         uint32_t /*type*/) {
  // The record comes from malloc, so it is cleared first; the close on the failure path below then
  // finds no descriptor.
  std::memset(record, 0, sizeof *record);
  // A slash in the name would let the path leave the service folder.
  if (!serviceName || !*serviceName || std::strchr(serviceName, '/')) return kClientNoMatching;
  const int fd = Halvstone::ConnectToRootPeer(ServiceSocketPath(serviceName));
  if (fd < 0) {
    ClientCloseConnection(record);
    return kClientReturnOffline;
  }
  // Descriptor 0 is valid while 0 means no connection here, so descriptor 5 is stored as 6.
  record->connection = static_cast<uint32_t>(fd) + 1;
  record->callback = callback;
  record->context = context;
  return 0;
}

void ClientCloseConnection(ClientConnection* record) {
  if (!record) return;
  record->notificationPort = 0;
  ClientListenWaitForThreadPool(record);
  if (record->connection) {
    close(static_cast<int>(record->connection - 1));
    // Resetting the field makes a second close harmless; otherwise it could close a descriptor
    // reused elsewhere.
    record->connection = 0;
  }
}

void ClientListenWaitForThreadPool(ClientConnection* record) {
  // No listener is ever started by this program; the slot stays empty.
  if (record) record->listener = nullptr;
}

int ClientSendRequest(ClientConnection* record, uint32_t selector, const uint64_t* input, uint32_t inputCount,
                      const void* inputStruct, size_t inputStructSize, uint64_t* /*output*/, uint32_t* outputCount,
                      void* /*outputStruct*/, size_t* outputStructSize) {
  if (!record || record->connection == 0) return kClientNotConnected;
  // Cleared before the call, so the caller reads zero outputs even when the request fails.
  if (outputCount) *outputCount = 0;
  if (outputStructSize) *outputStructSize = 0;
  return CallMethod(static_cast<int>(record->connection - 1), selector, input, inputCount, inputStruct,
                    inputStructSize);
}
