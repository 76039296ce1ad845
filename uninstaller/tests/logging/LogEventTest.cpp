/*
 * Checks how a LogEvent becomes text: what each flag adds to a line, what the prefix and message
 * length do to it, and which formatter hook is called. Most tests build an event, render it
 * through Line (timestamp and identity included) or Body (from the signature letter on), and
 * compare the bytes with a literal. The time zone and the formatter hooks belong to the whole
 * process, so tests that change the zone do so in a child, and the test that installs hooks takes
 * them out again. A child reports through its exit code and its printed output, which the parent
 * then checks.
 */
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/DateTime.h"
#include "logging/LogEvent.h"
#include "logging/TextUtils.h"
#include "support/ChildProcess.h"

namespace Logging {
namespace {

// The function is stored as a full signature; rendering drops the return type and the parameters,
// so the expected texts below say Halvstone::Unit::Run.
const _log_line_tag kTag = {"uninstaller/app/Main.cpp", "int Halvstone::Unit::Run(int, char**)", 42};

// Uses the overload that fills a caller's vector, and checks on each call that the returned length
// is the vector's size.
std::string Line(LogEvent& event, uint32_t flags, const char* prefix = nullptr, bool raw = true) {
  std::vector<char> out;
  PrefixParams params{prefix, raw};
  size_t length = event.GetOutputBuffer(flags, params, out);
  EXPECT_EQ(length, out.size());
  return std::string(out.begin(), out.end());
}

// Uses the overload that hands out a pointer and a length. The bytes are copied at once because
// they can lie in the event's own scratch, which the next rendering with other flags or another
// prefix writes over.
std::string Body(LogEvent& event, uint32_t flags, const char* prefix = nullptr, bool raw = true) {
  size_t length = 0;
  const char* body = event.GetOutputBuffer(flags, PrefixParams{prefix, raw}, length);
  return std::string(body, length);
}

// A printf-style event rendered with flags; the arguments follow the format.
std::string Printf(uint32_t flags, const _log_line_tag* tag, int level, const char* format, ...) {
  // The argument list stays open until the body has been copied, so the result does not depend on
  // whether the event formats in its constructor or on rendering.
  va_list args;
  va_start(args, format);
  LogEvent event(nullptr, level, tag, format, &args);
  std::string body = Body(event, flags);
  va_end(args);
  return body;
}

// Gives the identity of the calling thread with the blank that follows it in a line, so it has to
// be called on the thread that made the event.
std::string Tid() { return std::to_string(static_cast<unsigned long long>(pthread_self())) + " "; }

// Checks the layout alone, not the ranges: month 99 would pass. The text must come without its
// closing blank, which would make it 24 characters.
bool IsTimestamp(const std::string& text, char separator) {
  // "YYYY-MM-DD?HH:MM:SS:mmm"
  if (text.size() != 23) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool ok = (i == 4 || i == 7)                ? c == '-'
              : i == 10                         ? c == separator
              : (i == 13 || i == 16 || i == 19) ? c == ':'
                                                : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

TEST(LogEventTest, FileLineInThreeTimeZones) {
  // A POSIX TZ value counts westward, so its sign is the reverse of the designator's: IST-5:30 is
  // ahead of UTC and prints +05:30, NST3:30 is behind and prints -03:30.
  struct Zone {
    const char* tz;
    const char* designator;
  } zones[] = {{"UTC0", "+00:00 "}, {"IST-5:30", "+05:30 "}, {"NST3:30", "-03:30 "}};
  for (const Zone& zone : zones) {
    auto result = UninstallerTest::RunInChild([&] {
      // The zone is in force before Initialize and before the event exists, so whatever they take
      // from it belongs to this zone.
      setenv("TZ", zone.tz, 1);
      tzset();
      LogEvent::Initialize();
      LogEvent event(nullptr, 2, nullptr, "hello", nullptr);
      std::string line = Line(event, 0x1000F4);
      time_t now = time(nullptr);
      struct tm local {};
      localtime_r(&now, &local);
      // The child sends its line and its own idea of the local hour, parted by '|'. The parent
      // splits at the last '|', so one inside the line would do no harm.
      printf("%s|%02d", line.c_str(), local.tm_hour);
      return 0;
    });
    ASSERT_EQ(result.exitCode, 0) << result.output;
    std::string line = result.output.substr(0, result.output.rfind('|'));
    std::string hour = result.output.substr(result.output.rfind('|') + 1);
    // The timestamp takes 23 bytes and the designator with its blank 7, so a longer line keeps the
    // substr calls below in range.
    ASSERT_GT(line.size(), 30u) << line;
    EXPECT_TRUE(IsTimestamp(line.substr(0, 23), 'T')) << line;
    EXPECT_EQ(line.substr(11, 2), hour) << "local time of the zone " << zone.tz;
    std::string rest = line.substr(23);
    EXPECT_EQ(rest.substr(0, 7), zone.designator) << zone.tz;
    // The child's thread id is not ours: check the layout after it.
    size_t blank = rest.find(' ', 7);
    // The search began at 7, past the designator's own blank at index 6. A blank found right at 7
    // would mean an empty thread identity, which the next check rules out.
    ASSERT_NE(blank, std::string::npos);
    EXPECT_GT(blank, 7u) << "thread identity";
    EXPECT_EQ(rest.substr(blank + 1), "I00000000: hello\n") << zone.tz;
  }
}

TEST(LogEventTest, ConsoleLine) {
  LogEvent::Initialize();
  // With a null argument list the format is not expanded, so %s appears in the output as it
  // stands.
  LogEvent event(nullptr, 2, nullptr, "Unloading %s", nullptr);
  // Console flags with the console's own bits 0x8001.
  std::string line = Line(event, 0x1008F4 | 0x8001);
  EXPECT_TRUE(IsTimestamp(line.substr(0, 23), 'T')) << line;
  std::string designator = LogEvent::Designator();
  EXPECT_EQ(line.substr(23), designator + Tid() + "I00000000: Unloading %s\n");
  // Without OF_TZD the timestamp keeps its blank and has no designator.
  std::string plain = Line(event, 0x10);
  // 23 characters of timestamp, its blank, and 13 for the message with its line feed: 37 in all.
  ASSERT_EQ(plain.size(), 24u + strlen("Unloading %s\n")) << plain;
  EXPECT_TRUE(IsTimestamp(plain.substr(0, 23), ' ')) << plain;
  // The event is rendered twice with different flags; equal dates show that both lines come from
  // the time held in the event.
  EXPECT_EQ(plain.substr(0, 10), line.substr(0, 10)) << "one time for the whole event";
}

// The timestamp as every line had it when it was printed field by field:
// the reference for the text each thread keeps down to the second.
std::string ReferenceTimestamp(const Common::DateTime& time) {
  // A limit of 31 leaves at most 30 characters and the zero. A four-digit year gives 24 characters
  // with the closing blank, the year 12345 gives 25.
  char text[32];
  snprintf(text, 31, "%04i-%02i-%02i %02i:%02i:%02i:%03i ", time.GetYear(), time.GetMonth(), time.GetDay(),
           time.GetHour(), time.GetMinute(), time.GetSecond(), time.GetMillisecond());
  return text;
}

// The reference's form with the designator: 'T' between date and time, the
// closing blank cut off, the designator appended.
std::string ReferenceTimestampWithZone(std::string text, const std::string& designator) {
  // The position is fixed, not searched for. With a four-digit year index 10 is the blank after
  // the date; with the year 12345 it is the last digit of the day, so "12345-06-07 08" becomes
  // "12345-06-0T 08", and the text under test has to match that too.
  if (text.size() > 10) text[10] = 'T';
  size_t blank = text.rfind(' ');
  if (blank != std::string::npos) text.resize(blank);
  // The designator brings its own closing blank. 23 + 7 makes 30 characters, and the five-digit
  // year reaches the limit of 31 exactly.
  return (text + designator).substr(0, 31);
}

// A moment in milliseconds since the epoch as local time, broken down as
// DateTime::Now breaks down the current one.
Common::DateTime LocalAt(long long epochMs) {
  // Takes the current time and shifts it by the distance to the wanted moment. If now is 10500 ms
  // and epochMs is 9000, the shift is -1500. The cast comes before the multiplication so that the
  // product is computed in 64 bits.
  Common::DateTime time = Common::DateTime::Now();
  time.AddMilliseconds(epochMs - (static_cast<long long>(time.ToTimeT()) * 1000 + time.GetMillisecond()));
  return time;
}

// Works in whatever zone is set at the time of the call, so the anchors have to be computed anew
// after each zone change.
time_t LocalMidnight(int year, int month, int day) {
  struct tm fields {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  // -1 lets mktime find out whether daylight saving applies on that day; 0 would claim standard
  // time and could be an hour off.
  fields.tm_isdst = -1;
  return mktime(&fields);
}

// The first second of each new UTC offset of the local zone in a year.
std::vector<time_t> OffsetChanges(int year) {
  // Compares the offsets at both ends of each hour, then narrows an hour with a change down to the
  // second. Zones without daylight saving give an empty list.
  std::vector<time_t> changes;
  time_t t = LocalMidnight(year, 1, 1);
  for (int hour = 0; hour < 24 * 366; ++hour, t += 3600) {
    struct tm before {
    }, after{};
    time_t next = t + 3600;
    localtime_r(&t, &before);
    localtime_r(&next, &after);
    if (before.tm_gmtoff == after.tm_gmtoff) continue;
    // low keeps the old offset and high the new one throughout the search. For a change at t +
    // 1800 the first middle already has the new offset, so high moves there; low then climbs to t
    // + 1799 and high is the answer.
    time_t low = t, high = next;
    while (high - low > 1) {
      time_t middle = low + (high - low) / 2;
      localtime_r(&middle, &after);
      (after.tm_gmtoff == before.tm_gmtoff ? low : high) = middle;
    }
    changes.push_back(high);
  }
  return changes;
}

TEST(LogEventTest, TimestampsAreTheFieldByFieldTextInEveryZoneAndAtEveryBoundary) {
  // Zones without daylight saving, and with it in the north and in the south
  // (where it spans the new year). One child reads the same moments in every
  // zone in turn, as a process whose time zone changes would.
  const char* zones[] = {"UTC0",
                         "IST-5:30",
                         "CET-1CEST,M3.5.0,M10.5.0/3",
                         "EST5EDT,M3.2.0,M11.1.0",
                         "NZST-12NZDT,M9.5.0,M4.1.0/3",
                         "NST3:30NDT,M3.2.0,M11.1.0"};
  auto result = UninstallerTest::RunInChild([&] {
    // The parent sees just the exit code and the output, so the child counts mismatches itself.
    // Printing stops after ten, while counting goes on.
    int mismatches = 0;
    auto report = [&](const char* zone, long long ms, const std::string& got, const std::string& expected) {
      if (got == expected) return;
      if (++mismatches <= 10) {
        printf("%s at %lld ms: \"%s\", expected \"%s\"\n", zone, ms, got.c_str(), expected.c_str());
      }
    };
    auto check = [&](const char* zone, const Common::DateTime& time, long long ms) {
      char text[32];
      size_t length = LogEvent::WriteTimestamp(time, text);
      std::string expected = ReferenceTimestamp(time);
      // Two comparisons of one buffer: the first relies on the returned length, the second on the
      // closing zero, so an error in either shows up.
      report(zone, ms, std::string(text, length), expected);
      report(zone, ms, text, expected);
      // The whole line of a file backend, designator included.
      LogEvent event(nullptr, 2, 0, 0, "m", 1, text, 42);
      // The event got a finished timestamp and the thread id 42, so this line reads no clock. It
      // shows that the 'T' and the designator are also worked into a timestamp supplied as text.
      report(zone, ms, Line(event, 0x1000F4),
             ReferenceTimestampWithZone(expected, LogEvent::Designator()) + "42 I00000000: m\n");
    };
    // Every zone starts and ends with this moment, so the thread's text of
    // its second was made in the zone before.
    const long long shared = 1781526899500;  // 2026-06-15 12:34:59.5 UTC
    for (const char* zone : zones) {
      setenv("TZ", zone, 1);
      tzset();
      LogEvent::Initialize();
      check(zone, LocalAt(shared), shared);
      // Times the thread's text does not serve: invalid, and a year past 9999.
      check(zone, Common::DateTime(), 0);
      // The 0 is just the label a mismatch would be printed with; the time itself comes from the
      // fields.
      check(zone, Common::DateTime(Common::DateTimeKindLocal, 12345, 6, 7, 8, 9, 10, 11), 0);
      // Changes of second, minute, hour, day, month and year, a leap day,
      // every change of the UTC offset and the end of the hour that repeats
      // when daylight saving ends; then back in time.
      std::vector<time_t> anchors = {LocalMidnight(2027, 1, 1), LocalMidnight(2026, 3, 1), LocalMidnight(2028, 3, 1)};
      for (time_t change : OffsetChanges(2026)) {
        anchors.push_back(change);
        anchors.push_back(change + 3600);
      }
      anchors.push_back(anchors.front());
      // The list is not in time order: January 2027 stands before March 2026, so the thread's kept
      // text also meets steps backwards.
      for (time_t anchor : anchors) {
        const long long at = static_cast<long long>(anchor) * 1000;
        for (long long ms : {at - 1, at, at + 1, at + 999, at + 1000}) check(zone, LocalAt(ms), ms);
        // Steps of 111 ms put about nine moments into each second, so the text kept for a second
        // is used again with different milliseconds as well as replaced when the second changes.
        for (long long ms = at - 3000; ms <= at + 3000; ms += 111) check(zone, LocalAt(ms), ms);
      }
      // The next zone begins in this very second but needs another text: 12:34:59 in UTC0,
      // 18:04:59 in IST. Text kept by the second alone would come out wrong there.
      check(zone, LocalAt(shared), shared);
    }
    return mismatches == 0 ? 0 : 1;
  });
  EXPECT_EQ(result.exitCode, 0) << result.output;
}

TEST(LogEventTest, EachThreadWritesItsOwnIdentity) {
  // Builds the line and the expected text on the same thread, since both depend on which thread
  // calls.
  auto identity = [] {
    LogEvent event(nullptr, 2, nullptr, "x", nullptr);
    return std::make_pair(Line(event, OF_TID | OF_NOLF), Tid() + "x");
  };
  std::pair<std::string, std::string> first = identity(), second, again = identity();
  // join makes the new thread's write to second visible before it is read below.
  std::thread([&] { second = identity(); }).join();
  EXPECT_EQ(first.first, first.second);
  EXPECT_EQ(second.first, second.second);
  EXPECT_EQ(again.first, again.second);
  // The ids must differ because this thread is still alive while the other runs; pthread ids may
  // be used again only after a thread has ended.
  EXPECT_NE(first.first, second.first);
}

TEST(LogEventTest, ProcessThreadAndRawText) {
  const char raw[] = "raw text from elsewhere";
  // An event with its own timestamp and thread id: both are printed as given, while the process
  // name and id in the expected line are those of the running test.
  LogEvent event("app", 4, 0x12, 0x3, raw, strlen(raw), "2021-01-02 03:04:05:006 ", 42);
  std::string pname = TrimExtension(GetExeName());
  std::string pid = "(" + std::to_string(getpid()) + ") ";
  EXPECT_EQ(Line(event, OF_TIMESTAMP | OF_PNAME | OF_PID | OF_TID | OF_NOLF),
            "2021-01-02 03:04:05:006 " + pname + pid + "42 raw text from elsewhere");
  // Module and code are each padded to four hex digits: 0x12 and 0x3 give 00120003, after the E of
  // level 4.
  EXPECT_EQ(Line(event, OF_SIGNATURE), "E00120003: raw text from elsewhere\n");
  EXPECT_EQ(Line(event, OF_NOLF | OF_SIGNATURE), "E00120003: raw text from elsewhere");
  EXPECT_EQ(Body(event, 0, "[app] "), "[app] raw text from elsewhere\n");
}

TEST(LogEventTest, LevelLettersAndSignature) {
  // Indexed by level. Levels 0, 6 and 7 have no letter, but a blank keeps their place so the
  // signature stays in the same column.
  const char* letters[] = {" ", "D", "I", "W", "E", "C", " ", " "};
  for (int level = 0; level <= 7; ++level) {
    static const unsigned short text[] = {'m', 's', 'g', 0};
    LogEvent event("c", 0x1234, 0xABCD, level, text, nullptr, 0);
    EXPECT_EQ(Body(event, OF_SIGNATURE), std::string(letters[level]) + "1234ABCD: msg\n") << level;
  }
}

TEST(LogEventTest, LineTagForms) {
  struct Case {
    uint32_t flags;
    const char* expected;
  } cases[] = {
      {0, "n=5\n"},
      {OF_DUMPLINE, "n=5 file: uninstaller/app/Main.cpp line: 42\n"},
      {OF_DUMPFUNCTION, "n=5 Halvstone::Unit::Run()\n"},
      {OF_DUMPLINE | OF_DUMPFUNCTION, "n=5 file: uninstaller/app/Main.cpp line: 42 Halvstone::Unit::Run()\n"},
  };
  for (const Case& c : cases) {
    // The body ends in one line feed whichever tag parts are present: file and line come first,
    // then the function, and the line feed last.
    EXPECT_EQ(Printf(c.flags, &kTag, 2, "n=%d", 5), c.expected) << c.flags;
    EXPECT_EQ(Printf(c.flags, nullptr, 2, "n=%d", 5), "n=5\n") << "no tag, no tag text";
  }
}

TEST(LogEventTest, OneEventRenderedForSeveralBackends) {
  LogEvent event("uninstaller", 2, &kTag, "msg", nullptr);
  size_t length = 0;
  const char* first = event.GetOutputBuffer(OF_SIGNATURE, {"A: ", true}, length);
  // The timestamp is not part of the body, so adding its flag must neither render again nor move
  // the pointer.
  const char* again = event.GetOutputBuffer(OF_SIGNATURE | OF_TIMESTAMP, {"A: ", true}, length);
  EXPECT_EQ(first, again) << "same body flags and prefix: one rendering";
  EXPECT_EQ(Body(event, OF_SIGNATURE, "A: "), "I00000000: A: msg\n");
  EXPECT_EQ(Body(event, OF_SIGNATURE, "B: "), "I00000000: B: msg\n");
  // Returning to the first prefix after another one shows that a rendering leaves the message
  // itself unchanged.
  EXPECT_EQ(Body(event, OF_SIGNATURE, "A: "), "I00000000: A: msg\n");
  // With raw false the prefix is a pattern and {target} becomes the channel's name; with true it
  // is copied as it is.
  EXPECT_EQ(Body(event, OF_SIGNATURE, "<{target}> ", false), "I00000000: <uninstaller> msg\n");
  EXPECT_EQ(Body(event, OF_DUMPLINE, "A: "), "A: msg file: uninstaller/app/Main.cpp line: 42\n");
  EXPECT_EQ(Body(event, 0, "A: "), "A: msg\n");
  EXPECT_EQ(Body(event, OF_NOLF, "A: "), "A: msg");
}

TEST(LogEventTest, LongMessagesAreCutAndLongBodiesGoToTheHeap) {
  std::string long20000(20000, 'x');
  std::string body = Printf(OF_DUMPLINE, &kTag, 2, "%s", long20000.c_str());
  // The message is cut to 16382 characters and the line feed is still added. The line tag that was
  // asked for finds no room and is left out.
  EXPECT_EQ(body, std::string(16382, 'x') + "\n");

  // The cut applies to the message, not to the prefix: 17000 + 4 + 1 gives 17005 bytes, all kept.
  std::string prefix(17000, 'p');
  auto event = std::make_unique<LogEvent>(nullptr, 2, nullptr, "tail", nullptr);
  size_t length = 0;
  const char* out = event->GetOutputBuffer(0, {prefix.c_str(), true}, length);
  EXPECT_EQ(std::string(out, length), prefix + "tail\n");
  // Tells where a body lies by its address: inside the bytes of the event object, or elsewhere.
  auto inside = [&](const char* p) {
    auto base = reinterpret_cast<const char*>(event.get());
    return p >= base && p < base + sizeof(LogEvent);
  };
  EXPECT_FALSE(inside(out)) << "a body of 17005 bytes is on the heap";
  out = event->GetOutputBuffer(0, {"short ", true}, length);
  EXPECT_EQ(std::string(out, length), "short tail\n");
  EXPECT_TRUE(inside(out)) << "a short body is in the event's scratch";
  // 16383 bytes with the zero fit the scratch exactly; one more does not.
  std::string fits(16383 - 5, 'f');
  // "tail" and its line feed take 5 bytes, so a prefix of 16378 gives a length of 16383, the
  // longest that stays in the scratch. One more 'f' makes 16384 and moves the body to the heap.
  out = event->GetOutputBuffer(0, {fits.c_str(), true}, length);
  EXPECT_EQ(length, 16383u);
  EXPECT_TRUE(inside(out));
  fits += 'f';
  out = event->GetOutputBuffer(0, {fits.c_str(), true}, length);
  EXPECT_EQ(length, 16384u);
  EXPECT_FALSE(inside(out));
}

TEST(LogEventTest, EnterAndLeaveLines) {
  ScopeRecord scope;
  scope.identity = 77;
  auto enterLine = [&](uint32_t flags, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogEvent enter(nullptr, 1, &kTag, format, &args);
    // SetEnter has to come before rendering: it turns the message into an enter line and records
    // the time of entry in scope, which the checks below read.
    enter.SetEnter(&scope);
    std::string body = Body(enter, flags);
    va_end(args);
    return body;
  };
  time_t before = time(nullptr);
  EXPECT_EQ(enterLine(0, "x=%d", 5), ">> Halvstone::Unit::Run ID=77 x=5\n");
  EXPECT_GE(scope.enterSeconds, before);
  // time() reads the clock as of the last tick, which can lag the event's
  // own reading across a second's boundary: compare with the precise clock.
  EXPECT_LE(scope.enterSeconds, std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  EXPECT_GE(scope.enterMilliseconds, 0);
  EXPECT_LT(scope.enterMilliseconds, 1000);
  // An enter line names the function by itself, so OF_DUMPFUNCTION adds no second copy, while
  // OF_DUMPLINE still appends file and line.
  EXPECT_EQ(enterLine(OF_DUMPLINE | OF_DUMPFUNCTION, "x=%d", 5),
            ">> Halvstone::Unit::Run ID=77 x=5 file: uninstaller/app/Main.cpp line: 42\n");
  // Without a format the line ends after the identity, and the blank that would part it from the
  // message remains.
  EXPECT_EQ(enterLine(0, nullptr), ">> Halvstone::Unit::Run ID=77 \n");

  // The scope was entered 5 seconds ago.
  scope.enterSeconds -= 5;
  for (bool byException : {false, true}) {
    LogEvent leave(nullptr, 1, &kTag, nullptr, nullptr);
    leave.SetLeave(&scope, byException);
    std::string body = Body(leave, OF_DUMPLINE | OF_DUMPFUNCTION);
    std::string head = std::string("<< Halvstone::Unit::Run ID=77 ") + (byException ? "exception!!! " : "") + "took ";
    ASSERT_EQ(body.substr(0, head.size()), head) << body;
    double seconds = 0;
    char rest[32] = "";
    // %lf stops at the blank after the number, and %31[ does not skip blanks, so rest starts with
    // one. A result of 2 means that both parts were found.
    ASSERT_EQ(sscanf(body.c_str() + head.size(), "%lf%31[^\n]", &seconds, rest), 2) << body;
    EXPECT_STREQ(rest, " seconds.");
    // The bounds are loose because the printed number may be rounded and a busy machine may add
    // time.
    EXPECT_GE(seconds, 4.9);
    EXPECT_LT(seconds, 60.0);
    EXPECT_EQ(body.find(" file: "), std::string::npos) << "no line tag on leave";
    EXPECT_EQ(body.back(), '\n');
  }
}

TEST(LogEventTest, ColourSequencesAreRemovedForFilesAndKeptWithOwnBit) {
  // A sequence cut off by the end of the text is removed too. Taking one out can join the pieces
  // around it into a new one, which must also go: "\033[3\033[0m1m" loses its middle, becomes
  // "\033[31m" and vanishes. Sequences with the number 38 or a letter other than 'm' stay.
  struct Case {
    const char* message;
    const char* forFile;
  } cases[] = {
      {"a\033[31mb\033[0mc", "abc"},
      {"\033[1;32mgreen\033[0m", "green"},
      {"abc\033[", "abc"},
      {"abc\033[1;", "abc"},
      {"abc\033[31", "abc"},
      {"abc\033[1;3", "abc"},
      {"\033[3\033[0m1mjoined", "joined"},
      {"a\033[38mb", "a\033[38mb"},
      {"a\033[31xb", "a\033[31xb"},
      {"\033\033[0m[0m", ""},
      {"plain [0m", "plain [0m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Printf(0, nullptr, 2, "%s", c.message), std::string(c.forFile) + "\n") << c.message + 0;
    EXPECT_EQ(Printf(OWN_KEEP_ESCAPES, nullptr, 2, "%s", c.message), std::string(c.message) + "\n");
  }
  // One event for a file and then a console, and the other way round.
  static const unsigned short text[] = {'a', 0x1B, '[', '3', '1', 'm', 'b', 0};
  // The file, console, file order would fail if removing the colours changed the event's own text,
  // or if a rendering made for one were handed to the other.
  LogEvent event(nullptr, 0, 0, 2, text, nullptr, 0);
  EXPECT_EQ(Body(event, 0), "ab\n");
  EXPECT_EQ(Body(event, OWN_KEEP_ESCAPES), "a\033[31mb\n");
  EXPECT_EQ(Body(event, 0), "ab\n");
}

TEST(LogEventTest, TextEventsAreWrittenAsUtf8) {
  // The units lead to two, three and four bytes in turn: 0xFC, 0x20AC, and the surrogate pair
  // 0xD83D 0xDE00, which has to be joined into one character (U+1F600) before encoding.
  static const unsigned short text[] = {'g', 'r', 0xFC, 0x20AC, 0xD83D, 0xDE00, 0};
  LogEvent event("c", 0, 0, 2, text, nullptr, 0);
  EXPECT_EQ(Body(event, 0), "gr\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\n");
}

TEST(LogEventTest, ChannelIdentityAndHive) {
  // '#' parts the channel from the hive: "app#sub" gives the channel "app" and the hive "sub", and
  // the event no longer counts as one for a regular channel.
  LogEvent hive("app#sub", 2, nullptr, "m", nullptr);
  EXPECT_STREQ(hive.GetChannelID(), "app");
  EXPECT_EQ(hive.GetHive(), "sub");
  EXPECT_FALSE(hive.ForRegularChannel());
  LogEvent plain("app", 2, nullptr, "m", nullptr);
  EXPECT_STREQ(plain.GetChannelID(), "app");
  EXPECT_EQ(plain.GetHive(), "");
  EXPECT_TRUE(plain.ForRegularChannel());
  LogEvent byDefault(nullptr, 2, nullptr, "m", nullptr);
  EXPECT_EQ(byDefault.GetChannelID(), nullptr);
  EXPECT_EQ(byDefault.GetHive(), "");
  EXPECT_TRUE(byDefault.ForRegularChannel());
  LogEvent discard(kDiscardChannel, 2, nullptr, "m", nullptr);
  // Compares addresses, not text: the event has to hand back the very pointer it was given.
  EXPECT_EQ(discard.GetChannelID(), kDiscardChannel);
  EXPECT_FALSE(discard.IsAsync());
  discard.MarkAsync();
  EXPECT_TRUE(discard.IsAsync());
}

// A formatter that shows whether it was asked for the brief form.
void FakeErrorFormatter(const char*, int level, const _log_error_t* error, char** text, uint8_t brief, uint16_t* module,
                        uint16_t* code) {
  // Each output is optional and is filled only when its pointer is set, so the function can serve
  // a call for module and code as well as one for the text.
  if (module) *module = 0x4;
  if (code) *code = 0x21;
  if (text) {
    // Reads the error pointer as a C string, which holds because the test below passes the address
    // of one. The colour sequence at the end shows whether removal also reaches formatter output.
    std::string made = std::string(brief ? "brief " : "full ") +
                       static_cast<const char*>(static_cast<const void*>(error)) + " \033[31mred";
    *text = static_cast<char*>(Logging_Malloc(static_cast<uint32_t>(made.size() + 1)));
    // The extra byte is the closing zero, without which the receiver could not find the end of the
    // text.
    memcpy(*text, made.c_str(), made.size() + 1);
  }
}

void FakeFieldFormatter(const unsigned short* text, const _log_event_field* fields, int count, char** result) {
  // Reads the first field without looking at count, so it must be called with at least one. It
  // ignores text, which makes its result easy to tell from the plain message.
  std::string made = "fields:" + std::to_string(count) + ":" + fields[0].name;
  *result = static_cast<char*>(Logging_Malloc(static_cast<uint32_t>(made.size() + 1)));
  memcpy(*result, made.c_str(), made.size() + 1);
}

TEST(LogEventTest, ErrorAndFieldEventsUseTheInstalledFormatters) {
  const char errorText[] = "E1";
  // The pointer really leads to the characters "E1", so nothing but the fake formatter may look
  // behind it.
  auto error = reinterpret_cast<const _log_error_t*>(errorText);
  {
    LogEvent event(nullptr, 4, error);
    EXPECT_EQ(Body(event, OF_SIGNATURE), "E00000000: \n") << "no formatter: empty text";
  }
  SetErrorFormatterHook(FakeErrorFormatter);
  SetFieldFormatterHook(FakeFieldFormatter);
  {
    LogEvent event(nullptr, 4, error);
    // Module and code are already there before any rendering, so the formatter must have been
    // asked for them by then.
    EXPECT_EQ(event.GetCommonData().module, 0x4);
    EXPECT_EQ(event.GetCommonData().code, 0x21);
    EXPECT_EQ(Body(event, OF_SIGNATURE | OWN_KEEP_ESCAPES), "E00040021: brief E1 \033[31mred\n");
    EXPECT_EQ(Body(event, OF_SIGNATURE), "E00040021: brief E1 red\n");
    // OF_DUMPERROR switches the same event from the brief to the full form, so the text rendered a
    // line earlier must not be used again.
    EXPECT_EQ(Body(event, OF_SIGNATURE | OF_DUMPERROR), "E00040021: full E1 red\n");
  }
  static const unsigned short text[] = {'t', 0};
  _log_event_field field{"name", {}};
  LogEvent withFields(nullptr, 0, 0, 2, text, &field, 1);
  EXPECT_EQ(Body(withFields, 0), "fields:1:name\n");
  // The hooks outlive the test unless they are cleared, and later tests would then get the fakes'
  // text. Clearing them also sets up the last check.
  SetErrorFormatterHook(nullptr);
  SetFieldFormatterHook(nullptr);
  LogEvent unformatted(nullptr, 0, 0, 2, text, &field, 1);
  EXPECT_EQ(Body(unformatted, 0), "t\n") << "without a field formatter: the text alone";
}

}  // namespace
}  // namespace Logging
