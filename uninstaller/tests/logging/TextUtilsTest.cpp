/*
 * Checks the text helpers of the logging code: reading numbers, flags, levels and switches from
 * words, turning codes back into words, filling in templates and reading terminal colour
 * sequences. Several tests loop over a table of inputs and print the input when a check fails.
 * Output variables are often preset to a value that no case expects, so a missing or unwanted
 * write shows up. The tests share no state, and process ids and names are taken from the running
 * test binary.
 */
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "logging/Colorizer.h"
#include "logging/LoggingTypes.h"
#include "logging/TextUtils.h"

namespace Logging {
namespace {

TEST(StrTolTest, ReadsDecimalAndBothHexadecimalForms) {
  struct Case {
    const char* text;
    bool ok;
    long value;
  } cases[] = {
      {"0x1F", true, 31},  {"0X1f", true, 31}, {"1Fh", true, 31},
      {"1FH", true, 31},   {"12", true, 12},   {"-5", true, -5},
      {" 7", true, 7},     {"1Fhh", false, 0}, {"12abc", false, 0},
      {"0x1Fh", false, 0}, {"", false, 0},     {"0x", false, 0},
      {"h", false, 0},     {"abc", false, 0},  {"0xFFFFFFFF", true, 0xFFFFFFFFL},
  };
  for (const Case& c : cases) {
    long value = -99;
    EXPECT_EQ(StrTol(c.text, value), c.ok) << c.text;
    // The value counts only on success; what a failed call leaves in it is not fixed by this test.
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

// Words match in any letter case, with or without the "of_" prefix, which alone is not a word.
// Numbers are cut down to the accepted bits: 0xFFFFFFFF becomes 0x303FFC, so "3" succeeds yet adds
// nothing, because bits 0x1 and 0x2 lie outside that mask.
TEST(AppendFlagTest, WordsWithAndWithoutPrefixAndNumbers) {
  struct Case {
    const char* word;
    bool ok;
    uint32_t bits;
  } cases[] = {
      {"OF_TIMESTAMP", true, 0x10},
      {"Timestamp", true, 0x10},
      {"of_tzd", true, 0x100000},
      {"tid", true, 0x20},
      {"PID", true, 0x1000},
      {"pname", true, 0x2000},
      {"signature", true, 0x40},
      {"sign", true, 0x40},
      {"dumperror", true, 0x80},
      {"dumpline", true, 0x200},
      {"nostderr", true, 0x200000},
      {"dumpfunction", true, 0x400},
      {"nolf", true, 0x100},
      {"highlight", true, 0x800},
      {"debug", true, 0x8},
      {"OF_EOL", true, 0x4},
      {"0xFFFFFFFF", true, 0x303FFC},
      {"3", true, 0},
      {"16", true, 0x10},
      {"bogus", false, 0},
      {"of_", false, 0},
  };
  for (const Case& c : cases) {
    uint32_t flags = 0;
    EXPECT_EQ(AppendFlag(c.word, flags), c.ok) << c.word;
    // This also runs for the refused words, which must leave the flags at 0.
    EXPECT_EQ(flags, c.bits) << c.word;
  }
  uint32_t flags = 0x1;
  EXPECT_TRUE(AppendFlag("tid", flags));
  EXPECT_EQ(flags, 0x21u) << "bits are added, not replaced";
}

TEST(GetFlagsStringTest, NamesInFixedOrder) {
  // The order of names is not the order of bits: 0x100000 (OF_TZD) comes before 0x20 (OF_TID). Bit
  // 0x4 is written as OF_NATIVE_EOL, while AppendFlag is tested with OF_EOL for the same bit.
  EXPECT_EQ(GetFlagsString(0x1008F4),
            "OF_TIMESTAMP | OF_TZD | OF_TID | OF_SIGNATURE | OF_DUMPERROR | OF_HIGHLIGHT | "
            "OF_NATIVE_EOL");
  EXPECT_EQ(GetFlagsString(0x3000), "OF_PNAME | OF_PID");
  EXPECT_EQ(GetFlagsString(0), "<none>");
  EXPECT_EQ(GetFlagsString(0x1 | 0x4000 | 0x8000), "<none>");
  EXPECT_EQ(GetFlagsString(0x200008), "OF_DEBUG | OF_NOSTDERR");
}

TEST(ProcessTemplateTest, ExpandsEnabledPlaceholdersAndReportsTheOthers) {
  std::string pid = std::to_string(getpid());
  std::string pname = TrimExtension(GetExeName());
  struct Case {
    const char* text;
    unsigned mask;
    const char* target;
    std::string expected;
    // Bits of the placeholders that occur in the text but are not enabled in the mask; these stay
    // in the result unexpanded. Unknown or unclosed placeholders also stay but are not reported.
    unsigned missing;
  } cases[] = {
      {"{date}-{pid}", TEMPLATE_PID, nullptr, "{date}-" + pid, TEMPLATE_DATE},
      {"[{pname}] ", TEMPLATE_PID | TEMPLATE_PNAME, nullptr, "[" + pname + "] ", 0},
      {"{target}/{target}", TEMPLATE_TARGET, "app", "app/app", 0},
      {"{target}", TEMPLATE_TARGET, nullptr, "0", 0},
      {"{target}{pid}", 0, nullptr, "{target}{pid}", TEMPLATE_TARGET | TEMPLATE_PID},
      {"{unknown} {pid", 15, nullptr, "{unknown} {pid", 0},
      {"", 15, nullptr, "", 0},
  };
  for (const Case& c : cases) {
    ProcessTemplateParam param;
    param.mask = c.mask;
    param.target = c.target;
    // The preset has bits no case expects, so the call must assign the result and not merely add
    // bits to it.
    unsigned missing = 0xFFFF;
    EXPECT_EQ(ProcessTemplate(c.text, param, &missing), c.expected) << c.text;
    EXPECT_EQ(missing, c.missing) << c.text;
  }
  // A null text gives an empty string and still resets the 7 to 0. The last call shows that the
  // report pointer may be null.
  unsigned missing = 7;
  EXPECT_EQ(ProcessTemplate(nullptr, {}, &missing), "");
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(ProcessTemplate("{pid}", {TEMPLATE_PID, nullptr}, nullptr), pid);
}

TEST(ProcessTemplateTest, DateIsLocalTimeInItsFormat) {
  ProcessTemplateParam param{TEMPLATE_DATE, nullptr};
  std::string date = ProcessTemplate("{date}", param, nullptr);
  // Four digits for the year and five two-digit fields, joined by five hyphens, make 4 + 10 + 5 =
  // 19 characters. The assertion also keeps the indexes below in range.
  ASSERT_EQ(date.size(), 19u) << date;
  for (size_t i : {4, 7, 10, 13, 16}) EXPECT_EQ(date[i], '-') << date;
}

TEST(WordTablesTest, LevelsTypesAndResultCodes) {
  const char* levels[] = {"", "DEBUG_TRACE", "INFORMATION", "WARNING", "ERROR_TRACE", "CRITICAL_ERROR", "BLOCKED", ""};
  // Levels 0 and 7 lie just outside the named range 1 to 6 and give an empty string, not null.
  for (int level = 0; level <= 7; ++level) EXPECT_STREQ(GetLevelString(level), levels[level]);

  struct Word {
    const char* word;
    int level;
  } words[] = {{"debug_trace", 1}, {"DEBUG", 1}, {"Information", 2},    {"info", 2},     {"warning", 3}, {"WARN", 3},
               {"error_trace", 4}, {"error", 4}, {"critical_error", 5}, {"critical", 5}, {"blocked", 6}};
  for (const Word& w : words) {
    int level = 0;
    EXPECT_TRUE(StringToLevel(w.word, level)) << w.word;
    EXPECT_EQ(level, w.level) << w.word;
  }
  // The 9 must survive both failures, so a caller's default level is kept when the word is unknown
  // or null.
  int level = 9;
  EXPECT_FALSE(StringToLevel("verbose", level));
  EXPECT_FALSE(StringToLevel(nullptr, level));
  EXPECT_EQ(level, 9);

  const char* types[] = {"null",   "debugger", "console", "",           "file",       "",
                         "custom", "logscope", "gate",    "filefolder", "sharedfile", ""};
  for (uint32_t type = 0; type <= 11; ++type) EXPECT_STREQ(GetTypeString(type), types[type]);

  // Codes without a name, here 0 and 12 on either side of the named ones, come back as unsigned
  // decimal text.
  EXPECT_EQ(FormatError(0), "0");
  EXPECT_EQ(FormatError(1), "LOGGING_RC_INTERNAL");
  EXPECT_EQ(FormatError(5), "LOGGING_RC_CHANNEL_IS_ALREADY_EXISTS");
  EXPECT_EQ(FormatError(11), "LOGGING_RC_READ_ONLY");
  EXPECT_EQ(FormatError(12), "12");
  EXPECT_EQ(FormatError(0xFFFFFFFF), "4294967295");
}

TEST(ParseTest, BoolCompressionAndDword) {
  EXPECT_TRUE(ParseBool("1"));
  EXPECT_TRUE(ParseBool("YES"));
  EXPECT_TRUE(ParseBool("True"));
  EXPECT_FALSE(ParseBool("2"));
  EXPECT_FALSE(ParseBool("on"));
  EXPECT_FALSE(ParseBool(nullptr));
  EXPECT_EQ(ParseCompression("yes"), 1u);
  EXPECT_EQ(ParseCompression("Old"), 2u);
  EXPECT_EQ(ParseCompression("no"), 0u);
  EXPECT_EQ(ParseDword("123abc"), 123u);
  EXPECT_EQ(ParseDword("x"), 0u);
  // A negative number wraps to 32 bits, so "-1" reads as the largest value.
  EXPECT_EQ(ParseDword("-1"), 0xFFFFFFFFu);
  EXPECT_EQ(Common::ToStdString(-42), "-42");
  // This is 2^53 + 1, the first whole number a double cannot hold, so a conversion by way of
  // double would change the last digit.
  EXPECT_EQ(Common::ToStdString(9007199254740993LL), "9007199254740993");
}

TEST(ExecutableTest, DirectoryAndName) {
  char path[4096];
  // readlink adds no terminating NUL and returns -1 on failure, so the length is checked before it
  // is cast to an unsigned size.
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  ASSERT_GT(length, 0);
  std::string full(path, static_cast<size_t>(length));
  EXPECT_EQ(GetExeDirectory() + "/" + GetExeName(), full);
  // This ties the test to the name of its executable; renaming the build target means changing
  // this string.
  EXPECT_EQ(GetExeName(), "uninstaller_logging_tests");
  EXPECT_EQ(TrimExtension("app.1.log"), "app.1");
  EXPECT_EQ(TrimExtension("app"), "app");
}

// Colours that the sequence does not set come back as -1 and a missing attribute as 0. Text that
// ends where a number could start succeeds without moving p, while text that ends right after a
// digit fails.
TEST(ParseSequenceTest, ColourSequences) {
  struct Case {
    const char* text;
    bool ok;
    int consumed;  // bytes p moves on success
    int attr, fg, bg;
  } cases[] = {
      {"\033[1;32mtext", true, 7, 1, 32, -1},
      {"\033[0m", true, 4, 0, -1, -1},
      {"\033[31;44m", true, 8, 0, 31, 44},
      {"\033[1;38m", false, 0, 0, 0, 0},
      {"\033[9m", false, 0, 0, 0, 0},
      {"\033[", true, 0, 0, -1, -1},
      {"\033[1;", true, 0, 1, -1, -1},
      {"\033[1x", false, 0, 0, 0, 0},
      {"\033[1", false, 0, 0, 0, 0},
      {"[1m", false, 0, 0, 0, 0},
      {"\033[99999999999999m", false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const char* p = c.text;
    // The 5 appears in no expected result, so success has to write all three outputs, defaults
    // included.
    int attr = 5, fg = 5, bg = 5;
    // Printing from the second character keeps the escape byte out of the failure message.
    EXPECT_EQ(Colorizer::ParseSequence(p, attr, fg, bg), c.ok) << c.text + 1;
    if (!c.ok) continue;
    EXPECT_EQ(p - c.text, c.consumed) << c.text + 1;
    EXPECT_EQ(attr, c.attr) << c.text + 1;
    EXPECT_EQ(fg, c.fg) << c.text + 1;
    EXPECT_EQ(bg, c.bg) << c.text + 1;
  }
  const char* null = nullptr;
  int attr, fg, bg;
  EXPECT_FALSE(Colorizer::ParseSequence(null, attr, fg, bg));
}

TEST(ColorizerTest, WritesNothingWhenNotATerminal) {
  // Capturing sends stderr to a file, so it is no terminal when the Colorizer is built. The inner
  // scope ends before the output is read, so anything its destructor wrote would count too.
  testing::internal::CaptureStderr();
  {
    Colorizer colorizer(true);
    colorizer.Escape("\033[1;32m");
    colorizer.Escape(nullptr);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace Logging
