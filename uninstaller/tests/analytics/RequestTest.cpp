// The batch post against a loopback HTTPS collector, the wire form of the
// lines, the client id and tracking id in the registry, and the user agent.
// The queue is the process-wide one in memory, emptied for every test; the
// time points come from a clock the test sets.
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/ErrorStackBuilder.h"
#include "analytics/GaClient.h"
#include "analytics/GaStorage.h"
#include "analytics/Measurement.h"
#include "analytics/Request.h"
#include "analytics/RequestImpl.h"
#include "core/Random.h"
#include "core/ResourceProvider.h"
#include "core/StringConversion.h"
#include "file/posix_dir.h"
#include "home/Ssl.h"
#include "home/SystemInfo.h"
#include "registry/FileAccessor.h"
#include "registry/helpers.h"
#include "support/ChildProcess.h"
#include "support/FakeResourceProvider.h"
#include "support/FreshProcess.h"
#include "support/HttpsCollector.h"
#include "support/TemporaryFolder.h"
#include "support/Utf.h"

// A fixed answer for the whole test program. It stands outside the unnamed namespace because a
// member of Home can only be defined in a namespace that encloses Home.
bool Home::IsEulaAccepted() { return false; }

namespace {

using Home::Analytics::Event;
using Home::Analytics::GaStorage;
using UninstallerTest::CollectorAnswer;
using UninstallerTest::HttpsCollector;
using UninstallerTest::TemporaryFolder;
using UninstallerTest::TestCertificateAuthority;
using UninstallerTest::Utf16;
using UninstallerTest::Utf8;

std::string Text(const Common::Error& error) {
  Common::String text;
  error.GetText(text);
  return Utf8(text);
}

// These strings live as long as the process, so the pointers RegistryStrings hands out from them
// stay valid. The tests write to the registry through the same names the product code looks up.
const Common::String kKeyPath = Utf16("Software\\Korvane\\Analytics");
const Common::String kTrackingValue = Utf16("TrackingId");
const Common::String kClientIdValue = Utf16("ClientId");

// The resource module's two registry strings, as the product's module has them.
class RegistryStrings : public UninstallerTest::FakeResourceProvider {
 public:
  ResourceApi::XmlHandle* OpenXml(ResourceApi::ModuleHandle*, const char*) override {
    // The handle is just a non-null token. GetXmlString ignores it and goes by the name alone.
    return reinterpret_cast<ResourceApi::XmlHandle*>(this);
  }
  const unsigned short* GetXmlString(ResourceApi::XmlHandle*, const char* name) override {
    if (std::string(name) == "registry_settings") return kKeyPath.c_str();
    if (std::string(name) == "ga_registry_value") return kTrackingValue.c_str();
    return nullptr;
  }
};

// Linux 6.1.0, whatever the machine runs.
class Linux61 : public Home::SystemInfoImpl {
 public:
  // Both overloads give the same version, so it does not matter which one a caller picks.
  // Declaring them hides other overloads of the base, which the using declaration below makes
  // visible again.
  bool GetOSVersion(int& major, int& minor, int& patch) override {
    major = 6;
    minor = 1;
    patch = 0;
    return true;
  }
  bool GetOSVersion(int& major, int& minor) override {
    major = 6;
    minor = 1;
    return true;
  }
  using Home::SystemInfoImpl::GetOSVersion;
};

class ProcessSetUp : public ::testing::Environment {
 public:
  void SetUp() override {
    // The address of a member is registered, so this object has to outlive the tests. GoogleTest
    // owns the environment and keeps it until the run is over.
    Common::SetResourceProvider(&provider_);
    Home::SetSystemInfoForTest([] { return std::make_shared<Linux61>(); });
  }

