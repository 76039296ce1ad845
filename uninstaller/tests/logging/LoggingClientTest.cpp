/*
 * Checks how typed field values and Common::Error objects become text, and how Initialize sets up
 * the logging channels of a process. The formatting tests build EventVariant values with small
 * helpers, compare the strings that come back and free the ones handed to them through a char
 * pointer. The set-up tests work on the process-wide Logger, so their bodies run in fresh
 * processes and report a failed step by its own return number. Where they read the gzip log, they
 * first let the Initialize object go out of scope.
 */
#include "logging/LoggingClient.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Error.h"
#include "core/ErrorFormat.h"
#include "core/StringConversion.h"
#include "logging/GzipFiles.h"
#include "logging/LoggingManager.h"
#include "support/FreshProcess.h"
#include "support/TemporaryFolder.h"

namespace Logging {
namespace {

using Common::String;

// Decodes UTF-8, so the bytes C3 A9 become the single character 0x00E9 and the five bytes of
// "caf\xC3\xA9" give four characters.
String Wide(const char* text) {
  String out;
  Common::ConvertFromUtf8(out, text);
  return out;
}

std::string Narrow(const String& text) {
  std::string out;
  Common::ConvertToUtf8(out, text.c_str(), text.size());
  return out;
}

// FormatField's result, freed.
std::string Formatted(const char* text, const _log_event_field* fields, int count) {
  // Starts as null so that a call that stores no result shows up as "<null>" in the comparison;
  // free accepts null as well.
  char* out = nullptr;
  String wide = Wide(text);
  FieldFormatter::FormatField(wide.c_str(), fields, count, &out);
  std::string result = out ? out : "<null>";
  free(out);
  return result;
}

// Fits types 0 and 5, which are converted as signed integers. The type is not checked here, so a
// test can also build a value of type 9, which converts to an empty string.
EventVariant Signed(uint32_t type, int64_t value) {
  EventVariant variant{};
  variant.type = type;
  variant.i64 = value;
  return variant;
}
// For types 1 and 6, whose values are converted without a sign.
EventVariant Unsigned(uint32_t type, uint64_t value) {
  EventVariant variant{};
  variant.type = type;
  variant.u64 = value;
  return variant;
}
EventVariant Double(uint32_t type, double value) {
  EventVariant variant{};
  variant.type = type;
  variant.dbl = value;
  return variant;
}
EventVariant WideText(const unsigned short* value) {
  EventVariant variant{};
  variant.type = 4;
  variant.wtext = value;
  return variant;
}
EventVariant Text(const char* value) {
  EventVariant variant{};
  variant.type = 7;
  variant.text = value;
  return variant;
}
EventVariant Boolean(bool value) {
  EventVariant variant{};
  variant.type = 8;
  variant.boolean = value;
  return variant;
}

TEST(FieldFormatterTest, ConvertToString) {
  static const unsigned short kWide[] = {'w', 0x00E9, 0};
  // The integer cases use values that a wrong width or sign would change: 18446744073709551615 is
  // 2^64 - 1 and would print as -1 if read as signed, and 9000000000 does not fit in 32 bits. Null
  // text of either kind must give an empty string.
  const struct {
    EventVariant value;
    String text;
  } cases[] = {
      {Signed(0, -42), Wide("-42")},
      {Unsigned(1, 18446744073709551615ull), Wide("18446744073709551615")},
      {Double(2, 1.5), Wide("1.5")},
      {Double(3, -0.25), Wide("-0.25")},
      {WideText(kWide), String(kWide)},
      {WideText(nullptr), String()},
      {Signed(5, -9000000000ll), Wide("-9000000000")},
      {Unsigned(6, 9000000000ull), Wide("9000000000")},
      {Text("a\xE9"), String{'a', 0x00E9}},  // each byte widened, not decoded
      {Text(nullptr), String()},
      {Boolean(true), Wide("1")},
      {Boolean(false), Wide("0")},
      {Signed(9, 5), String()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FieldFormatter::ConvertToString(c.value), c.text) << "type " << c.value.type;
  }
}

TEST(FieldFormatterTest, FormatField) {
  const _log_event_field one[] = {{"path", Text("/tmp/a")}};
  const _log_event_field several[] = {
      {"code", Signed(0, -5)}, {"size", Unsigned(1, 7)}, {"ok", Boolean(true)}, {nullptr, Text("x")}};
  // A null array or a count of 0 leaves the message as it is, even when the other argument
  // promises fields, as with a null array and a count of 3.
  EXPECT_EQ(Formatted("message", nullptr, 0), "message");
  EXPECT_EQ(Formatted("message", one, 0), "message");
  EXPECT_EQ(Formatted("message", nullptr, 3), "message");
  EXPECT_EQ(Formatted("message", one, 1), "message; path=\"/tmp/a\"");
  // The first field follows "; " and later ones follow ", ". Values of every type used here are
  // quoted, and a field with a null name keeps its place with nothing before the equals sign.
  EXPECT_EQ(Formatted("caf\xC3\xA9", several, 4), "caf\xC3\xA9; code=\"-5\", size=\"7\", ok=\"1\", =\"x\"");
  FieldFormatter::FormatField(nullptr, one, 1, nullptr);  // no place for the result: nothing
}

TEST(ErrorFormatterTest, FormatCommonError) {
  const Common::LineTag tag{0x1234, "uninstaller/app/main.cpp", "main", 12};
  // The upper 16 bits of the error code are the module and the lower 16 the code, so 0x00050007
  // must come back as module 5 and code 7.
  const Common::Error error(tag, 0x00050007, "it broke");
  // The formatter takes the C type, so this cast relies on a Common::Error being readable through
  // a _log_error_t pointer.
  const auto* flat = reinterpret_cast<const _log_error_t*>(&error);
  char* text = nullptr;
  uint16_t module = 0, code = 0;
  // With 1 after the text pointer the result is the error's message alone. With 0, as in the next
  // call, it is the full text that Common::FormatEventMessage makes; that call also shows that the
  // module and code pointers may be null.
  ErrorFormatter::FormatCommonError("chan", ERROR_TRACE, flat, &text, 1, &module, &code);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "it broke");
  EXPECT_EQ(module, 5);
  EXPECT_EQ(code, 7);
  free(text);
  text = nullptr;
  ErrorFormatter::FormatCommonError("chan", ERROR_TRACE, flat, &text, 0, nullptr, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text, Narrow(Common::FormatEventMessage("chan", Common::EventLevelError, error)));
  EXPECT_NE(std::string(text).find("it broke"), std::string::npos);
  free(text);

