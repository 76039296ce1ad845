/*
 * Sends queued analytics events over libcurl, one batch per request object. Commit drives the
 * batch: events are read from the process-wide GaStorage queue, turned into escaped post lines,
 * posted, and taken off the queue once the post succeeded. RequestBaseImpl holds that order and
 * the transfer, while RequestImpl supplies the queue steps and keeps the events between them.
 * Storage and transfer errors are caught where they arise and handed back as return values, so the
 * first failing step ends the batch. The settings shared by all requests live in one unlocked
 * object, which is why everything must stay on the requesting thread.
 */
#include "analytics/RequestImpl.h"

#include <curl/curl.h>

#include <cinttypes>
#include <cstdio>
#include <memory>

#include "analytics/ErrorStackBuilder.h"
#include "analytics/GaStorage.h"
#include "analytics/Measurement.h"
#include "core/ErrorFormat.h"
#include "core/StringConversion.h"
#include "core/StringResource.h"
#include "core/Thread.h"
#include "core/Uri.h"
#include "file/buf_ofile.h"
#include "home/LogStreamWrapper.h"
#include "home/PersistentTime.h"
#include "home/Ssl.h"
#include "registry/helpers.h"

#ifndef KORVANE_ANALYTICS_TRACKING_ID
#define KORVANE_ANALYTICS_TRACKING_ID "UA-000000-00"
#endif
#ifndef KORVANE_ANALYTICS_ENDPOINT_SSL
#define KORVANE_ANALYTICS_ENDPOINT_SSL "https://collector.analytics.invalid/batch"
#endif
#ifndef KORVANE_ANALYTICS_ENDPOINT
#define KORVANE_ANALYTICS_ENDPOINT ""
#endif