 private:
  RegistryStrings provider_;
};

// The initializer does the work: it registers the environment before main runs. The variable
// itself is not read, hence the attribute.
[[maybe_unused]] ::testing::Environment* const g_processSetUp = ::testing::AddGlobalTestEnvironment(new ProcessSetUp);

// 8 bytes that read as the numbers 1 and 42.
std::string OneAndFortyTwo() { return std::string("\x01\x00\x00\x00\x2a\x00\x00\x00", 8); }

// Fixture for tests that change process-wide settings. SetUp points registry, queue, certificates,
// endpoints and clock at test objects, and TearDown undoes this even after a failed assertion, so
// tests do not depend on their order.
class PostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Common::SetRegistryRootForTest(registry_.Path());
    GaStorage::GetInstance()->SetUninstallMode();  // a new, empty queue
    // The path is kept because a test that swaps the bundle has to put this one back.
    caBundle_ = files_.Write("ca.pem", ca_.CaPem());
    // The second path is named but not written, so the test's own authority is the one source of
    // trusted certificates.
    Home::Ssl::SetCertificateBundlesForTest(caBundle_, files_.File("no-root-bundle.pem"));
    // The empty second argument leaves the plain HTTP endpoint unset, which
    // TransferFailuresKeepTheEvents relies on.
    Home::Analytics::SetEndpointsForTest(collector_.Url("/batch"), "");
    // The clock reads now_ at each call through the captured fixture, so TearDown has to drop it
    // before the fixture is destroyed.
    Home::Analytics::SetTimePointSourceForTest([this] { return now_; });
  }
  void TearDown() override {
    Home::Analytics::SetTimePointSourceForTest({});
    // Single tests lower these two limits to finish quickly. Left in place, they could cut off a
    // slow but valid transfer in a later test.
    Home::Analytics::SetLowSpeedTimeForTest(60);
    Home::Analytics::SetTransferTimeForTest(150);
    Home::Analytics::SetEndpointsForTest(Home::Analytics::GOOGLE_ANALYTICS_ENDPOINT_SSL,
                                         Home::Analytics::GOOGLE_ANALYTICS_ENDPOINT);
    Home::Ssl::SetCertificateBundlesForTest("", "/etc/ssl/certs/ca-certificates.crt");
    Common::SetRandomDevicePathsForTest(nullptr, nullptr);
    Common::SetRegistryRootForTest("");
  }

  static Event MakeEvent(std::int64_t time, const std::string& action) {
    Event event;
    event.application = "KHV2021_MAC";
    event.module = "installer";
    event.version = "25.0.1.38450";
    event.language = "en_US";
    event.time = time;
    event.category = "Installer";
    event.action = action;
    return event;
  }
  // The event goes into the process-wide queue, the same one SendEvents takes its batches from.
  static void Queue(const Event& event) { GaStorage::GetInstance()->SaveEvent(event); }
  // Reading does not remove events, so counting leaves the queue as it was. The limit of 1000 is
  // far above the 45 events of the largest test.
  static size_t Queued() { return GaStorage::GetInstance()->ReadEvents(1000).size(); }

  // Each line of every request body, in order.
  std::vector<std::string> PostedLines() const {
    std::vector<std::string> lines;
    for (const auto& request : collector_.Requests()) {
      size_t start = 0;
      // For the body "a\nb\n" the first pass takes "a" and moves start to 2, the second takes "b"
      // and moves it to 4. No further line feed is found, and start equals the size.
      for (size_t end; (end = request.body.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(request.body.substr(start, end - start));
      }
      // A last line without a line feed would leave start short of the end and be missing from the
      // result, so it is reported here.
      EXPECT_EQ(start, request.body.size()) << "every line ends with a line feed";
    }
    return lines;
  }

  // The value of key in line, "" when absent.
  static std::string Field(const std::string& line, const std::string& key) {
    // The ampersand before both key and line lets the first pair match like the others and keeps a
    // key from matching the tail of a longer one. In "t=event&v=1" the key v is found at 8 of the
    // prefixed text, and its value starts at 11.
    const std::string prefix = "&" + key + "=";
    const std::string text = "&" + line;
    const size_t at = text.find(prefix);
    if (at == std::string::npos) return {};
    const size_t start = at + prefix.size();
    // The value ends at the next ampersand. One that the sender left unescaped inside a value
    // therefore cuts the result short.
    const size_t end = text.find('&', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }

  // The failure SendEvents(false) ends with: 0x2050002 and its reason.
  static Common::Error SendAndTakeReason() {
    // Sending everything also ends in this error, with 0x2050003 as the reason once the queue is
    // drained. Tests therefore tell success from failure by the reason and by what is left in the
    // queue.
    const Common::Error error = Home::Analytics::SendEvents(false);
    EXPECT_EQ(error.GetCode(), 0x2050002u);
    EXPECT_EQ(Text(error), Text(error.GetReason())) << "the outer error carries its reason's text";
    return error.GetReason();
  }

  // Milliseconds. The value is large enough that an event just over eight hours old, at 71199999,
  // still has a positive time.
  std::int64_t now_ = 100000000;
  TemporaryFolder registry_;
  TemporaryFolder files_;
  TestCertificateAuthority ca_;
  // Members are built in declaration order, so the authority has to stand above the collector that
  // takes its certificate from it.
  HttpsCollector collector_{ca_};
  std::string caBundle_;
};

TEST_F(PostTest, FortyFiveEventsGoOutAsTwentyTwentyAndFiveOldestFirst) {
  // Queued newest first: a44 goes in first and a0, the oldest, last. Posting in insertion order
  // would fail the checks below.
  for (int i = 44; i >= 0; --i) Queue(MakeEvent(now_ - 100000 + i, "a" + std::to_string(i)));

  const Common::Error reason = SendAndTakeReason();
  EXPECT_EQ(reason.GetCode(), 0x2050003u);
  EXPECT_EQ(Text(reason), "No more data");

  const auto requests = collector_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(collector_.Connections(), 3) << "the empty batch makes no connection";
  std::vector<size_t> sizes;
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/batch");
    EXPECT_EQ(request.contentType, "application/x-www-form-urlencoded");
    // 38450 is the last part of the events' version, en_US is their language, and 6.1 comes from
    // Linux61 rather than from the machine.
    EXPECT_EQ(request.userAgent, "Korvane Halvstone 2021/38450 (Linux 6.1;en_US)");
    sizes.push_back(static_cast<size_t>(std::count(request.body.begin(), request.body.end(), '\n')));
  }
  // A batch holds at most 20 events. After 20, 20 and 5 the next read finds none, and that ends
  // the sending.
  EXPECT_EQ(sizes, (std::vector<size_t>{20, 20, 5}));
  const std::vector<std::string> lines = PostedLines();
  ASSERT_EQ(lines.size(), 45u);
  // The index runs across the three bodies, so the order has to hold between batches as well as
  // within one.
  for (int i = 0; i < 45; ++i) EXPECT_EQ(Field(lines[i], "ea"), "a" + std::to_string(i)) << "oldest first";
  EXPECT_EQ(Queued(), 0u);
}

