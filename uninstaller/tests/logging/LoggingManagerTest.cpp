#include "logging/LoggingManager.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/CountingTracer.h"
#include "logging/PanicLogicStub.h"
#include "support/ChildProcess.h"
#include "support/FreshProcess.h"
#include "support/LogTo.h"
#include "support/OtherUser.h"
#include "support/TemporaryFolder.h"

namespace Logging {
namespace {

using UninstallerTest::LogTo;
std::string Narrow(const std::basic_string<unsigned short>& text) { return std::string(text.begin(), text.end()); }

// A custom channel's record around tracer, with an optional prefix.
CustomConfig Custom(CountingTracer& tracer, const char* prefix = "") {
  CustomConfig config;
  config.TracerIf = &tracer.table;
  config.level = DEBUG_TRACE;
  config.flags = 0;
  config.msgprefix = prefix;
  return config;
}

std::vector<std::string> Texts(CountingTracer& tracer) {
  std::vector<std::string> texts;
  for (const TracedEvent& event : tracer.Events()) texts.push_back(Narrow(event.text));
  return texts;
}

// A manager with custom channels one to four, each with its own tracer, and
// "logging-trace" feeding trace.
class DeliveryTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* names[] = {"one", "two", "three", "four"};
    for (int i = 0; i < 4; ++i) ASSERT_EQ(manager.TuneChannel(names[i], Custom(tracers[i])), 0u);
    ASSERT_EQ(manager.TuneChannel(LOGGING_TRACE_CHANNEL, Custom(trace)), 0u);
  }
  size_t Count(int i) { return tracers[i].Events().size(); }
  bool Traced(const std::string& text) {
    for (const std::string& line : Texts(trace)) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  CountingTracer tracers[4];
  CountingTracer trace;
  CountingTracer shared;
  LoggingManager manager;
};

TEST_F(DeliveryTest, RedirectSkipsOwnOutputAndLinks) {
  ASSERT_EQ(manager.RedirectChannel("one", "two"), 0u);
  ASSERT_EQ(manager.LinkChannel("three", "one"), 0u);  // one also feeds three
  ASSERT_EQ(manager.LinkChannel("four", "two"), 0u);   // two also feeds four
  LogTo(manager, "one", INFORMATION, "event %d", 1);
  EXPECT_EQ(Count(0), 0u);
  EXPECT_EQ(Count(1), 1u);
  EXPECT_EQ(Count(2), 0u);
  EXPECT_EQ(Count(3), 1u);
  EXPECT_EQ(manager.GetRedirect("one"), "two");
  // The discard identifier removes the redirection.
  EXPECT_EQ(manager.RedirectChannel("one", kDiscardChannel), 0u);
  EXPECT_EQ(manager.GetRedirect("one"), "");
  EXPECT_TRUE(Traced("RedirectChannel: Remove redirection of channel one"));
}

TEST_F(DeliveryTest, LoopsAreRefusedAndRemoved) {
  ASSERT_EQ(manager.LinkChannel("two", "one"), 0u);
  EXPECT_EQ(manager.LinkChannel("one", "two"), LOGGING_RC_ENDLESS_LOOP);
  EXPECT_TRUE(manager.GetLinks("two").empty());
  EXPECT_TRUE(Traced("LinkChannel: invalid link one->two"));
  EXPECT_EQ(manager.RedirectChannel("two", "one"), LOGGING_RC_ENDLESS_LOOP);
  EXPECT_EQ(manager.GetRedirect("two"), "");
  EXPECT_TRUE(Traced("RedirectChannel: invalid redirection two->one"));

  // A diamond counts as a loop too: its last link is refused.
  ASSERT_EQ(manager.LinkChannel("four", "two"), 0u);
  ASSERT_EQ(manager.LinkChannel("four", "three"), 0u);
  EXPECT_EQ(manager.LinkChannel("three", "one"), LOGGING_RC_ENDLESS_LOOP);
  EXPECT_EQ(manager.GetLinks("one"), std::vector<std::string>{"two"});
}

TEST_F(DeliveryTest, EachChannelAtMostOncePerEvent) {
  ASSERT_EQ(manager.LinkChannel("two", "one"), 0u);
  ASSERT_EQ(manager.LinkChannel("three", "two"), 0u);
  ASSERT_EQ(manager.LinkChannel("four", "three"), 0u);
  // A pattern naming one and two delivers to two both directly and through
  // the link of one: once.
  LogTo(manager, "re:one|two|three", INFORMATION, "x");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Count(i), 1u) << i;
  uint64_t usage = 0;
  ASSERT_TRUE(manager.GetUsageCount("four", usage));
  EXPECT_EQ(usage, 1u);
}

