// The analytics client proper (see GaClient.h).
#pragma once

#include "analytics/GaClient.h"

namespace Home::Analytics {

class GaClientImpl : public GaClient {
 public:
  // A new session id, the language and version texts; starts the persistent
  // time store on "timers.db" in the analytics folder. Its open error (a
  // Common::Error) leaves the constructor.
  GaClientImpl();

  void Initialize(const std::string& application, const std::string& module) override;
  void Start(const std::string& application, const std::string& module) override;
  bool Start() override;
  void StoreEvent(const std::string& category, const std::string& action, const Common::String& label,
                  int value) override;
  void StoreEvent(const std::string& category, const std::string& action,
                  const std::map<std::int32_t, std::string>& params, const Common::String& label, int value) override;
  void CloseEvent() override;
  void LastEvent(const std::string& category, const std::string& action) override;
  void CloseDatabases() override;
  void Refresh() override;
  bool IsGaEnabled() const override;

 private:
  // A new event from the client's fields, stamped with a time point and
  // the session dimension; observers are told and the event is logged.
  Event CreateGaEvent(const std::string& category, const std::string& action, const Common::String& label, int value);
  // Saves event in the queue; a storage failure is logged and swallowed.
  void SaveEvent(const Event& event);

  std::string session_;
  std::string language_;
  std::string version_;
  std::string application_;
  std::string module_;
  bool started_ = false;
};

}  // namespace Home::Analytics
