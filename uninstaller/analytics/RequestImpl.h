// The request classes behind Request (see Request.h).
#pragma once

#include <list>
#include <string>
#include <utility>
#include <vector>

#include "analytics/Event.h"
#include "analytics/Request.h"

namespace Home::Analytics {

// Prepare, Commit and the transfer; the steps over the queue are left to
// the class below.
class RequestBaseImpl : public Request {
 public:
  RequestBaseImpl(std::string trackingId, std::string clientId);

  Common::Error Prepare() override;
  Common::Error Commit() override;
  void SetUseSSL(bool useSsl) override { useSsl_ = useSsl; }
  void SetVerbose(bool verbose) override { verbose_ = verbose; }

  virtual Common::Error RemoveObsoleteEvents() = 0;
  virtual Common::Error ReadEvents() = 0;
  virtual Common::Error PreparePostFields() = 0;
  virtual Common::Error RemoveSentEvents() = 0;

  // Posts the post lines, each followed by a line feed; success without a
  // transfer when there are none.
  Common::Error Post();
  // key=value pairs joined by "&", nothing escaped.
  static std::string JoinPostFields(const std::list<std::pair<std::string, std::string>>& fields);

 protected:
  std::string trackingId_;
  std::string clientId_;
  bool useSsl_ = true;
  bool verbose_ = false;
  std::vector<std::string> postLines_;
};

// The steps over the process-wide queue (GaStorage::GetInstance()).
class RequestImpl : public RequestBaseImpl {
 public:
  using RequestBaseImpl::RequestBaseImpl;

  Common::Error RemoveObsoleteEvents() override;
  Common::Error ReadEvents() override;
  Common::Error PreparePostFields() override;
  Common::Error RemoveSentEvents() override;

 private:
  // The fields of one event's line, values escaped.
  std::list<std::pair<std::string, std::string>> PostFields(const Event& event, std::int64_t now) const;

  EventList events_;
};

}  // namespace Home::Analytics
