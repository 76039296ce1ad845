/*
 * Drives the logging backends directly, with no manager in between, and checks return codes,
 * configuration and event delivery. A local table backend lets set and get run through stored
 * fields, an accessor, a constant and an unknown property kind. The custom backend tests build a
 * flat structure, turn it into a record, hand that to SetConfig and then send events, while a
 * counting tracer records what arrives and how many references are held. Backend and record must
 * both be gone before that count can return to zero.
 */
#include <unistd.h>

#include <cstdarg>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/Backend.h"
#include "logging/CountingTracer.h"

namespace Logging {
namespace {

// A backend with one property of every kind.
class TableBackend : public BaseBackend<FileConfig, OWN_LOCKED_DELIVERY> {
 public:
  void HandleEvent(LogEvent&) override {}
  // The second column set to 1 refuses writes. "readonly" shares storage with "number", so a write
  // to one shows in the other. A row with neither pointer nor accessor reads as its last column,
  // here 9, and kind 7 is one the backend does not know.
  void BuildPropertyArray() override {
    properties_ = {
        {"number", 0, PropertyNumber, &number, nullptr, 0},
        {"flag", 0, PropertyBoolean, &flag, nullptr, 0},
        {"text", 0, PropertyText, &text, nullptr, 0},
        {"readonly", 1, PropertyNumber, &number, nullptr, 0},
        {"constant", 0, PropertyNumber, nullptr, nullptr, 9},
        {"accessed", 0, PropertyNumber, nullptr, Access, 0},
        {"broken", 0, 7, nullptr, nullptr, 0},
    };
  }

  uint32_t number = 3;
  uint8_t flag = 0;
  std::string text = "t";
  uint32_t accessed = 5;

 private:
  // Serves both directions through one buffer: a get fills value, a set reads it. A refused set
  // returns before the store, so after 42 is accepted and 420 refused the property still reads 42.
  static uint32_t Access(Backend* backend, const char*, void* value, bool get) {
    auto* self = static_cast<TableBackend*>(backend);
    if (get) {
      *static_cast<uint32_t*>(value) = self->accessed;
      return 0;
    }
    uint32_t wanted = *static_cast<uint32_t*>(value);
    if (wanted > 100) return LOGGING_RC_INVALID_PARAM;
    self->accessed = wanted;
    return 0;
  }
};

TEST(BackendTest, Links) {
  NullBackend backend;
  EXPECT_EQ(backend.AddLink("two"), 0u);
  EXPECT_EQ(backend.AddLink("three"), 0u);
  // A duplicate link and the removal of an absent one give the same code, 6. The remaining links
  // keep the order in which they were added.
  EXPECT_EQ(backend.AddLink("two"), 6u);
  EXPECT_EQ(backend.AddLink("four"), 0u);
  EXPECT_EQ(backend.RemoveLink("three"), 0u);
  EXPECT_EQ(backend.RemoveLink("three"), 6u);
  EXPECT_EQ(backend.GetLinks(), (std::vector<std::string>{"two", "four"}));
  backend.SetRedirection("other");
  EXPECT_EQ(backend.GetRedirection(), "other");
  backend.SetRedirection("");
  EXPECT_EQ(backend.GetRedirection(), "");
  std::string result;
  EXPECT_EQ(backend.CreateSubchannel("a", "b", result), 7u);
  EXPECT_EQ(backend.ReadLog(0, result, 0), 12u);
  EXPECT_EQ(backend.ReportEvent(0, nullptr, 0), 0u);
}

TEST(BackendTest, TablePropertyCodes) {
  TableBackend backend;
  ASSERT_EQ(backend.SetConfig("t", FileConfig()), 0u);
  // The rows run in order on one backend and their effects add up. Hex may be marked by 0x or by a
  // trailing h, so 0x1F and 1Fh both store 1*16+15 = 31, but using both marks at once is refused
  // with 9. The refused writes must leave 31 in place for the get table below.
  struct Set {
    const char* name;
    const char* value;
    uint32_t rc;
  } sets[] = {
      {nullptr, "1", 2},     {"", "1", 2},           {"readonly", "1", 11}, {"number", "0x1F", 0},
      {"number", "1Fh", 0},  {"number", "0x1Fh", 9}, {"number", "abc", 9},  {"number", nullptr, 9},
      {"flag", "0x10", 0},   {"text", "words", 0},   {"accessed", "42", 0}, {"accessed", "420", 2},
      {"constant", "1", 11}, {"broken", "1", 1},
  };
  // The capture spans both loops because the row with the unknown kind is touched by a set and by
  // a get, and its report goes to stderr.
  testing::internal::CaptureStderr();
  for (const Set& s : sets) {
    EXPECT_EQ(backend.SetProperty(s.name, s.value), s.rc) << (s.name ? s.name : "null");
  }
  struct Get {
    const char* name;
    uint32_t rc;
    const char* value;
  } gets[] = {
      {"number", 0, "31"},  {"flag", 0, "1"},      {"text", 0, "words"}, {"readonly", 0, "31"},
      {"constant", 0, "9"}, {"accessed", 0, "42"}, {"missing", 8, ""},   {"broken", 1, ""},
  };
  for (const Get& g : gets) {
    std::string value;
    EXPECT_EQ(backend.GetProperty(g.name, value), g.rc) << g.name;
    // The value is compared only on success; the empty strings in the failing rows are not
    // checked.
    if (g.rc == 0) {
      EXPECT_EQ(value, g.value) << g.name;
    }
  }
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("!\"invalid property type\""), std::string::npos) << report;
  std::string value;
  EXPECT_EQ(backend.GetProperty(nullptr, value), 2u);
  EXPECT_EQ(backend.flag, 1) << "a boolean stores (number != 0)";

