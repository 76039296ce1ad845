/*
 * Turns usage calls into events stamped with the session, the version text and a persistent time,
 * and hands them to the queue. GetGaClient picks the real or the do-nothing client once;
 * Initialize or Start must supply both names before IsGaEnabled can be true. StoreEvent checks
 * that rule, CreateGaEvent fills the event and tells the observers, and SaveEvent writes it
 * through GaStorage. The queue's uninstall mode is read while the client is built, so it has to be
 * set before the first GetGaClient call.
 */
#include "analytics/GaClientImpl.h"

#include <cstdio>
#include <memory>
#include <sstream>
#include <vector>

#include "analytics/GaClientFake.h"
#include "analytics/GaStorage.h"
#include "core/Guid.h"
#include "core/MessageTexts.h"
#include "core/StringConversion.h"
#include "home/LogStreamWrapper.h"
#include "home/PersistentTime.h"

namespace Home::Analytics {

namespace {

constexpr std::int64_t kMaxTimeJumpMs = 28800000;  // 8 hours
constexpr std::int32_t kSessionDimension = 75;
constexpr int kVersionMajor = 25;
constexpr int kVersionMinor = 0;
constexpr int kVersionBuild = 38450;

const unsigned short kTimersFile[] = {'t', 'i', 'm', 'e', 'r', 's', '.', 'd', 'b', 0};

std::string NewSession() {
  Common::GuidTemplate<Common::LittleEndian> guid{};
  Common::CreateGuid(guid, nullptr);
  return Common::Guid2Text(guid);
}

// Gives "25.0.1.38450" with the constants above; the third part is fixed in the format.
std::string VersionText() {
  char text[32];
  std::snprintf(text, sizeof text, "%d.%d.1.%d", kVersionMajor, kVersionMinor, kVersionBuild);
  return text;
}

// "Application: ...  Module: ...  ..." and the dimensions, as logged when an
// event is captured.
std::string Describe(const Event& event) {
  std::string details;
  Common::ConvertToUtf8(details, event.details.c_str(), event.details.size());
  std::ostringstream text;
  text << "Application: " << event.application << "  Module: " << event.module << "  Version: " << event.version
       << "  Language: " << event.language << "  Time: " << event.time << "  Category: " << event.category
       << "  Action: " << event.action << "  Details: " << (details.empty() ? "<empty>" : details)
       << "  Value: " << event.value << "  ";
  if (!event.params.empty()) {
    text << "Custom dimensions: ";
    for (const auto& [number, value] : event.params) text << "(" << number << "," << value << ")";
  }
  return text.str();
}

// Only a Common::Error selects the do-nothing client. Another exception passes through and leaves
// GaClientHolder uninitialised, so the next GetGaClient call tries again.
std::unique_ptr<GaClient> MakeClient() {
  try {
    return std::make_unique<GaClientImpl>();
  } catch (const Common::Error&) {
    return std::make_unique<GaClientFake>();
  }
}

}  // namespace

GaClient* GetGaClient() {
  // The choice made here lasts for the process: a do-nothing client is not replaced later, even if
  // the time store could then be opened.
  static const std::unique_ptr<GaClient> GaClientHolder = MakeClient();
  return GaClientHolder.get();
}

void CleanupHandler() {}

GaClientImpl::GaClientImpl()
    : session_(NewSession()),
      language_(reinterpret_cast<const char*>(GetTextFromMessageFile(TEXT_SYSTEM_LOCALE))),
      version_(VersionText()) {
  Common::String productFolder;
  // Asking for the mode does not open the queue; it only chooses the folder for the time store.
  // The product folder that comes back is not needed.
  const Common::String path = GetDbPath(GaStorage::GetInstance()->IsUninstallMode(), productFolder, kTimersFile);
  Time::PersistentTimeInitialize(path, kMaxTimeJumpMs, CleanupHandler);
}

void GaClientImpl::Initialize(const std::string& application, const std::string& module) {
  HOME_LOG(2, "Initialize") << "Stored GA client (application: " << application << " module: " << module
                            << " session: " << session_;
  application_ = application;
  module_ = module;
}

void GaClientImpl::Start(const std::string& application, const std::string& module) {
  Initialize(application, module);
  Start();
}

// True means that both names are known, not that the client started: in normal mode without an
// accepted licence it still returns true and leaves started_ false.
bool GaClientImpl::Start() {
  if (application_.empty() || module_.empty()) return false;
  if (IsGaEnabled() && !started_) {
    started_ = true;
  } else {
    HOME_LOG(2, "Start") << "Start GA requested but service is disabled";
  }
  return true;
}

void GaClientImpl::Refresh() {
  // started_ only goes from false to true; even CloseDatabases leaves it set.
  if (IsGaEnabled() && !started_) started_ = true;
}

// Worked out anew on each call, so accepting the licence takes effect with the next event. The
// queue's modes are asked first, because either of them makes the licence unnecessary.
bool GaClientImpl::IsGaEnabled() const {
  if (application_.empty() || module_.empty()) return false;
  try {
    GaStorage* storage = GaStorage::GetInstance();
    if (storage->IsInstallMode() || storage->IsUninstallMode()) return true;
  } catch (const Common::Error& error) {
    HOME_LOG(1, "IsGaEnabled") << "GA client failed to get instance mode: " << error;
    return false;
  }
  if (IsEulaAccepted()) {
    HOME_LOG(1, "IsGaEnabled") << "GA is enabled. EULA was accepted";
    return true;
  }
  HOME_LOG(1, "IsGaEnabled") << "GA is disabled. EULA was not accepted";
  return false;
}

void GaClientImpl::StoreEvent(const std::string& category, const std::string& action, const Common::String& label,
                              int value) {
  if (!IsGaEnabled()) {
    HOME_LOG(1, "StoreEvent") << "GA client StoreEvent skipped";
    return;
  }
  SaveEvent(CreateGaEvent(category, action, label, value));
}

void GaClientImpl::StoreEvent(const std::string& category, const std::string& action,
                              const std::map<std::int32_t, std::string>& params, const Common::String& label,
                              int value) {
  if (!IsGaEnabled()) {
    HOME_LOG(1, "StoreEvent") << "GA client StoreEvent skipped";
    return;
  }
  Event event = CreateGaEvent(category, action, label, value);
  // insert keeps a number already present: the session's dimension wins.
  for (const auto& param : params) event.params.insert(param);
  SaveEvent(event);
}

void GaClientImpl::SaveEvent(const Event& event) {
  try {
    GaStorage::GetInstance()->SaveEvent(event);
  } catch (const Common::Error& error) {
    HOME_LOG(4, "StoreEvent") << "GA client StoreEvent cannot store event: " << error;
  }
}

void GaClientImpl::CloseEvent() {
  if (!started_) {
    HOME_LOG(1, "CloseEvent") << "GA client CloseEvent skipped";
    return;
  }
  HOME_LOG(1, "CloseEvent") << "GA client CloseEvent";
  // StoreEvent applies the enable rule again, so a started client still queues nothing when the
  // rule no longer holds.
  StoreEvent("Close", "Close", Common::String(), 0);
}

void GaClientImpl::LastEvent(const std::string& category, const std::string& action) {
  HOME_LOG(1, "LastEvent") << "GA client LastEvent";
  StoreEvent(category, action, Common::String(), 0);
  // Reached even when the event was skipped or could not be saved.
  CloseDatabases();
}

void GaClientImpl::CloseDatabases() {
  GaStorage::GetInstance()->Close();
  Time::PersistentTimeCleanup();
}

Event GaClientImpl::CreateGaEvent(const std::string& category, const std::string& action, const Common::String& label,
                                  int value) {
  Event event;
  event.application = application_;
  event.module = module_;
  event.version = version_;
  event.language = language_;
  event.category = category;
  event.action = action;
  event.details = label;
  // Widened with its sign: -1 becomes all ones.
  event.value = static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
  event.time = Time::GetNewTimePoint();
  event.params[kSessionDimension] = session_;

  // Weak references: an observer destroyed since the list was filled is skipped, and a locked one
  // stays alive until its call returns.
  std::vector<std::weak_ptr<GaClientObserver>> observers;
  GetAliveObservers(observers);
  for (const auto& weak : observers) {
    if (auto observer = weak.lock()) observer->OnGaEvent(event);
  }
  HOME_LOG(1, "CreateGaEvent") << "GA client StoreEvent captured event: " << Describe(event);
  return event;
}

}  // namespace Home::Analytics
