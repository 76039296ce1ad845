// The kext control client: lifts the product's self-defence through the
// notification framework's service "com_korvane_kelvath".
//
// On this system a service is the unix socket
// /run/korvane-sim/iokit/<service name>.sock whose peer must be root. A
// method call is one request on it: u32 selector, u32 scalar count (at most
// 16), the scalars as u64, u32 struct size (at most 4096) and the struct's
// bytes, all in host order; the answer is one i32 return code. Outputs are
// not carried: *outputCount and *outputStructSize come back as 0.
#pragma once

#include <cstddef>
#include <cstdint>

struct ClientListener;

struct ClientConnection {
  uint32_t connection;        // the open connection (a descriptor + 1); 0 when none
  uint32_t notificationPort;  // never set by this program
  ClientListener* listener;   // never set by this program
  void* callback;
  void* context;
};

// No service: the system's "offline" code.
constexpr int kClientReturnOffline = static_cast<int>(0xE00002D7);  // -536870185
constexpr int kClientNotConnected = 4;
constexpr int kClientNoMatching = 5;

int FrameworkCtlOpenConnection(ClientConnection** handle);
void FrameworkCtlCloseConnection(ClientConnection** handle);
int FrameworkCtlRequestSetKextSelfDefence(ClientConnection** handle, unsigned value);
int FrameworkCtlRequestDisableFileSelfDefence(ClientConnection** handle);

int ClientOpenConnection(ClientConnection* record, void* callback, void* context, const char* serviceName,
                         uint32_t type);
void ClientCloseConnection(ClientConnection* record);
void ClientListenWaitForThreadPool(ClientConnection* record);
int ClientSendRequest(ClientConnection* record, uint32_t selector, const uint64_t* input, uint32_t inputCount,
                      const void* inputStruct, size_t inputStructSize, uint64_t* output, uint32_t* outputCount,
                      void* outputStruct, size_t* outputStructSize);
