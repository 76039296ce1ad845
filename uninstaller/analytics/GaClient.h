// The analytics client: the object through which the program records usage
// events. It knows who reports (application, module, version, language, a
// session id), follows the enable rule, turns each call into an Event with a
// persistent time point and stores it in the queue (GaStorage). Sending is
// the batch poster's business.
//
// Not synchronised: the program uses the client from its main thread only
// (the observer set has a lock of its own).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "analytics/Event.h"
#include "core/String.h"
#include "home/Interface.h"
#include "home/Observable.h"

namespace Home {

// Whether the user accepted the licence; the enable rule asks it when the
// queue is in neither install nor uninstall mode. Defined by the program
// (the uninstaller's answers false), and by tests.
bool IsEulaAccepted();

}  // namespace Home

namespace Home::Analytics {

class GaClientObserver {
 public:
  virtual ~GaClientObserver() = default;
  // Called for every event the client creates, on the creating thread.
  virtual void OnGaEvent(const Event& event) = 0;
};

class GaClient : public Interface<GaClient, InterfaceDummyBase>, public Observable<GaClientObserver> {
 public:
  ~GaClient() override = default;
  // Keeps application and module; does not start the client.
  virtual void Initialize(const std::string& application, const std::string& module) = 0;
  // Initialize, then Start().
  virtual void Start(const std::string& application, const std::string& module) = 0;
  // False when application or module is empty; otherwise starts the client
  // when it is enabled and true.
  virtual bool Start() = 0;
  // Queues one event when the client is enabled (started or not). Storage
  // failures are logged and the event is lost; the caller sees nothing.
  virtual void StoreEvent(const std::string& category, const std::string& action, const Common::String& label,
                          int value) = 0;
  // The same with custom dimensions; the session's dimension (75) wins.
  virtual void StoreEvent(const std::string& category, const std::string& action,
                          const std::map<std::int32_t, std::string>& params, const Common::String& label,
                          int value) = 0;
  // ("Close", "Close") when started.
  virtual void CloseEvent() = 0;
  // Queues (category, action), then CloseDatabases().
  virtual void LastEvent(const std::string& category, const std::string& action) = 0;
  // Closes the queue's connection and removes the persistent time store.
  virtual void CloseDatabases() = 0;
  // Starts the client when it has become enabled.
  virtual void Refresh() = 0;
  // Application and module known, and: the queue in install or uninstall
  // mode, or the licence accepted.
  virtual bool IsGaEnabled() const = 0;
};

// The process-wide client, made on first use; never null. When the client
// cannot be built (its time store cannot be opened), a client that does
// nothing takes its place, silently.
GaClient* GetGaClient();

// Called by the persistent time store when the clock jumped; does nothing.
void CleanupHandler();

}  // namespace Home::Analytics