TEST_F(PostTest, AnEmptyQueueEndsWithoutAConnection) {
  const Common::Error reason = SendAndTakeReason();
  EXPECT_EQ(reason.GetCode(), 0x2050003u);
  // The queue is checked before connecting, so a run with nothing to send costs no TLS handshake.
  EXPECT_EQ(collector_.Connections(), 0);
}

TEST_F(PostTest, GoldenLine) {
  // The file replaces the random source, so the client id is predictable. The numbers are printed
  // in decimal with at least eight digits: 42 becomes 00000042.
  const std::string weak = files_.Write("random", OneAndFortyTwo());
  Common::SetRandomDevicePathsForTest(nullptr, weak.c_str());
  Event event = MakeEvent(now_ - 1500, "Remove");
  // Given out of order on purpose: the map sorts its keys, so cd2 comes before cd5 in the line.
  event.params = {{5, "y"}, {2, "x"}};
  Queue(event);

  SendAndTakeReason();
  // The age qt is 100000000 - 99998500 = 1500. Details left unset go out as an escaped
  // placeholder, and cd1 repeats the client id although the event has no dimension 1.
  EXPECT_EQ(PostedLines(),
            std::vector<std::string>{"t=event&v=1&aip=1&tid=" + Home::Analytics::KHV_TRACKING_ID +
                                     "&cid=00000001.00000042&an=KHV2021_MAC&aid=installer&av=25.0.1.38450&ul=en_US"
                                     "&qt=1500&ec=Installer&ea=Remove&el=%3cempty%3e&ev=0"
                                     "&cd1=00000001.00000042&cd2=x&cd5=y"});
}