// Longer than the few names a delivery keeps in place: a chain of links
// from c00 to c19, reached both by a pattern and along the chain.
TEST_F(DeliveryTest, AnEventThatReachesManyChannelsReachesEachOnce) {
  constexpr int kChannels = 20;
  CountingTracer chain[kChannels];
  char name[8], previous[8];
  for (int i = 0; i < kChannels; ++i) {
    snprintf(name, sizeof name, "c%02d", i);
    ASSERT_EQ(manager.TuneChannel(name, Custom(chain[i])), 0u);
    if (i > 0) ASSERT_EQ(manager.LinkChannel(name, previous), 0u) << name;
    memcpy(previous, name, sizeof name);
  }
  LogTo(manager, "re:c[0-9]+", INFORMATION, "x");
  LogTo(manager, "c00", INFORMATION, "y");
  for (int i = 0; i < kChannels; ++i) {
    EXPECT_EQ(Texts(chain[i]), (std::vector<std::string>{"x", "y"})) << i;
  }
  manager.RemoveAllChannels();
}

TEST_F(DeliveryTest, PatternDeliversInNameOrder) {
  ASSERT_EQ(manager.TuneChannel("b1", Custom(shared, "b1:")), 0u);
  ASSERT_EQ(manager.TuneChannel("a1", Custom(shared, "a1:")), 0u);
  ASSERT_EQ(manager.TuneChannel("c2", Custom(shared, "c2:")), 0u);
  LogTo(manager, "re:[abc]1", INFORMATION, "hello");
  EXPECT_EQ(Texts(shared), (std::vector<std::string>{"a1:hello", "b1:hello"}));

  // An unclosed bracket: traced, delivered nowhere.
  LogTo(manager, "re:[ab", INFORMATION, "lost");
  EXPECT_EQ(Texts(shared).size(), 2u);
  EXPECT_TRUE(Traced("regex_error caught: "));
  // An overlong expression is refused the same way.
  std::string longPattern = "re:" + std::string(1100, 'a');
  LogTo(manager, longPattern.c_str(), INFORMATION, "lost");
  EXPECT_EQ(Texts(shared).size(), 2u);
}

TEST_F(DeliveryTest, PropertiesOnPatternStopAtFirstFailure) {
  ASSERT_EQ(manager.SetProperty("re:one|two", "custom", "12"), 0u);
  std::string value;
  EXPECT_EQ(manager.GetProperty("two", "custom", value), 0u);
  EXPECT_EQ(value, "12");
  EXPECT_EQ(manager.SetProperty("re:.*", "custom", "bad"), LOGGING_RC_PROPERTY_TYPE_MISMATCH);
  EXPECT_TRUE(Traced("SetProp: channel=four custom=bad. Failed rc=9"));
  EXPECT_FALSE(Traced("SetProp: channel=one custom=bad"));
  EXPECT_EQ(manager.SetProperty(kDiscardChannel, "x", "1"), LOGGING_RC_INVALID_PARAM);
  EXPECT_EQ(manager.SetProperty("none", "x", "1"), LOGGING_RC_CHANNEL_DOES_NOT_EXIST);
}