namespace Home::Analytics {

const std::string KHV_TRACKING_ID = KORVANE_ANALYTICS_TRACKING_ID;
const std::string GOOGLE_ANALYTICS_ENDPOINT_SSL = KORVANE_ANALYTICS_ENDPOINT_SSL;
const std::string GOOGLE_ANALYTICS_ENDPOINT = KORVANE_ANALYTICS_ENDPOINT;

namespace {

constexpr unsigned kPrepareFailed = 0x2050001;
constexpr unsigned kCommitFailed = 0x2050002;
constexpr unsigned kNoMoreData = 0x2050003;
// The offset of 1000 keeps HTTP codes clear of the three codes above: status 503 becomes 0x2050000
// + 1503 = 0x20505DF.
constexpr unsigned kHttpStatusBase = 0x2050000 + 1000;
// The libcurl code is added as it is: a timeout, code 28, becomes 0x226001C.
constexpr unsigned kCurlBase = 0x2260000;
constexpr std::int64_t kObsoleteAfterMs = 28800000;  // 8 hours
// The Measurement Protocol takes at most 20 hits in one batch request, so a larger value needs a
// collector that accepts more.
constexpr size_t kBatchSize = 20;
constexpr unsigned kPauseMs = 120000;
constexpr long kConnectTimeoutSeconds = 90;
// The whole transfer: the connect limit and one minute more for the rest.
constexpr long kTransferTimeoutSeconds = kConnectTimeoutSeconds + 60;
constexpr long kLowSpeedBytesPerSecond = 1;
constexpr size_t kMaxResponseBody = 1u << 20;
constexpr unsigned kUriAllowAmpersandEqualsPlus = 56;

const unsigned short EMPTY_EVENT_LABEL[] = {'<', 'e', 'm', 'p', 't', 'y', '>', 0};

// Test seams (see Request.h); used on the requesting thread only.
struct Settings {
  std::string endpointSsl = GOOGLE_ANALYTICS_ENDPOINT_SSL;
  std::string endpoint = GOOGLE_ANALYTICS_ENDPOINT;
  long lowSpeedTime = 60;
  long transferTime = kTransferTimeoutSeconds;
  std::function<std::int64_t()> now;
};

// Built on the first call, when the endpoint constants above are already set, provided nothing
// calls it during static initialization. Post and NowTimePoint look here each time, so a changed
// setting also reaches requests that already exist.
Settings& CurrentSettings() {
  static Settings settings;
  return settings;
}

std::int64_t NowTimePoint() {
  const Settings& settings = CurrentSettings();
  return settings.now ? settings.now() : Time::GetNewTimePoint();
}

// A response body that takes at most kMaxResponseBody bytes; a shortfall
// makes libcurl end the transfer with its write error.
class BoundedResponse : public buf_ofile<char> {
 public:
  using o_file::Write;
  // Example: with 1048000 bytes held, room is 576; a chunk of 1000 bytes is cut to 576, and the
  // callback then reports fewer bytes than libcurl offered. Data() must not grow past the limit by
  // another way, or the unsigned subtraction would wrap.
  void Write(const void* buffer, std::size_t n, std::size_t& written) override {
    const size_t room = kMaxResponseBody - Data().size();
    buf_ofile<char>::Write(buffer, n < room ? n : room, written);
  }
};

// JoinPostFields escapes nothing, so free text has to pass through here first; a raw line feed in
// a value would otherwise split one event's line in two.
std::string EscapeString(const Common::String& text) {
  const Common::String encoded =
      Common::EncodeSymbols(text, kUriAllowAmpersandEqualsPlus, Common::URI_ENCODE_ASCII_ONLY);
  std::string out;
  Common::ConvertToUtf8(out, encoded.c_str(), encoded.size());
  return out;
}

// Text that does not convert from UTF-8 becomes an empty value, so one bad string costs its own
// field and not the whole batch.
std::string EscapeUtf8(const std::string& text) {
  Common::String wide;
  if (!Common::ConvertFromUtf8(wide, text.c_str(), text.size())) wide.clear();
  return EscapeString(wide);
}

std::string Unsigned(std::uint64_t number) {
  // The largest 64-bit number has 20 digits, so it fits with its terminator.
  char text[32];
  std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(number));
  return text;
}

// libcurl compares the returned count with size * count and fails the transfer when they differ,
// so written must be the number of bytes really stored.
size_t CurlWriteCallback(char* data, size_t size, size_t count, o_file* out) {
  size_t written = 0;
  out->Write(data, size * count, written);
  return written;
}

// libcurl calls this once the TLS context exists and before the handshake, which lets the system's
// certificates take part in checking the collector. The result is CURLE_OK whatever was added; the
// handshake then decides.
CURLcode SslContextFunction(CURL*, void* tlsContext, void*) {
  Ssl::AddSystemCertificates(static_cast<ssl_ctx_st*>(tlsContext));
  return CURLE_OK;
}

Common::Error CurlError(Common::LineTag tag, CURLcode code) {
  return Common::Error(tag, kCurlBase + static_cast<unsigned>(code), curl_easy_strerror(code));
}

// Throws the libcurl error of a failed option call, tagged at its site.
#define SET_OPTION(handle, option, value)                                     \
  do {                                                                        \
    const CURLcode result = curl_easy_setopt(handle, option, value);          \
    if (result != CURLE_OK) throw CurlError(COMMON_LINE_TAG("Post"), result); \
  } while (0)

struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// Success is returned but failure is thrown, so this must be called inside Post's try block.
// Redirects are not followed, hence a 301 ends up here as an error too. The response body becomes
// the error's text, or no text when it does not convert from UTF-8.
Common::Error CheckResponse(long status, const std::vector<char>& body) {
  if (status >= 200 && status <= 299) {
    HOME_LOG(1, "CheckResponse") << "Curl Post succeeded. Response code: " << status;
    return Common::Success;
  }
  Common::String text;
  if (!Common::ConvertFromUtf8(text, body.data(), body.size())) text.clear();
  throw Common::Error(COMMON_LINE_TAG("CheckResponse"), kHttpStatusBase + static_cast<unsigned>(status), text.c_str());
}

}  // namespace

RequestBaseImpl::RequestBaseImpl(std::string trackingId, std::string clientId)
    : trackingId_(std::move(trackingId)), clientId_(std::move(clientId)) {}

Common::Error RequestBaseImpl::Prepare() {
  const ErrorStackBuilder builder{kPrepareFailed, {}};
  // The result goes through MakeError on success as well, unlike in Commit, so a success has to
  // come out of it as one for SendEvent to go on.
  return builder.MakeError(COMMON_LINE_TAG("Prepare"), RemoveObsoleteEvents(), {});
}

Common::Error RequestBaseImpl::Commit() {
  const ErrorStackBuilder builder{kCommitFailed, {}};
  using Step = Common::Error (RequestBaseImpl::*)();
  // The order matters: each step uses what the one before left in the members. Removal comes last
  // so that a failed post leaves the events queued for a later batch; removing them earlier would
  // lose them.
  for (Step step : {&RequestBaseImpl::ReadEvents, &RequestBaseImpl::PreparePostFields, &RequestBaseImpl::Post,
                    &RequestBaseImpl::RemoveSentEvents}) {
    const Common::Error error = (this->*step)();
    if (!error.IsSuccess()) return builder.MakeError(COMMON_LINE_TAG("Commit"), error, {});
  }
  return Common::Success;
}