TEST_F(PostTest, ValuesAreEscapedSoNoneSplitsALine) {
  // Each pair is the raw text and its wire form. Line feed and carriage return must be escaped
  // because lines are separated by line feeds; ampersand, tab and bytes above ASCII pass
  // unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a b&c", "a%20b&c"},
      {"line\nfeed", "line%0afeed"},
      {"carriage\rreturn", "carriage%0dreturn"},
      {"x=y+z!$'()*,-.;_|~", "x=y+z!$'()*,-.;_|~"},
      {"\"#%/:<>?@[\\]^`{}\x7f", "%22%23%25%2f%3a%3c%3e%3f%40%5b%5c%5d%5e%60%7b%7d%7f"},
      {"tab\tstays", "tab\tstays"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // The times rise with the index, from now_ - 1000 to now_ - 994, so lines[i] belongs to
    // cases[i]. The future event is the latest and comes last.
    Event event = MakeEvent(now_ - 1000 + static_cast<std::int64_t>(i), "e" + std::to_string(i));
    event.details = Utf16(cases[i].first);
    Queue(event);
  }
  Event future = MakeEvent(now_ + 1, "future");
  future.category = "a b&c";
  future.params = {{3, "v\nw"}};
  Queue(future);

  SendAndTakeReason();
  const std::vector<std::string> lines = PostedLines();
  ASSERT_EQ(lines.size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string& line = lines[i];
    // The whole stretch up to the next key is searched for, because Field would stop at the
    // unescaped ampersand of "a b&c".
    const std::string expected = "&el=" + cases[i].second + "&ev=";
    EXPECT_NE(line.find(expected), std::string::npos) << line << " lacks " << expected;
  }
  // The age is -1, which as an unsigned 64-bit number is the largest value. The event is still
  // posted, so a future time does not count as too old.
  EXPECT_EQ(Field(lines.back(), "qt"), "18446744073709551615") << "a future time wraps around";
  // The category goes out as a%20b&c, and Field returns the part before the raw ampersand.
  EXPECT_EQ(Field(lines.back(), "ec"), "a%20b");
  EXPECT_NE(lines.back().find("&cd3=v%0aw"), std::string::npos) << lines.back();
}

TEST_F(PostTest, AnEventOverEightHoursOldIsRemovedUnsent) {
  // Eight hours are 8 * 3600 * 1000 = 28800000 ms. An event of exactly that age is still sent; one
  // millisecond more and it is dropped.
  Queue(MakeEvent(now_ - 28800001, "old"));
  Queue(MakeEvent(now_ - 28800000, "eight hours"));
  SendAndTakeReason();
  const std::vector<std::string> lines = PostedLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Field(lines[0], "ea"), "eight%20hours");
  // Zero covers both ways out of the queue: one event was posted, the other was discarded without
  // being sent.
  EXPECT_EQ(Queued(), 0u);
}

