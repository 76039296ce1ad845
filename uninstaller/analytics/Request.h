// Sending the analytics queue to the collector: batches of up to 20 queued
// events go out in one HTTPS POST each (one line of key=value fields per
// event, Measurement Protocol batch form) and leave the queue once the
// collector accepted them with a 2xx status.
//
// Everything runs on the calling thread; the queue and the requests are not
// shared with other threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/Error.h"
#include "home/Interface.h"

namespace Home::Analytics {

// One batch: Prepare drops events older than 8 hours, Commit reads the
// oldest events, posts them and removes them when the collector took them.
class Request : public Interface<Request, InterfaceDummyBase> {
 public:
  ~Request() override = default;
  virtual Common::Error Prepare() = 0;
  virtual Common::Error Commit() = 0;
  virtual void SetUseSSL(bool useSsl) = 0;
  virtual void SetVerbose(bool verbose) = 0;
};

// The built-in tracking id and the collector's batch endpoints over HTTPS
// and over plain HTTP: build settings (KORVANE_ANALYTICS_TRACKING_ID,
// KORVANE_ANALYTICS_ENDPOINT_SSL, KORVANE_ANALYTICS_ENDPOINT). The defaults
// name hosts below ".invalid" and leave the plain endpoint empty, so nothing
// leaves the machine unless a build sets them.
extern const std::string KHV_TRACKING_ID;
extern const std::string GOOGLE_ANALYTICS_ENDPOINT_SSL;
extern const std::string GOOGLE_ANALYTICS_ENDPOINT;

// Sends batches until one fails and returns that error: 0x2050002 with the
// reason 0x2050003 "No more data" once the queue is empty. With pause true
// it sleeps 120000 ms before every batch after the first.
Common::Error SendEvents(bool pause);
// One batch with the built-in tracking id: Prepare, then Commit.
Common::Error SendEvent();
// A new request (the caller deletes it): the registry's tracking id when
// set, else trackingId; clientId, else Measurement::GetClientId(true).
Request* CreateRequest(const std::string& trackingId, const std::string& clientId);
// The tracking id set in the registry (the value the resource string
// "ga_registry_value" names, in the key "registry_settings" names, under
// HKEY_LOCAL_MACHINE), or "".
std::string GetRegistryTrackingId();

// Test seams, only tests call them; they must not race a request.
// The URLs a request posts to from now on.
void SetEndpointsForTest(const std::string& ssl, const std::string& plain);
// How long a transfer may stay below 1 byte/s before it ends (60 s).
void SetLowSpeedTimeForTest(long seconds);
// How long a whole transfer may take, connection included (150 s).
void SetTransferTimeForTest(long seconds);
// The current time point of the batches (an empty function: the persistent
// time store's).
void SetTimePointSourceForTest(std::function<std::int64_t()> source);

}  // namespace Home::Analytics