  uint32_t dword = 0;
  EXPECT_EQ(backend.GetDWordProperty("number", dword), 0u);
  EXPECT_EQ(dword, 31u);
  // An existing property of the wrong kind gives 9, which keeps it distinct from a missing one,
  // which gives 8.
  EXPECT_EQ(backend.GetDWordProperty("text", dword), 9u);
  EXPECT_EQ(backend.GetDWordProperty("missing", dword), 8u);
  EXPECT_EQ(backend.GetPropertyName(false),
            (std::vector<std::string>{"number", "flag", "text", "readonly", "constant", "accessed", "broken"}));
}

TEST(BackendTest, CustomProperties) {
  NullBackend backend;
  ASSERT_EQ(backend.SetConfig("n", NullConfig()), 0u);
  // On a backend without a table, setting an unknown name creates the property, and an empty or
  // null value deletes it. So "alpha" is created, deleted by "", and the second deletion finds
  // nothing and gives 8. The two malformed numbers for "zeta" must not disturb its 12.
  struct Step {
    const char* name;
    const char* value;
    uint32_t rc;
  } steps[] = {
      {"zeta", "12", 0}, {"alpha", "0x10", 0}, {"zeta", "0x1Fh", 9},  {"zeta", "word", 9},
      {"beta", "", 8},   {"alpha", "", 0},     {"alpha", nullptr, 8},
  };
  for (const Step& s : steps) EXPECT_EQ(backend.SetProperty(s.name, s.value), s.rc) << s.name;
  std::string value;
  EXPECT_EQ(backend.GetProperty("zeta", value), 0u);
  EXPECT_EQ(value, "12");
  EXPECT_EQ(backend.GetProperty("alpha", value), 8u);
  EXPECT_EQ(backend.SetProperty("mid", "1"), 0u);
  // Passing true lists the custom properties sorted by name: "mid" was added after "zeta" but
  // comes first. Passing false lists the table, which is empty here.
  EXPECT_EQ(backend.GetPropertyName(true), (std::vector<std::string>{"mid", "zeta"}));
  EXPECT_TRUE(backend.GetPropertyName(false).empty());
  uint32_t dword = 0;
  EXPECT_EQ(backend.GetDWordProperty("zeta", dword), 0u);
  EXPECT_EQ(dword, 12u);
}

TEST(BackendTest, SetConfigExpandsThePrefixAndMergesFlags) {
  TableBackend backend;
  EXPECT_EQ(backend.GetOwnFlags(), OWN_LOCKED_DELIVERY);
  FileConfig config;
  // The process id is the same for every event, so {pid} can be replaced once in SetConfig. With
  // nothing left to expand, the prefix is marked final.
  config.msgprefix = "[{pid}] ";
  config.flags = 0xFFFFFFFF;
  config.level = 3;
  ASSERT_EQ(backend.SetConfig("t", config), 0u);
  EXPECT_EQ(backend.GetConfig().msgprefix, "[" + std::to_string(getpid()) + "] ");
  EXPECT_EQ(backend.GetOwnFlags(), OWN_LOCKED_DELIVERY | OWN_PREFIX_FINAL);
  // Of the 32 bits requested, the configuration keeps those in 0x303FFC; the backend's own flags
  // are added on top.
  EXPECT_EQ(backend.GetFlags(), 0x303FFCu | OWN_LOCKED_DELIVERY | OWN_PREFIX_FINAL);
  EXPECT_EQ(backend.GetConfig().level, 3u);

  config.msgprefix = "{date} {pid}";
  ASSERT_EQ(backend.SetConfig("t", config), 0u);
  EXPECT_EQ(backend.GetConfig().msgprefix, "{date} " + std::to_string(getpid()));
  EXPECT_EQ(backend.GetOwnFlags() & OWN_PREFIX_FINAL, 0u) << "{date} is expanded per event";

  // The final mark was cleared by the {date} prefix above, so this also shows that SetConfig works
  // it out afresh on each call.
  config.msgprefix = "";
  ASSERT_EQ(backend.SetConfig("t", config), 0u);
  EXPECT_EQ(backend.GetOwnFlags() & OWN_PREFIX_FINAL, OWN_PREFIX_FINAL);

  // The threshold is inclusive: at level 5 an event of level 4 is skipped and one of level 5
  // passes.
  EXPECT_EQ(backend.SetLevel(5), 0u);
  LogEvent low(nullptr, 4, nullptr, "m", nullptr);
  LogEvent high(nullptr, 5, nullptr, "m", nullptr);
  EXPECT_TRUE(backend.SkipEvent(low));
  EXPECT_FALSE(backend.SkipEvent(high));
  config.enabled = false;
  // Level 1 would let the event through, so the skip can only come from the disabled state.
  config.level = 1;
  backend.SetConfig("t", config);
  EXPECT_TRUE(backend.SkipEvent(high)) << "a disabled channel skips everything";
}

TEST(BackendTest, NullBackendKeepsNoLineFlags) {
  NullBackend backend;
  for (uint32_t flags : {0x1000F4u, 0xFFFFFFFFu, 0u}) {
    NullConfig config;
    config.flags = flags;
    EXPECT_EQ(backend.SetConfig("null", config), 0u);
    EXPECT_EQ(backend.GetConfig().flags, 0u);
  }
  // The final-prefix mark is masked out because it describes the prefix and is not a configured
  // flag.
  EXPECT_EQ(backend.GetFlags() & ~OWN_PREFIX_FINAL, 0u);
  DebuggerBackend debugger;
  EXPECT_EQ(debugger.SetConfig("debugger", DebuggerConfig()), 0u);
  LogEvent event(nullptr, 2, nullptr, "m", nullptr);
  debugger.HandleEvent(event);
  backend.HandleEvent(event);
}

// A custom record holding the tracer, made the way the manager makes it.
std::unique_ptr<ChannelConfig> CustomRecord(CountingTracer* tracer, const char* prefix = nullptr) {
  _log_custom_channel_config flat{};
  // Create compares the size with the type and refuses a custom structure that does not claim 40
  // bytes.
  flat.size = 40;
  flat.type = CustomChannelType;
  flat.enabled = 1;
  flat.level = 2;
  flat.flags = 0x1000F4;
  flat.msgprefix = prefix;
  flat.TracerIf = tracer ? &tracer->table : nullptr;
  return std::unique_ptr<ChannelConfig>(ChannelConfig::Create(&flat));
}

// Calls HandleEvent straight away, so neither the level check nor usage counting takes place here.
// The event points at args, which is why it must be handled before va_end.
void LogPrintf(Backend& backend, const char* channel, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogEvent event(channel, 3, nullptr, format, &args);
  backend.HandleEvent(event);
  va_end(args);
}

TEST(CustomBackendTest, HandsEveryKindOfEventToTheTracer) {
  CountingTracer tracer;
  {
    auto record = CustomRecord(&tracer, "[{pid}] ");
    ASSERT_TRUE(record);
    CustomBackend backend;
    ASSERT_EQ(backend.SetConfig("custom", *record), 0u);
    // Dropping the record first proves that the backend works from its own copy with its own
    // tracer reference.
    record.reset();
    EXPECT_EQ(tracer.references.load(), 1) << "the backend's record holds one reference";

    LogPrintf(backend, "custom#hive", "h\xC3\xA9llo %d", 5);
    static const unsigned short text[] = {'t', 'x', 't', 0};
    LogEvent plain("custom", 0x7, 0x9, 2, text, nullptr, 0);
    backend.HandleEvent(plain);
    _log_event_field field{"f", {}};
    LogEvent fields("custom", 0x7, 0x9, 2, text, &field, 1);
    backend.HandleEvent(fields);
    // A stand-alone address is enough, since the test only compares the pointer that reaches the
    // tracer.
    const char errorValue[] = "e";
    auto error = reinterpret_cast<const _log_error_t*>(errorValue);
    LogEvent failure(nullptr, 4, error);
    backend.HandleEvent(failure);

    auto events = tracer.Events();
    ASSERT_EQ(events.size(), 4u);
    std::string expected = "W00000000: [" + std::to_string(getpid()) + "] h\xC3\xA9llo 5";
    std::basic_string<unsigned short> widened;
    // Going through unsigned char keeps 0xC3 as 0x00C3 instead of a sign-extended value. The two
    // UTF-8 bytes of the accented letter therefore count as two units.
    for (unsigned char byte : expected) widened += byte;
    EXPECT_EQ(events[0].kind, "trace");
    // The channel name is cut at the '#', and a null channel, as in the last event, arrives as an
    // empty name.
    EXPECT_EQ(events[0].channel, "custom");
    EXPECT_EQ(events[0].level, 3);
    EXPECT_EQ(events[0].text, widened) << "no end of line; one unit per byte";
    EXPECT_EQ(events[1].kind, "trace");
    EXPECT_EQ(events[1].module, 0x7);
    EXPECT_EQ(events[1].code, 0x9);
    // Events that already carry wide text get no prefix, although the record has one.
    EXPECT_EQ(events[1].text, std::basic_string<unsigned short>(text));
    EXPECT_EQ(events[2].kind, "fields");
    EXPECT_EQ(events[2].fieldCount, 1);
    EXPECT_EQ(events[3].kind, "error");
    EXPECT_EQ(events[3].error, error);
    EXPECT_EQ(events[3].channel, "");
  }
  EXPECT_EQ(tracer.references.load(), 0) << "references balance";
}

TEST(CustomBackendTest, WithoutTracer) {
  auto record = CustomRecord(nullptr);
  CustomBackend backend;
  EXPECT_EQ(backend.SetConfig("custom", *record), 2u);
  // Capturing starts after SetConfig has failed, so the report found below comes from handling the
  // event.
  testing::internal::CaptureStderr();
  LogPrintf(backend, "custom", "dropped");
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("Config.TracerIf"), std::string::npos) << report;
}