TEST_F(PostTest, StatusOutsideTwoHundredsKeepsTheEvents) {
  Queue(MakeEvent(now_ - 10, "kept"));

  collector_.AnswerWith(CollectorAnswer{400, "bad hit \xc3\xa9", {}, 0, false});
  Common::Error reason = SendAndTakeReason();
  // The reason is 0x2050000 plus 1000 plus the HTTP status: 1400 is 0x578 for status 400, and 1302
  // is 0x516 for the redirect below.
  EXPECT_EQ(reason.GetCode(), 0x2050578u);
  // The body of the answer becomes the error's text, with its UTF-8 intact.
  EXPECT_EQ(Text(reason), "bad hit \xc3\xa9");
  EXPECT_EQ(Queued(), 1u);

  collector_.AnswerWith(CollectorAnswer{302, "", {{"Location", collector_.Url("/elsewhere")}}, 0, false});
  reason = SendAndTakeReason();
  EXPECT_EQ(reason.GetCode(), 0x2050516u);
  EXPECT_EQ(Queued(), 1u);
  const auto requests = collector_.Requests();
  ASSERT_EQ(requests.size(), 2u) << "the redirect is not followed";
  EXPECT_EQ(requests[1].target, "/batch");

  // A status in the two hundreds other than 200 also counts as delivered, and only then does the
  // event leave the queue.
  collector_.AnswerWith(CollectorAnswer{204, "", {}, 0, false});
  EXPECT_EQ(SendAndTakeReason().GetCode(), 0x2050003u);
  EXPECT_EQ(Queued(), 0u) << "sent at last";
}