std::string RequestBaseImpl::JoinPostFields(const std::list<std::pair<std::string, std::string>>& fields) {
  std::string line;
  for (const auto& [key, value] : fields) {
    // The separator is tested on the line, not on the position, so the first key must not be
    // empty. The pairs t=event and v=1 give "t=event&v=1".
    if (!line.empty()) line += '&';
    line += key;
    line += '=';
    line += value;
  }
  return line;
}

Common::Error RequestBaseImpl::Post() {
  if (postLines_.empty()) return Common::Success;
  try {
    std::unique_ptr<CURL, CurlCleanup> handle(curl_easy_init());
    if (!handle) throw CurlError(COMMON_LINE_TAG("Post"), CURLE_FAILED_INIT);
    CURL* curl = handle.get();
    const Settings& settings = CurrentSettings();
    std::string body;
    for (const std::string& line : postLines_) body += line + "\n";
    // libcurl does not copy the data given to CURLOPT_POSTFIELDS, so body has to stay alive and
    // unchanged until the transfer is done. The response object must outlive the transfer for the
    // same reason, as the callback writes into it.
    const std::string userAgent = GetUserAgentWithOsInfo();
    BoundedResponse response;

    SET_OPTION(curl, CURLOPT_VERBOSE, verbose_ ? 1L : 0L);
    SET_OPTION(curl, CURLOPT_URL, (useSsl_ ? settings.endpointSsl : settings.endpoint).c_str());
    if (useSsl_ && Ssl::IsOsModernToHaveCertificates()) {
      // Set without SET_OPTION: a libcurl whose TLS backend lacks this option refuses it, and the
      // transfer then goes on with libcurl's own certificate setup.
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, SslContextFunction);
    }
    SET_OPTION(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    SET_OPTION(curl, CURLOPT_USERAGENT, userAgent.c_str());
    SET_OPTION(curl, CURLOPT_POST, 1L);
    SET_OPTION(curl, CURLOPT_POSTFIELDS, body.c_str());
    SET_OPTION(curl, CURLOPT_WRITEFUNCTION, CurlWriteCallback);
    // The cast is needed because the pointer travels as void* and the callback takes it back as
    // o_file*; a pointer to the derived type would only work if both had the same address.
    SET_OPTION(curl, CURLOPT_WRITEDATA, static_cast<o_file*>(&response));
    SET_OPTION(curl, CURLOPT_FORBID_REUSE, 1L);
    // Bounds: no redirects, https only (http only for a configured plain
    // endpoint), a collector that stops sending ends the transfer, and so
    // does one that trickles past the time the whole transfer may take.
    SET_OPTION(curl, CURLOPT_FOLLOWLOCATION, 0L);
    SET_OPTION(curl, CURLOPT_PROTOCOLS_STR, useSsl_ ? "https" : "http");
    SET_OPTION(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
    SET_OPTION(curl, CURLOPT_LOW_SPEED_TIME, settings.lowSpeedTime);
    SET_OPTION(curl, CURLOPT_TIMEOUT, settings.transferTime);

    const CURLcode performed = curl_easy_perform(curl);
    // A completed transfer says nothing about the HTTP status, since libcurl reports a 500 as
    // CURLE_OK here; CheckResponse judges that separately.
    if (performed != CURLE_OK) throw CurlError(COMMON_LINE_TAG("Post"), performed);
    long status = 0;
    const CURLcode info = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (info != CURLE_OK) throw CurlError(COMMON_LINE_TAG("Post"), info);
    return CheckResponse(status, response.Data());
  } catch (const Common::Error& error) {
    // Option, transfer and status errors all meet here, are logged once and become a return value,
    // so Commit can treat Post like its other steps.
    std::string text;
    const Common::String message = Common::FormatErrorMessage(error);
    Common::ConvertToUtf8(text, message.c_str(), message.size());
    HOME_LOG(4, "Post") << "Curl error on Post (curl error code " << Common::GetErrorCode(error.GetCode()) << " : "
                        << text;
    return error;
  }
}

#undef SET_OPTION

Common::Error RequestImpl::RemoveObsoleteEvents() {
  try {
    // The cut-off is a time point in the queue's own scale, not calendar seconds, despite the
    // type: a current time point of 30000000 gives 1200000.
    GaStorage::GetInstance()->RemoveObsoleteEvents(static_cast<std::time_t>(NowTimePoint() - kObsoleteAfterMs));
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Success;
}

Common::Error RequestImpl::ReadEvents() {
  try {
    events_ = GaStorage::GetInstance()->ReadEvents(kBatchSize);
  } catch (const Common::Error& error) {
    return error;
  }
  // An empty queue counts as an error on purpose: it is what stops the loop in SendEvents.
  if (events_.empty()) return Common::Error(COMMON_LINE_TAG("ReadEvents"), kNoMoreData, "No more data");
  return Common::Success;
}

Common::Error RequestImpl::PreparePostFields() {
  postLines_.clear();
  // The clock is read per event, so each "qt" is the age at the moment its own line is built.
  for (const Event& event : events_) postLines_.push_back(JoinPostFields(PostFields(event, NowTimePoint())));
  return Common::Success;
}

Common::Error RequestImpl::RemoveSentEvents() {
  try {
    GaStorage::GetInstance()->RemoveEvents(events_);
  } catch (const Common::Error& error) {
    return error;
  }
  // Reached only when the removal worked; after a failure the batch is still held in events_.
  events_.clear();
  return Common::Success;
}

std::list<std::pair<std::string, std::string>> RequestImpl::PostFields(const Event& event, std::int64_t now) const {
  // "qt" is the event's age: a time point of 940000 seen at 1000000 gives 60000. An event without
  // details gets the placeholder label, so "el" is not sent blank.
  std::list<std::pair<std::string, std::string>> fields = {
      {"t", "event"},
      {"v", "1"},
      {"aip", "1"},
      {"tid", EscapeUtf8(trackingId_)},
      {"cid", EscapeUtf8(clientId_)},
      {"an", EscapeUtf8(event.application)},
      {"aid", EscapeUtf8(event.module)},
      {"av", EscapeUtf8(event.version)},
      {"ul", EscapeUtf8(event.language)},
      // A time point after now wraps around, as the unsigned difference.
      {"qt", Unsigned(static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(event.time))},
      {"ec", EscapeUtf8(event.category)},
      {"ea", EscapeUtf8(event.action)},
      {"el", EscapeString(event.details.empty() ? Common::String(EMPTY_EVENT_LABEL) : event.details)},
      {"ev", Unsigned(event.value)},
      {"cd1", EscapeUtf8(clientId_)},
  };
  for (const auto& [number, text] : event.params) {
    char key[32];
    // Parameter number 5 becomes the key "cd5". The longest 64-bit number takes 20 characters with
    // its sign, so the key fits the buffer.
    std::snprintf(key, sizeof key, "cd%lli", static_cast<long long>(number));
    fields.emplace_back(key, EscapeUtf8(text));
  }
  return fields;
}

Common::Error SendEvents(bool pause) {
  Common::Error error = SendEvent();
  // The loop ends only on an error, so this does not return success. With 45 fresh events the
  // batches hold 20, 20 and 5, and the fourth call reports the empty queue after three pauses.
  while (error.IsSuccess()) {
    if (pause) Common::Sleep(kPauseMs);
    error = SendEvent();
  }
  return error;
}

Common::Error SendEvent() {
  const std::unique_ptr<Request> request(CreateRequest(KHV_TRACKING_ID, std::string()));
  Common::Error error = request->Prepare();
  if (error.IsSuccess()) error = request->Commit();
  return error;
}

Request* CreateRequest(const std::string& trackingId, const std::string& clientId) {
  const std::string registryId = GetRegistryTrackingId();
  // A registry id wins over the caller's. Passing true to GetClientId keeps sending from writing a
  // newly made client id to the registry.
  return new RequestImpl(registryId.empty() ? trackingId : registryId,
                         clientId.empty() ? Measurement::GetClientId(true) : clientId);
}

std::string GetRegistryTrackingId() {
  const Common::String path = LoadStringResourceText("registry_settings");
  const Common::String name = LoadStringResourceText("ga_registry_value");
  std::unique_ptr<Common::RegKey> root;
  std::unique_ptr<Common::RegKey> key;
  // The subkey is opened through root, so the order of the two calls is fixed. If either fails the
  // id is empty, which CreateRequest takes as not set.
  if (!Common::CreateApplicationRegistry(root, HKEY_LOCAL_MACHINE, false).IsSuccess() ||
      !root->CreateSubkey(path.c_str(), key, nullptr).IsSuccess()) {
    return {};
  }
  Common::String text;
  Common::RegistryReadValue(*key, name.c_str(), text, false);
  std::string out;
  Common::ConvertToUtf8(out, text.c_str(), text.size());
  return out;
}

// Post reads the URL when it runs, so this also affects a request created earlier.
void SetEndpointsForTest(const std::string& ssl, const std::string& plain) {
  CurrentSettings().endpointSsl = ssl;
  CurrentSettings().endpoint = plain;
}

void SetLowSpeedTimeForTest(long seconds) { CurrentSettings().lowSpeedTime = seconds; }

void SetTransferTimeForTest(long seconds) { CurrentSettings().transferTime = seconds; }

void SetTimePointSourceForTest(std::function<std::int64_t()> source) { CurrentSettings().now = std::move(source); }

}  // namespace Home::Analytics