TEST_F(DeliveryTest, LevelsAndRefusedNames) {
  ASSERT_EQ(manager.SetLevel("one", WARNING), 0u);
  LogTo(manager, "one", INFORMATION, "skipped");
  LogTo(manager, "one", WARNING, "kept");
  EXPECT_EQ(Texts(tracers[0]), std::vector<std::string>{"kept"});
  EXPECT_EQ(manager.SetLevel("none", 2), LOGGING_RC_CHANNEL_DOES_NOT_EXIST);

  struct Case {
    const char* name;
    uint32_t code;
  } cases[] = {
      {"re:one", LOGGING_RC_INVALID_PARAM},   {kDiscardChannel, LOGGING_RC_INVALID_PARAM},
      {"bad name", LOGGING_RC_INVALID_PARAM}, {"bad#hive", LOGGING_RC_INVALID_PARAM},
      {"bad\ttab", LOGGING_RC_INVALID_PARAM},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manager.TuneChannel(c.name, ConsoleConfig()), c.code) << c.name;
  }
  EXPECT_EQ(manager.TuneChannel("one", Custom(tracers[0])), 0u);  // same type: reconfigured
  EXPECT_EQ(manager.TuneChannel("one", NullConfig()), 0u);        // another type: replaced
  ChannelConfig* copy = nullptr;
  ASSERT_EQ(manager.GetChannel("one", &copy), 0u);
  EXPECT_EQ(copy->GetType(), NullChannelType);
  delete copy;
}

TEST_F(DeliveryTest, DefaultChannel) {
  EXPECT_EQ(manager.GetDefaultChannel(), "debugger");
  // The first event of the null channel creates "debugger".
  EXPECT_FALSE(manager.ChannelExists("debugger", true));
  LogTo(manager, nullptr, INFORMATION, "to the default");
  EXPECT_TRUE(manager.ChannelExists("debugger", true));

  ASSERT_EQ(manager.SetDefaultChannel("one"), 0u);
  LogTo(manager, nullptr, INFORMATION, "to one");
  EXPECT_EQ(Texts(tracers[0]), std::vector<std::string>{"to one"});
  EXPECT_EQ(manager.SetDefaultChannel("none"), LOGGING_RC_CHANNEL_DOES_NOT_EXIST);
  EXPECT_EQ(manager.SetDefaultChannel(""), LOGGING_RC_INVALID_PARAM);
  ASSERT_EQ(manager.RemoveChannel("one"), 0u);
  EXPECT_EQ(manager.GetDefaultChannel(), "debugger");
  EXPECT_EQ(manager.RemoveChannel("one"), LOGGING_RC_CHANNEL_DOES_NOT_EXIST);
}

TEST_F(DeliveryTest, RemovalDropsLinksAndRedirections) {
  ASSERT_EQ(manager.LinkChannel("two", "one"), 0u);
  ASSERT_EQ(manager.RedirectChannel("three", "two"), 0u);
  ASSERT_EQ(manager.RemoveChannel("two"), 0u);
  EXPECT_TRUE(manager.GetLinks("one").empty());
  EXPECT_EQ(manager.GetRedirect("three"), "");
  LogTo(manager, "three", INFORMATION, "own output again");
  EXPECT_EQ(Count(2), 1u);
}