TEST_F(PostTest, TransferFailuresKeepTheEvents) {
  Queue(MakeEvent(now_ - 10, "kept"));

  // A bound socket that does not listen refuses connections.
  const int unlistened = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 from the zeroed address lets the kernel pick a free port, which getsockname then reads
  // back for the URL.
  ASSERT_EQ(bind(unlistened, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(getsockname(unlistened, reinterpret_cast<sockaddr*>(&address), &length), 0);
  Home::Analytics::SetEndpointsForTest("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/batch", "");
  EXPECT_EQ(SendAndTakeReason().GetCode(), 0x2260007u);
  // Closed only after the attempt. While the socket is bound, no other process can start listening
  // on that port and answer.
  close(unlistened);

  // The collector's CA only in a bundle the request does not read.
  TestCertificateAuthority stranger;
  // This bundle knows a different authority, so the collector's certificate cannot be verified and
  // the handshake fails before a request is sent.
  Home::Ssl::SetCertificateBundlesForTest(files_.Write("stranger.pem", stranger.CaPem()), "");
  Home::Analytics::SetEndpointsForTest(collector_.Url("/batch"), "");
  const Common::Error untrusted = SendAndTakeReason();
  EXPECT_EQ(untrusted.GetCode(), 0x226003Cu) << Text(untrusted);
  EXPECT_TRUE(collector_.Requests().empty());

  // Plain HTTP without a configured plain endpoint sends nothing.
  Home::Ssl::SetCertificateBundlesForTest(caBundle_, "");
  std::unique_ptr<Home::Analytics::Request> request(Home::Analytics::CreateRequest("UA-000000-01", "1.2"));
  request->SetUseSSL(false);
  ASSERT_TRUE(request->Prepare().IsSuccess());
  // Prepare accepts the request without SSL; the missing plain endpoint shows only when it is
  // committed.
  const Common::Error plain = request->Commit();
  EXPECT_EQ(plain.GetReason().GetCode(), 0x2260003u);
  // Nor does an http URL where https is expected.
  Home::Analytics::SetEndpointsForTest("http://127.0.0.1:" + std::to_string(collector_.Port()) + "/batch", "");
  EXPECT_EQ(SendAndTakeReason().GetCode(), 0x2260001u);
  EXPECT_EQ(collector_.Connections(), 1) << "only the TLS attempt reached the collector";
  // None of the failed attempts may remove the event, since it was not delivered.
  EXPECT_EQ(Queued(), 1u);
}

// The lookup runs in a process started afresh, not in a fork of this one:
// the collector's thread runs here, and a child forked from a threaded
// process must start no threads of its own (the name lookup does).
TEST_F(PostTest, AnUnresolvableNameFailsInANetworkOfItsOwn) {
  // The permission is tried out in a child because unshare changes the process that calls it. Done
  // here, it would cut this process off from its own collector.
  if (UninstallerTest::RunInChild([] { return unshare(CLONE_NEWNET) == 0 ? 0 : 1; }).exitCode != 0) {
    GTEST_SKIP() << "no permission to make a network namespace (unshare -n)";
  }
  Queue(MakeEvent(now_ - 10, "kept"));
  EXPECT_IN_FRESH_PROCESS([] {
    // A new network namespace starts without a usable interface, so the lookup cannot reach a name
    // server, and the invalid top-level domain is reserved and does not resolve. The different
    // return values tell which step failed.
    if (unshare(CLONE_NEWNET) != 0) return 1;
    Home::Analytics::SetEndpointsForTest("https://collector.analytics.invalid/batch", "");
    const Common::Error reason = SendAndTakeReason();
    if (reason.GetCode() != 0x2260006u) {
      std::fprintf(stderr, "reason %#x, not 0x2260006\n", static_cast<unsigned>(reason.GetCode()));
      return 2;
    }
    if (Queued() != 1u) {
      std::fprintf(stderr, "%zu events queued, not 1\n", Queued());
      return 3;
    }
    return 0;
  });
}

TEST_F(PostTest, ASilentCollectorEndsByTheLowSpeedLimit) {
  Queue(MakeEvent(now_ - 10, "kept"));
  collector_.AnswerWith(CollectorAnswer{200, "", {}, 0, true});
  // Shortened from the ordinary 60 so that the silence is noticed quickly.
  Home::Analytics::SetLowSpeedTimeForTest(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SendAndTakeReason().GetCode(), 0x226001Cu);
  // The bound is generous for a busy machine, yet stays below the ordinary limit, so a run that
  // ignored the shortened one would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The request did arrive. One entry shows that a timeout is not followed by a second attempt in
  // the same run.
  EXPECT_EQ(collector_.Requests().size(), 1u);
  EXPECT_EQ(Queued(), 1u);
}

// Ten bytes a second never trip the low-speed limit; the bound on the whole
// transfer ends the post. Unbounded, the answer would take about 40 s to
// come in whole and the post would succeed.
TEST_F(PostTest, ATricklingCollectorEndsByTheTransferBound) {
  Queue(MakeEvent(now_ - 10, "kept"));
  // At 100 ms a byte, the 300 bytes of the body alone take 30 s.
  CollectorAnswer trickling{200, std::string(300, 'x'), {}, 0, false};
  trickling.trickle = std::chrono::milliseconds(100);
  collector_.AnswerWith(trickling);
  Home::Analytics::SetTransferTimeForTest(2);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SendAndTakeReason().GetCode(), 0x226001Cu);
  // 20 s is less than the body needs, so an answer read to its end cannot satisfy this check.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(collector_.Requests().size(), 1u);
  EXPECT_EQ(Queued(), 1u);
}

TEST_F(PostTest, AHugeAnswerIsCutOff) {
  Queue(MakeEvent(now_ - 10, "kept"));
  // 10u << 20 is 10485760 bytes. The status is 200, but the event stays queued: a good status does
  // not count when the transfer was broken off.
  collector_.AnswerWith(CollectorAnswer{200, "", {}, 10u << 20, false});
  EXPECT_EQ(SendAndTakeReason().GetCode(), 0x2260017u);
  EXPECT_EQ(Queued(), 1u);
}

TEST_F(PostTest, TrackingIdOverrideInTheRegistry) {
  Queue(MakeEvent(now_ - 10, "first"));
  ASSERT_TRUE(Common::RegistryWriteValue(HKEY_LOCAL_MACHINE, kKeyPath.c_str(), kTrackingValue.c_str(),
                                         Common::RegistryVariable(Utf16("UA-999999-99")), false)
                  .IsSuccess());
  EXPECT_EQ(Home::Analytics::GetRegistryTrackingId(), "UA-999999-99");
  SendAndTakeReason();

  Queue(MakeEvent(now_ - 10, "second"));
  // The value is emptied, not deleted, so the lookup still finds it and has to treat the empty
  // text as no override.
  ASSERT_TRUE(Common::RegistryWriteValue(HKEY_LOCAL_MACHINE, kKeyPath.c_str(), kTrackingValue.c_str(),
                                         Common::RegistryVariable(Common::String()), false)
                  .IsSuccess());
  EXPECT_EQ(Home::Analytics::GetRegistryTrackingId(), "");
  SendAndTakeReason();

  const std::vector<std::string> lines = PostedLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Field(lines[0], "tid"), "UA-999999-99");
  EXPECT_EQ(Field(lines[1], "tid"), Home::Analytics::KHV_TRACKING_ID) << "an empty override is ignored";
}

