// Each case runs in a child process: the assertion mode is read once per
// process, at the first failed assertion.
#include "core/Assert.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/Debugger.h"
#include "core/DumpStack.h"
#include "support/ChildProcess.h"
#include "support/TemporaryFolder.h"

namespace {

// Handed to ProcessAssert ready-made, so the tests using it check where the text goes and not how
// it is built. It carries no newline; comparisons with the whole output add one, while comparisons
// with a split line do not.
constexpr char kMessage[] = "Assertion failed: x > 0, file core/Thing.cpp, line 12";

using UninstallerTest::ReadFile;

// Splits at newlines and drops them. A closing newline adds no empty last element, and empty text
// gives an empty vector, so callers check the size before indexing.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What a failed assertion did in a child with the given environment: the
// child's exit code is ProcessAssert's answer; standard output goes to a
// file of its own, standard error to the runner's output.
struct Outcome {
  UninstallerTest::ChildResult child;
  std::string out;
};

// Runs ProcessAssert once in a child and collects what it left behind. The environment and the
// debugger setting are changed inside the child, so cases cannot influence each other. A null mode
// or logFile removes that variable; an empty mode sets it to an empty string, which is a separate
// case in the table.
Outcome Assert(const char* mode, const char* logFile = nullptr, int debugger = 0, const char* expression = "x > 0") {
  UninstallerTest::TemporaryFolder folder;
  const std::string outPath = folder.File("stdout");
  Outcome outcome;
  outcome.child = UninstallerTest::RunInChild([&] {
    int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The redirection comes before the assertion so that anything sent to standard output lands in
    // the file. The duplicate on STDOUT_FILENO stays open after the original descriptor is closed.
    dup2(fd, STDOUT_FILENO);
    close(fd);
    // Unsetting matters as much as setting: a value inherited from the runner's environment would
    // otherwise choose the mode.
    if (mode != nullptr)
      setenv("KORVANE_SAFE_ASSERT", mode, 1);
    else
      unsetenv("KORVANE_SAFE_ASSERT");
    if (logFile != nullptr)
      setenv("KORVANE_SAFE_ASSERT_LOGFILE", logFile, 1);
    else
      unsetenv("KORVANE_SAFE_ASSERT_LOGFILE");
    Common::SetDebuggerAttachedForTest(debugger);
    int answer = ProcessAssert(expression, "core/Thing.cpp", 12, kMessage);
    // Standard output is a file here and therefore fully buffered, so text still in the buffer
    // would be lost if the child left without running the exit handlers. A child ended by a signal
    // does not get this far.
    fflush(stdout);
    return answer;
  });
  // The file is read while the temporary folder object is still in scope, and after the child has
  // finished.
  outcome.out = ReadFile(outPath);
  return outcome;
}

TEST(AssertTest, ModesTable) {
  const std::string message = std::string(kMessage) + "\n";
  // One row: the mode text, the expected exit code, and whether the message appears on standard
  // error. The two results are independent: "stack" answers 1 yet prints nothing.
  struct Case {
    const char* mode;
    int answer;
    bool printsMessage;
  };
  const Case cases[] = {
      {nullptr, 1, true},  // default: debug log event
      {"", 1, true},
      {"log", 1, true},
      {"0x4", 1, true},
      {"0X4", 1, true},
      {"stack", 1, false},  // no output bit
      {"debug event", 1, false},
      {"log nosuchword", 0, false},  // any unknown word turns assertions off
      {"nosuchword log", 0, false},
      {"0", 0, false},
      {"0x0", 0, false},   // zero is no mode, and "0x0" no word
      {"440x", 0, false},  // "0x" inside: the first two characters go, "0x" is no number
      {"0xZZ", 0, false},
      {"break", 1, false},  // no debugger: nothing more happens
      {"log break", 1, true},
      {"msgbox log", 1, true},
  };
  for (const Case& c : cases) {
    Outcome outcome = Assert(c.mode);
    const char* name = c.mode != nullptr ? c.mode : "(unset)";
    EXPECT_FALSE(outcome.child.timedOut) << name;
    EXPECT_EQ(outcome.child.exitCode, c.answer) << name;
    // The whole output is compared, so one extra line from any mode fails the row.
    EXPECT_EQ(outcome.child.output, c.printsMessage ? message : "") << name;
    EXPECT_EQ(outcome.out, "") << name;
  }
}

// Both spellings must select the same two outputs: 0x44 is 0x4, which the table above pairs with
// "log", plus 0x40 for "stack".
TEST(AssertTest, LogAndStackPrintFramesFromTheCaller) {
  for (const char* mode : {"log stack", "0x44"}) {
    Outcome outcome = Assert(mode);
    EXPECT_EQ(outcome.child.exitCode, 1) << mode;
    std::vector<std::string> lines = Lines(outcome.child.output);
    // At least the message and two frames. The fatal form of the check leaves the test before
    // lines[0] could be read from an empty vector.
    ASSERT_GE(lines.size(), 3u) << mode << ":\n" << outcome.child.output;
    EXPECT_EQ(lines[0], kMessage);
    // The dumper and the handler are left out; exported callers are named.
    EXPECT_EQ(outcome.child.output.find("DumpStack"), std::string::npos) << outcome.child.output;
    EXPECT_EQ(outcome.child.output.find("ProcessAssert"), std::string::npos) << outcome.child.output;
    // RunInChild is on the child's own call stack, and the opening parenthesis shows that the name
    // was demangled.
    EXPECT_NE(outcome.child.output.find("UninstallerTest::RunInChild("), std::string::npos) << outcome.child.output;
  }
}

TEST(AssertTest, AbortEndsTheProcessAfterTheReport) {
  Outcome outcome = Assert("log abort");
  EXPECT_EQ(outcome.child.signal, SIGABRT);
  // rfind with position 0 can match only at the start, so this means "begins with the message". It
  // also proves that the report was written before the abort.
  EXPECT_EQ(outcome.child.output.rfind(kMessage, 0), 0u) << outcome.child.output;
}

TEST(AssertTest, AttachedDebuggerStopsTheProcess) {
  EXPECT_EQ(Assert("break", nullptr, 1).child.signal, SIGTRAP);
  EXPECT_EQ(Assert("msgbox", nullptr, 1).child.signal, SIGTRAP);
  // msgbox stops only when the expression is known.
  Outcome unknown = Assert("msgbox", nullptr, 1, nullptr);
  // Signal 0 together with exit code 1 means the child ran to its normal end.
  EXPECT_EQ(unknown.child.signal, 0);
  EXPECT_EQ(unknown.child.exitCode, 1);
  // Without break or msgbox a debugger changes nothing.
  EXPECT_EQ(Assert("log", nullptr, 1).child.exitCode, 1);
}

TEST(AssertTest, LogTargets) {
  const std::string message = std::string(kMessage) + "\n";
  Outcome toStdout = Assert("log", "stdout");
  EXPECT_EQ(toStdout.out, message);
  // The log target replaces standard error and does not add a second copy.
  EXPECT_EQ(toStdout.child.output, "");

  Outcome toStderr = Assert("0x4", "stderr");
  EXPECT_EQ(toStderr.child.output, message);

  UninstallerTest::TemporaryFolder folder;
  const std::string logPath = folder.File("assert.log");
  folder.Write("assert.log", "earlier\n");
  Outcome toFile = Assert("log", logPath.c_str());
  EXPECT_EQ(toFile.child.exitCode, 1);
  EXPECT_EQ(toFile.child.output, "");
  EXPECT_EQ(ReadFile(logPath), "earlier\n" + message);  // appended

  const std::string newPath = folder.File("new.log");
  Assert("log", newPath.c_str());
  struct stat info = {};
  ASSERT_EQ(stat(newPath.c_str(), &info), 0);
  // The mask 0133 joins the execute bits 0111 with the write bits 0022 of group and others. A file
  // of mode 0644 gives 0 and passes; 0664 would give 020 and fail.
  EXPECT_EQ(info.st_mode & 0133, 0u) << std::oct << info.st_mode;  // never executable or others-writable

  // A folder that does not exist: the output stays on standard error.
  Outcome missing = Assert("log", folder.File("no/such/folder/assert.log").c_str());
  EXPECT_EQ(missing.child.output, message);

  // Without "log" the variable is not read.
  Outcome unread = Assert("0x2", newPath.c_str());
  EXPECT_EQ(unread.child.output, "");
}

TEST(AssertTest, AssertionFailedFormatsTheMessage) {
  UninstallerTest::ChildResult child = UninstallerTest::RunInChild([] {
    unsetenv("KORVANE_SAFE_ASSERT");
    // The exit code 0 comes from the return below, so seeing it in the parent proves that this
    // call came back in the default mode.
    AssertionFailed("ptr != nullptr", "logging/Manager.cpp", 77);
    return 0;  // the program goes on
  });
  EXPECT_EQ(child.exitCode, 0);
  EXPECT_EQ(child.output, "Assertion failed: ptr != nullptr, file logging/Manager.cpp, line 77\n");
}

// Fills with spaces on the right and never cuts: "[0x7f1e2a000000]" has 16 characters and gets 24
// more for width 40, while longer text passes unchanged.
std::string Pad(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

TEST(DumpStackTest, CannedSymbolLinesInThreeColumns) {
  // Four shapes of symbol line: a mangled C++ name, a plain C name, an offset without a name, and
  // a bare address.
  const std::vector<std::string> canned = {
      "./uninstaller(_ZN6Common9DumpStackERKNS_14DumpStackParamE+0x2d) [0x55d4c5a3b1f2]",
      "/lib/x86_64-linux-gnu/libc.so.6(__libc_start_main+0x85) [0x7f1e2a029e40]",
      "/lib/x86_64-linux-gnu/libc.so.6(+0x271ca) [0x7f1e2a0271ca]",
      "[0x7f1e2a000000]",
  };
  // Named frames become three columns of width 30, 40 and the offset. A C name has no parameter
  // list, so "()" follows a name padded to 38, which again makes 40. Lines without a name are kept
  // whole, with no index in front.
  const std::vector<std::string> expected = {
      Pad("0 ./uninstaller 0x55d4c5a3b1f2", 30) + " " + Pad("Common::DumpStack(Common::DumpStackParam const&)", 40) +
          " 0x2d",
      Pad("1 /lib/x86_64-linux-gnu/libc.so.6 0x7f1e2a029e40", 30) + " " + Pad("__libc_start_main", 38) + "() 0x85",
      Pad("/lib/x86_64-linux-gnu/libc.so.6(+0x271ca) [0x7f1e2a0271ca]", 40),
      Pad("[0x7f1e2a000000]", 40),
  };
  std::vector<std::string> seen;
  Common::SetStackSymbolLinesForTest(&canned);
  Common::DumpStackParam param = {~0U, 32,
                                  [](unsigned index, const char* line, void* context) {
                                    auto* lines = static_cast<std::vector<std::string>*>(context);
                                    // The index must equal the number of lines already received,
                                    // so numbering starts at 0 and has no gaps, even across
                                    // unnamed frames.
                                    EXPECT_EQ(index, lines->size());
                                    lines->push_back(line);
                                    return true;
                                  },
                                  &seen};
  EXPECT_TRUE(Common::DumpStack(param));
  // The canned lines are process-wide state pointing at a local vector. Without this reset, later
  // dumps in the same process would still use them.
  Common::SetStackSymbolLinesForTest(nullptr);
  EXPECT_EQ(seen, expected);
}

TEST(DumpStackTest, CallbackStopsTheDumpAndLongLinesAreCut) {
  const std::vector<std::string> canned = {"./a(_Z1fv+0x1) [0x1]", "./a(" + std::string(5000, 'x') + "+0x2) [0x2]",
                                           "./a(_Z1gv+0x3) [0x3]"};
  struct Seen {
    std::vector<std::string> lines;
    unsigned stopAt;
  } seen{{}, 1};
  Common::SetStackSymbolLinesForTest(&canned);
  Common::DumpStackParam param = {~0U, 32,
                                  [](unsigned index, const char* line, void* context) {
                                    auto* s = static_cast<Seen*>(context);
                                    s->lines.push_back(line);
                                    // Returns false at index 1, so the third canned line must
                                    // never arrive and DumpStack itself must return false.
                                    return index != s->stopAt;
                                  },
                                  &seen};
  EXPECT_FALSE(Common::DumpStack(param));
  Common::SetStackSymbolLinesForTest(nullptr);
  ASSERT_EQ(seen.lines.size(), 2u);
  // The first column is 30 wide and one space follows, so the function name starts at 31.
  EXPECT_EQ(seen.lines[0].find("f()"), 31u);
  // The 5000-character name alone exceeds this length, so the line must have been cut.
  EXPECT_EQ(seen.lines[1].size(), 4095u);
}

TEST(DumpStackTest, RealStackNamesExportedFunctions) {
  std::vector<std::string> seen;
  // The second value, 8, is the limit on reported frames that is checked below.
  Common::DumpStackParam param = {~0U, 8,
                                  [](unsigned, const char* line, void* context) {
                                    static_cast<std::vector<std::string>*>(context)->push_back(line);
                                    return true;
                                  },
                                  &seen};
  EXPECT_TRUE(Common::DumpStack(param));
  ASSERT_GE(seen.size(), 2u);
  EXPECT_LE(seen.size(), 8u);
  EXPECT_NE(seen[0].find("Common::DumpStack(Common::DumpStackParam const&)"), std::string::npos) << seen[0];
  bool namesCaller = false;
  // The test's body lies in an unnamed namespace and is not exported, so the search is for a test
  // framework function further up the stack.
  for (const std::string& line : seen) namesCaller = namesCaller || line.find("testing::") != std::string::npos;
  EXPECT_TRUE(namesCaller) << seen.back();
}

}  // namespace