// Tuning a channel with another type replaces its backend: its own links
// and redirection go, while the links and redirections of other channels to
// it and its place as default stay. A new backend that cannot start removes
// the name as RemoveChannel does.
TEST_F(DeliveryTest, RetypeKeepsWhatOthersHold) {
  NullConfig null;
  LogScopeConfig unusable;
  unusable.maxFiles = 0;  // refused by the log-scope backend
  const struct {
    const char* name;
    const ChannelConfig& config;
    uint32_t code;
  } cases[] = {
      {"another type", null, 0u},
      {"a backend that cannot start", unusable, LOGGING_RC_INVALID_PARAM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(manager.TuneChannel("two", Custom(tracers[1])), 0u);
    ASSERT_EQ(manager.LinkChannel("two", "one"), 0u);        // one feeds two
    ASSERT_EQ(manager.RedirectChannel("three", "two"), 0u);  // three goes to two
    ASSERT_EQ(manager.LinkChannel("four", "two"), 0u);       // two's own link
    ASSERT_EQ(manager.SetDefaultChannel("two"), 0u);

    EXPECT_EQ(manager.TuneChannel("two", c.config), c.code);
    const bool kept = c.code == 0;
    EXPECT_EQ(manager.ChannelExists("two", true), kept);
    EXPECT_EQ(manager.GetLinks("one"), kept ? std::vector<std::string>{"two"} : std::vector<std::string>{});
    EXPECT_EQ(manager.GetRedirect("three"), kept ? "two" : "");
    EXPECT_EQ(manager.GetDefaultChannel(), kept ? "two" : "debugger");
    EXPECT_TRUE(manager.GetLinks("two").empty());
    // Nothing of two's old link to four is left.
    const size_t four = Count(3);
    LogTo(manager, "one", INFORMATION, "after");
    EXPECT_EQ(Count(3), four);

    manager.UnlinkChannel("two", "one");
    manager.RedirectChannel("three", kDiscardChannel);
    manager.RemoveChannel("two");
  }
}

TEST_F(DeliveryTest, AccessStatistics) {
  LogTo(manager, "one", INFORMATION, "a");
  LogTo(manager, "one", INFORMATION, "b");
  LogTo(manager, "missing", INFORMATION, "c");
  std::map<std::string, uint32_t> map = manager.CopyAccessMap();
  EXPECT_EQ(map["one"], 2u);
  EXPECT_EQ(map["missing"], 1u);
}

TEST(PanicTest, ConsolePanicChannelWritesWithoutLevelTest) {
  LoggingManager manager;
  EXPECT_EQ(manager.TuneChannel("panic", LogScopeConfig()), LOGGING_RC_INVALID_PARAM);
  ConsoleConfig console;
  console.level = BLOCKED;
  console.flags = 0;
  ASSERT_EQ(manager.TuneChannel("panic", console), 0u);
  testing::internal::CaptureStderr();
  manager.PanicMessage("disk %s", "full");
  std::string err = testing::internal::GetCapturedStderr();
  // The panic text carries its own end of line; the console adds one.
  EXPECT_EQ(err, "disk full\n\n");
}

TEST(PanicTest, CallerTracerGetsPanicAndIsReleasedOnce) {
  LoggingManager manager;
  CountingTracer tracer;
  tracer.references = 1;  // the reference handed to the manager
  _log_init_config_t config{};
  uint32_t cookie = manager.InitializeEx(&config, &tracer.table);
  ASSERT_NE(cookie, 0u);
  manager.PanicMessage("code %d", 7);
  std::vector<TracedEvent> events = tracer.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Narrow(events[0].text), "code 7\n");
  EXPECT_EQ(events[0].level, ERROR_TRACE);
  EXPECT_EQ(tracer.references.load(), 1);
  EXPECT_EQ(manager.Deinitialize(cookie + 1), 0u);
  EXPECT_EQ(tracer.references.load(), 1);
  EXPECT_EQ(manager.Deinitialize(cookie), 1u);
  EXPECT_EQ(tracer.references.load(), 0);
}

TEST(PanicTest, DamagedSignatureIsReported) {
  std::shared_ptr<Backend> backend = std::make_shared<NullBackend>();
  auto* stub = new PanicLogicStub(backend);
  stub->Signature = 0x12345678;
  testing::internal::CaptureStderr();
  stub->table.AddRef(&stub->table);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Assertion failed: me && me->Signature == PANIC_LOGIC_STUB_SIGN"), std::string::npos) << err;
  stub->Signature = PANIC_LOGIC_STUB_SIGN;
  EXPECT_EQ(stub->table.Release(&stub->table), 1);  // freed
}

// ---- A panic output that fails

// Mounts a tmpfs of 8 KiB at folder in a mount namespace of this process's
// own and fills it; false (with why) where that is not permitted.
bool MountFullTmpfs(const std::string& folder, std::string& why) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = std::string("mount namespace: ") + strerror(errno);
    return false;
  }
  if (mkdir(folder.c_str(), 0700) != 0 || mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=8k,mode=0700") != 0) {
    why = std::string("tmpfs: ") + strerror(errno);
    return false;
  }
  int fd = open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const std::string block(4096, 'f');
  for (int i = 0; fd != -1 && i < 64; ++i) {
    if (write(fd, block.data(), block.size()) <= 0) break;
  }
  if (fd != -1) close(fd);
  return true;
}

bool CanMountTmpfs() {
  if (geteuid() != 0) return false;
  UninstallerTest::TemporaryFolder folder;
  const std::string where = folder.File("probe");
  UninstallerTest::ChildResult probe = UninstallerTest::RunInChild([&] {
    std::string why;
    return MountFullTmpfs(where, why) ? 0 : 1;
  });
  return probe.exitCode == 0;
}