TEST_F(PostTest, ClientIdInTheRegistry) {
  // Reads the registry directly rather than through GetClientId, which could create or store an id
  // while being checked.
  auto stored = [] {
    Common::String id;
    return Common::RegistryReadValue(HKEY_LOCAL_MACHINE, kKeyPath.c_str(), kClientIdValue.c_str(), id, false)
                   .IsSuccess()
               ? Utf8(id)
               : std::string("<none>");
  };
  // Each half has at least 8 digits, and a 32-bit number has at most 10, so with the dot the
  // length lies between 17 and 21.
  auto wellFormed = [](const std::string& id) {
    const size_t dot = id.find('.');
    return id.size() >= 17 && id.size() <= 21 && dot >= 8 && id.size() - dot - 1 >= 8 &&
           id.find_first_not_of("0123456789.") == std::string::npos;
  };

  const std::string first = Home::Measurement::GetClientId(true);
  // With true the id is not stored, so a second call with nothing in the registry makes a new one.
  const std::string second = Home::Measurement::GetClientId(true);
  EXPECT_TRUE(wellFormed(first)) << first;
  EXPECT_NE(first, second);
  EXPECT_EQ(stored(), "<none>");

  const std::string kept = Home::Measurement::GetClientId(false);
  EXPECT_EQ(stored(), kept);
  // Once an id is stored, both forms return it; the flag matters only while there is none.
  EXPECT_EQ(Home::Measurement::GetClientId(true), kept);
  EXPECT_EQ(Home::Measurement::GetClientId(false), kept);

  // The random device yields the numbers 1 and 42 once after each reset.
  const std::string weak = files_.Write("random", OneAndFortyTwo());
  auto newId = [&weak](bool doNotStore) {
    // Setting the path again starts the file from its beginning, so each call draws 1 and 42 anew.
    Common::SetRandomDevicePathsForTest(nullptr, weak.c_str());
    return Home::Measurement::GetClientId(doNotStore);
  };
  // A number where a string belongs and an empty string are both treated as if no id were stored.
  for (const Common::RegistryVariable& missing :
       {Common::RegistryVariable(5u), Common::RegistryVariable(Common::String())}) {
    ASSERT_TRUE(Common::RegistryWriteValue(HKEY_LOCAL_MACHINE, kKeyPath.c_str(), kClientIdValue.c_str(), missing, false)
                    .IsSuccess());
    EXPECT_EQ(newId(true), "00000001.00000042") << "counts as missing";
    EXPECT_EQ(newId(false), "00000001.00000042");
    EXPECT_EQ(stored(), "00000001.00000042") << "replaced as a string";
  }
}

