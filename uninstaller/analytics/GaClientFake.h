// The client handed out when the real one cannot be built: every operation
// does nothing; Start() and IsGaEnabled() answer false.
#pragma once

#include "analytics/GaClient.h"

namespace Home::Analytics {

class GaClientFake : public GaClient {
 public:
  void Initialize(const std::string&, const std::string&) override {}
  void Start(const std::string&, const std::string&) override {}
  bool Start() override { return false; }
  void StoreEvent(const std::string&, const std::string&, const Common::String&, int) override {}
  void StoreEvent(const std::string&, const std::string&, const std::map<std::int32_t, std::string>&,
                  const Common::String&, int) override {}
  void CloseEvent() override {}
  void LastEvent(const std::string&, const std::string&) override {}
  void CloseDatabases() override {}
  void Refresh() override {}
  bool IsGaEnabled() const override { return false; }
};

}  // namespace Home::Analytics