// Runs set-up in a process of its own whose stderr goes to a file; set-up
// makes a panic channel of type file at panicPath fail and answers how many
// deliveries to it failed (-1: the set-up itself failed). Expects one line
// naming the panic file on stderr for each, and a normal end. The new
// process runs the test again up to here, with a folder of its own (dir
// there), which it removes.
void ExpectOneStderrLinePerFailure(const std::string& dir, const std::string& panicPath,
                                   const std::function<int()>& setUp) {
  const std::string errors = dir + "/stderr";
  EXPECT_IN_FRESH_PROCESS([&] {
    const int saved = dup(STDERR_FILENO);
    const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(err, STDERR_FILENO);
    const int deliveries = setUp();
    dup2(saved, STDERR_FILENO);
    const std::string shown = UninstallerTest::ReadFile(errors);
    Logger.RemoveAllChannels();
    umount2((dir + "/full").c_str(), MNT_DETACH);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    if (deliveries < 0) return dprintf(saved, "set-up failed: %s\n", shown.c_str()), 1;
    int lines = 0;
    size_t start = 0;
    for (size_t end; (end = shown.find('\n', start)) != std::string::npos; start = end + 1) {
      if (shown.substr(start, end - start).find(panicPath) != std::string::npos) ++lines;
    }
    if (start != shown.size() || lines != deliveries) {
      return dprintf(saved, "%d deliveries, stderr:\n%s\n", deliveries, shown.c_str()), 2;
    }
    return 0;
  });
}

int TunePanicFile(const std::string& path) {
  FileConfig file;
  file.file = path;
  return Logger.TuneChannel(STDPANIC_CHANNEL, file) == 0 ? 0 : -1;
}

int PanicMessages(int count) {
  for (int i = 0; i < count; ++i) Logger.PanicMessage("message %d", i);
  return count;
}

// A panic channel of type file that cannot write hands the report of its
// own failure to stderr, not back to itself, and the process goes on. A
// root process refuses a missing log folder before anything is delivered,
// so as root the channel is set up and used with another user's effective
// id, whose opens fail.
TEST(PanicTest, PanicFileInMissingFolder) {
  UninstallerTest::TemporaryFolder folder;
  const std::string path = folder.File("missing/panic.log");
  ExpectOneStderrLinePerFailure(folder.Path(), path, [&] {
    const bool root = geteuid() == 0;
    if (root && seteuid(UninstallerTest::kOtherUid) != 0) return -1;
    const int deliveries = TunePanicFile(path) != 0 ? -1 : PanicMessages(3);
    if (root && seteuid(0) != 0) return -1;
    return deliveries;
  });
}

// The same set up by a configuration file alone: its second channel fails to
// open as well and reports that to the panic output.
TEST(PanicTest, PanicFileInMissingFolderFromConfigurationFile) {
  UninstallerTest::TemporaryFolder folder;
  const std::string home = folder.Path();
  const std::string path = folder.File("missing/panic.log");
  ExpectOneStderrLinePerFailure(home, path, [&] {
    folder.Write("panic.config",
                 "<config><logging>\n"
                 "<channel id=\"panic\" type=\"file\" file=\"" +
                     path +
                     "\"/>\n"
                     "<channel id=\"second\" type=\"file\" file=\"" +
                     home +
                     "/missing/second.log\"/>\n"
                     "</logging></config>\n");
    chmod(folder.File("panic.config").c_str(), 0600);
    _log_init_config_t init{};
    init.configDir = home.c_str();
    init.configFile = "panic.config";
    init.XmlConfigType = 3;
    const uint32_t cookie = Logging_InitializeEx(&init, nullptr);
    if (cookie == 0) return -1;
    Logging_ReadConfiguration();
    const bool read = Logger.ChannelExists("second", true);
    Logging_Deinitialize(cookie);
    return read ? 1 : -1;
  });
}

// And on a full file system: every write of the panic output fails.
TEST(PanicTest, PanicFileOnFullFileSystem) {
  if (!CanMountTmpfs()) GTEST_SKIP() << "needs root and a mount namespace for a small tmpfs";
  UninstallerTest::TemporaryFolder folder;
  const std::string path = folder.File("full/panic.log");
  ExpectOneStderrLinePerFailure(folder.Path(), path, [&] {
    std::string why;
    if (!MountFullTmpfs(folder.File("full"), why)) return fprintf(stderr, "%s\n", why.c_str()), -1;
    if (TunePanicFile(path) != 0) return -1;
    return PanicMessages(3);
  });
}