  const Common::Error success;
  text = nullptr;
  // Nonzero values beforehand, so the zeros expected below prove that a success error writes both.
  module = code = 9;
  ErrorFormatter::FormatCommonError(nullptr, INFORMATION, reinterpret_cast<const _log_error_t*>(&success), &text, 1,
                                    &module, &code);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(module, 0);
  EXPECT_EQ(code, 0);
  free(text);
  text = nullptr;
  // Unlike a success error, which yields an allocated empty string, a null error leaves the text
  // pointer null, so there is nothing to free.
  ErrorFormatter::FormatCommonError(nullptr, INFORMATION, nullptr, &text, 1, &module, &code);
  EXPECT_EQ(text, nullptr);
}

// The uninstaller's set-up in a folder of its own: its gzip log and the
// console, the core library's events through Bind, and a second Initialize
// that changes nothing.
TEST(InitializeTest, UninstallerSetUp) {
  UninstallerTest::TemporaryFolder folder;
  const std::string dir = folder.Path();
  EXPECT_IN_FRESH_PROCESS([&] {
    const std::string console = dir + "/console.out";
    // The console writes warnings and errors to stderr: both streams go to
    // one file, and failures are told through a copy of the old stderr.
    fflush(stdout);
    // Must be taken before the dup2 calls below, which replace descriptor 2; later messages go
    // through this copy and stay out of the console file.
    const int err = dup(STDERR_FILENO);
    int out = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    _log_line_tag tag;
    Logging_BuildLineTag(&tag, __FILE__, __func__, __LINE__);
    {
      InitConfig config(Wide(dir.c_str()), false, false, InitConfig::XmlConfigNone);
      Initialize init(config, "uninstaller", DefaultConsoleChannelID);
      if (init.Cookie() == 0 || !init.Registered()) return dprintf(err, "first\n"), 1;
      {
        // Reports no cookie and no registration because the first is still alive. It is destroyed
        // before the events below are logged, so they also show that its end leaves the first
        // set-up working.
        Initialize second(config, nullptr, nullptr);
        if (second.Cookie() != 0 || second.Registered()) return dprintf(err, "second\n"), 2;
      }
      // A null channel means the application's channel, so this text is expected in the same log
      // as the event that names "uninstaller" below.
      Log(tag, INFORMATION, nullptr, "hello %d", 5);
      Log(tag, DEBUG_TRACE, nullptr, "below the level");
      Log(tag, WARNING, "uninstaller", "named %s", "channel");
      const Common::LineTag site{0x42, "uninstaller/app/unit.cpp", "Remove", 7};
      Common::Event(nullptr, Common::EventLevelError, Common::Error(site, 0x00030009, "core failure"));
    }
    // Standard output now goes to a file and may be buffered, so text still held in the process
    // would be missing when the console file is read.
    fflush(stdout);
    const std::string log = Zcat(dir + "/uninstaller.0.log.gz");
    const std::string shown = UninstallerTest::ReadFile(console);
    for (const char* expected : {"hello 5", "named channel", "core failure"}) {
      if (log.find(expected) == std::string::npos) return dprintf(err, "log: %s\n", log.c_str()), 3;
      if (shown.find(expected) == std::string::npos) {
        return dprintf(err, "console: %s\n", shown.c_str()), 4;
      }
    }
    if (log.find("below the level") != std::string::npos) return 5;
    if (!GzipTestPasses(dir + "/uninstaller.0.log.gz")) return 6;
    return 0;
  });
}

// Without a console channel the events go to the log file alone.
TEST(InitializeTest, NoConsoleChannel) {
  UninstallerTest::TemporaryFolder folder;
  const std::string dir = folder.Path();
  EXPECT_IN_FRESH_PROCESS([&] {
    _log_line_tag tag;
    Logging_BuildLineTag(&tag, __FILE__, __func__, __LINE__);
    {
      InitConfig config(Wide(dir.c_str()), false, false, InitConfig::XmlConfigNone);
      Initialize init(config, "app", nullptr);
      if (Logging::Logger.ChannelExists(DefaultConsoleChannelID, true)) return 1;
      Log(tag, INFORMATION, nullptr, "only in the file");
    }
    return Zcat(dir + "/app.0.log.gz").find("only in the file") == std::string::npos ? 2 : 0;
  });
}

// The set-up links "debugger" to the application channel only when that
// channel is already there; it never creates it.
TEST(InitializeTest, DebuggerLinkedOnlyWhenItExists) {
  UninstallerTest::TemporaryFolder folder;
  const std::string dir = folder.Path();
  for (const bool before : {false, true}) {
    SCOPED_TRACE(before ? "debugger made before" : "no debugger");
    EXPECT_IN_FRESH_PROCESS([&] {
      if (before) {
        _log_line_tag tag;
        Logging_BuildLineTag(&tag, __FILE__, __func__, __LINE__);
        // Logging before Initialize with a null channel is what brings the "debugger" channel into
        // being; the next line makes sure it did.
        Log(tag, DEBUG_TRACE, nullptr, "to the default channel, \"debugger\" so far");
        if (!Logger.ChannelExists(STDDEBUGGER_CHANNEL, true)) return 1;
      }
      std::vector<std::string> links;
      bool debugger = false;
      {
        InitConfig config(Wide(dir.c_str()), false, false, InitConfig::XmlConfigNone);
        Initialize init(config, "app", DefaultConsoleChannelID);
        // Links and channel state are copied while init is alive, since its destruction may change
        // them; they are compared after the folder is gone, so a failing return leaves no folder
        // behind.
        links = Logger.GetLinks("app");
        debugger = Logger.ChannelExists(STDDEBUGGER_CHANNEL, true);
      }
      // This process ran the test up to here with a folder of its own.
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
      std::vector<std::string> expected{DefaultConsoleChannelID};
      // The order counts in the comparison: "debugger" comes ahead of the console channel.
      if (before) expected.insert(expected.begin(), STDDEBUGGER_CHANNEL);
      if (links != expected) {
        for (const std::string& link : links) fprintf(stderr, "link %s\n", link.c_str());
        return 2;
      }
      return debugger == before ? 0 : 3;
    });
  }
}

}  // namespace
}  // namespace Logging