TEST(CustomBackendTest, ExactUsageCountWithEightThreadsDelivering) {
  CountingTracer tracer;
  auto record = CustomRecord(&tracer);
  auto backend = std::make_shared<CustomBackend>();
  ASSERT_EQ(backend->SetConfig("custom", *record), 0u);
  constexpr int kThreads = 8;
  constexpr int kEvents = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable moves on while the thread
    // runs. The other captures are references, kept alive by the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEvents; ++i) {
        // What the manager does for a backend without OWN_LOCKED_DELIVERY.
        backend->IncreaseUsageCount();
        LogPrintf(*backend, "custom", "thread %d event %d", t, i);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The total is 8 * 500 = 4000 exactly: a lost update would lower it, and a second count inside
  // HandleEvent would raise it.
  EXPECT_EQ(backend->GetUsageCount(), static_cast<uint64_t>(kThreads * kEvents));
  EXPECT_EQ(tracer.Events().size(), static_cast<size_t>(kThreads * kEvents));
  backend.reset();
  record.reset();
  EXPECT_EQ(tracer.references.load(), 0);
}

TEST(BackendTest, LockIsRecursive) {
  TableBackend backend;
  Mutex& lock = backend.GetLock();
  // The same thread locks twice, which a plain mutex would not grant, and each lock needs its own
  // unlock.
  EXPECT_EQ(lock.Lock(), 0);
  EXPECT_EQ(lock.Lock(), 0);
  EXPECT_EQ(lock.Unlock(), 0);
  EXPECT_EQ(lock.Unlock(), 0);
}

}  // namespace
}  // namespace Logging