// Trace events enter the process's manager through its tracer table; level
// 5 events use the static slots.
TEST(TracerTableTest, TraceReachesTheChannel) {
  CountingTracer tracer;
  tracer.references = 1;  // released by the record Custom makes
  ASSERT_EQ(Logger.TuneChannel("tracer-table", Custom(tracer)), 0u);
  _log_tracer_t* table = Logging_GetTracer();
  table->AddRef(table);
  EXPECT_EQ(table->Release(table), 1);
  const unsigned short text[] = {'h', 'i', 0};
  _log_event_field field{"n", {}};
  table->Trace(table, "tracer-table", CRITICAL_ERROR, 3, 4, text);
  table->TraceWithFields(table, "tracer-table", INFORMATION, 5, 6, text, &field, 1);
  std::vector<TracedEvent> events = tracer.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "trace");
  EXPECT_EQ(events[0].channel, "tracer-table");
  EXPECT_EQ(events[0].level, CRITICAL_ERROR);
  EXPECT_EQ(events[0].module, 3);
  EXPECT_EQ(events[0].code, 4);
  EXPECT_EQ(Narrow(events[0].text), "hi");
  EXPECT_EQ(events[1].kind, "fields");
  EXPECT_EQ(events[1].fieldCount, 1);
  EXPECT_EQ(Logger.RemoveChannel("tracer-table"), 0u);
  EXPECT_EQ(tracer.references.load(), 0);
}

// The flat functions work on the process's manager: each case runs in a
// child so the parent's manager stays untouched.
TEST(FlatFunctionsTest, StartAndEnd) {
  UninstallerTest::ChildResult result = UninstallerTest::RunInChild([] {
    if (Logging_InitializeEx(nullptr, nullptr) != 0) return 1;
    _log_init_config_t config{};
    uint32_t cookie = Logging_InitializeEx(&config, nullptr);
    if (cookie == 0) return 2;
    if (Logging_InitializeEx(&config, nullptr) != 0) return 3;
    if (Logging_Deinitialize(0) != 0) return 4;
    if (Logging_Deinitialize(cookie ^ 1) != 0) return 5;
    if (Logging_Deinitialize(cookie) != 1) return 6;
    if (Logging_Deinitialize(cookie) != 0) return 7;
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0) << result.output;
}

TEST(FlatFunctionsTest, TuneChannelChecksTheFlatSize) {
  UninstallerTest::ChildResult result = UninstallerTest::RunInChild([] {
    _log_console_channel_config console{};
    console.size = 40;
    console.type = ConsoleChannelType;
    console.enabled = 1;
    if (Logging_TuneChannel("c", &console) != LOGGING_RC_UNNAMED_12) return 1;
    console.size = sizeof console;
    console.level = WARNING;
    console.flags = 0;
    if (Logging_TuneChannel("c", &console) != 0) return 2;
    if (Logging_SetDefaultChannel("c") != 0) return 3;
    if (Logging_LinkChannel("null", "c") != 0) return 4;
    _log_line_tag tag;
    Logging_BuildLineTag(&tag, "file.cpp", "void f()", 3);
    auto log = [&](int level, const char* format, ...) {
      va_list args;
      va_start(args, format);
      Logging_LogWithTag(nullptr, level, format, args, tag);
      va_end(args);
    };
    log(INFORMATION, "below %d", 1);
    log(WARNING, "flat %d", 2);
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, "flat 2\n");
}

// Eight threads log into custom channels at once, half at level 5 (the
// static slot or the stack): every event arrives and the count is exact.
TEST(ConcurrencyTest, CriticalEventsFromManyThreads) {
  LoggingManager manager;
  CountingTracer tracer;
  ASSERT_EQ(manager.TuneChannel("c", Custom(tracer)), 0u);
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        LogTo(manager, "c", t % 2 ? CRITICAL_ERROR : INFORMATION, "%d-%d", t, i);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::string> texts = Texts(tracer);
  EXPECT_EQ(texts.size(), static_cast<size_t>(kThreads * kEach));
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end());
  uint64_t usage = 0;
  ASSERT_TRUE(manager.GetUsageCount("c", usage));
  EXPECT_EQ(usage, static_cast<uint64_t>(kThreads * kEach));
}

}  // namespace
}  // namespace Logging