TEST_F(PostTest, AStoredClientIdBehindALockHeldPastTheWaitIsNotReplaced) {
  ASSERT_TRUE(Common::RegistryWriteValue(HKEY_LOCAL_MACHINE, kKeyPath.c_str(), kClientIdValue.c_str(),
                                         Common::RegistryVariable(Utf16("00000007.00000007")), false)
                  .IsSuccess());
  // Another handle holds the key file's lock until the read has given up
  // waiting, so the write that follows would find the file free.
  posix_dir folder(registry_.Path() + "/Library/Application Support/Korvane/Registry");
  std::unique_ptr<rio_file> holder(folder.OpenIO(Utf16("Analytics.config").c_str(), true));
  ASSERT_TRUE(holder);
  holder->LockExclusive(0, 1, false);
  ASSERT_TRUE(holder->GetError().IsSuccess());
  // Shortened from 10 seconds, since the test has to sit out the whole wait.
  Common::Registry::SetKeyFileLockWaitForTest(std::chrono::milliseconds(100));
  int ranOut = 0;
  Common::Registry::SetKeyFileStepHookForTest([&](Common::Registry::KeyFileStep step) {
    if (step != Common::Registry::KeyFileStep::kLockWaitRanOut) return;
    ++ranOut;
    // The lock is freed at the very moment the wait is given up. A write would now succeed, so an
    // unchanged value at the end means that none was attempted, not that it was blocked.
    holder.reset();
  });
  const std::string id = Home::Measurement::GetClientId(false);
  // The hook refers to local variables, so it has to be removed before they go out of scope.
  Common::Registry::SetKeyFileStepHookForTest({});
  Common::Registry::SetKeyFileLockWaitForTest(std::chrono::seconds(10));
  EXPECT_EQ(ranOut, 1);
  // The caller still gets an id, made for this call and not stored.
  EXPECT_NE(id, "00000007.00000007") << "the stored id could not be read";
  Common::String stored;
  ASSERT_TRUE(Common::RegistryReadValue(HKEY_LOCAL_MACHINE, kKeyPath.c_str(), kClientIdValue.c_str(), stored, false)
                  .IsSuccess());
  EXPECT_EQ(Utf8(stored), "00000007.00000007");
}

TEST(ErrorStackBuilderTest, WrapsTheReasonWithTheFirstTextThatIsSet) {
  const Common::Error reason(COMMON_LINE_TAG("Test"), 0x2050003, "No more data");
  struct Case {
    const char* text;
    const char* builderText;
    const char* expected;
  };
  // The error's own text wins, then the builder's, then that of the reason, so the outer error has
  // a text whenever the reason has one.
  for (const Case& c : {Case{"own", "builder", "own"}, Case{"", "builder", "builder"}, Case{"", "", "No more data"}}) {
    const Home::ErrorStackBuilder builder{0x2050002, Utf16(c.builderText)};
    const Common::Error error = builder.MakeError(COMMON_LINE_TAG("Test"), reason, Utf16(c.text));
    EXPECT_EQ(error.GetCode(), 0x2050002u);
    EXPECT_EQ(Text(error), c.expected);
    // Comparing the data pointers shows that the reason is attached as the same error, not rebuilt
    // from its code and text.
    EXPECT_EQ(error.GetReason().GetData(), reason.GetData());
  }
  // With code 0 the builder adds no layer and returns the reason itself.
  const Home::ErrorStackBuilder zero{0, {}};
  EXPECT_EQ(zero.MakeError(COMMON_LINE_TAG("Test"), reason, {}).GetData(), reason.GetData());
  EXPECT_TRUE(zero.MakeError(COMMON_LINE_TAG("Test"), Common::Success, {}).IsSuccess());
  const Home::ErrorStackBuilder builder{0x2050001, {}};
  // A success is not wrapped even when the builder has a code, so callers can pass a result
  // through without checking it first.
  EXPECT_TRUE(builder.MakeError(COMMON_LINE_TAG("Test"), Common::Success, {}).IsSuccess());
}

TEST(JoinPostFieldsTest, PairsInOrderNothingEscaped) {
  // The space in "a b" stays as it is, so values have to be escaped before they are joined. An
  // empty value keeps its key and equals sign, and no separator follows the last pair.
  EXPECT_EQ(Home::Analytics::RequestBaseImpl::JoinPostFields({}), "");
  EXPECT_EQ(Home::Analytics::RequestBaseImpl::JoinPostFields({{"t", "event"}, {"el", "a b"}, {"x", ""}}),
            "t=event&el=a b&x=");
}

}  // namespace
