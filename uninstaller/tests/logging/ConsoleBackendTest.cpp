/*
 * Runs a console channel in child processes and compares the exact bytes it writes to files or to
 * a terminal. Each child points its standard descriptors at the target before it tunes the channel
 * and logs, and reports a failed step through its exit code. The parent checks that code first,
 * then reads what the child left behind, so a set-up failure is not mistaken for wrong output.
 */
#include "logging/ConsoleBackend.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "logging/LoggingManager.h"
#include "support/ChildProcess.h"
#include "support/LogTo.h"
#include "support/TemporaryFolder.h"

namespace Logging {
namespace {

using UninstallerTest::LogTo;
using UninstallerTest::ReadFile;

ConsoleConfig Console(uint32_t flags) {
  ConsoleConfig config;
  config.level = DEBUG_TRACE;
  config.flags = flags;
  return config;
}

// Sends the child's standard output and error to two files.
bool RedirectTo(const std::string& out, const std::string& err) {
  int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // dup2 returns the new descriptor on success, hence the comparisons with 1 and 2. A failed open
  // stops the chain before either stream is replaced.
  return outFd >= 0 && errFd >= 0 && dup2(outFd, 1) == 1 && dup2(errFd, 2) == 2;
}

TEST(ConsoleBackendTest, StreamChosenByLevel) {
  UninstallerTest::TemporaryFolder folder;
  std::string out = folder.File("out"), err = folder.File("err");
  auto result = UninstallerTest::RunInChild([&] {
    if (!RedirectTo(out, err)) return 1;
    LoggingManager manager;
    if (manager.TuneChannel("console", Console(OF_PID)) != 0) return 2;
    LogTo(manager, "console", INFORMATION, "info %d", 2);
    LogTo(manager, "console", WARNING, "warning %d", 3);
    // Tuning again replaces the flags: OF_PID goes, so the error line has no prefix, and
    // OF_NOSTDERR moves it to standard output, right after "info 2".
    if (manager.TuneChannel("console", Console(OF_NOSTDERR)) != 0) return 3;
    LogTo(manager, "console", ERROR_TRACE, "error %d", 4);
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << result.output;
  std::string outText = ReadFile(out), errText = ReadFile(err);
  // The process id prefix belongs to the child; check the shape around it.
  EXPECT_EQ(outText.substr(0, 1), "(");
  EXPECT_NE(outText.find(") info 2\nerror 4\n"), std::string::npos) << outText;
  EXPECT_NE(errText.find(") warning 3\n"), std::string::npos) << errText;
  EXPECT_EQ(errText.find("info"), std::string::npos);
}

TEST(ConsoleBackendTest, FileOutputCarriesNoEscapeBytes) {
  UninstallerTest::TemporaryFolder folder;
  std::string out = folder.File("out"), err = folder.File("err");
  auto result = UninstallerTest::RunInChild([&] {
    if (!RedirectTo(out, err)) return 1;
    LoggingManager manager;
    if (manager.TuneChannel("console", Console(OF_HIGHLIGHT)) != 0) return 2;
    // The last sequence, ESC[1;3x, ends in x and is no colour code. It must vanish whole, leaving
    // "abcd" with no stray "1;3x".
    LogTo(manager, "console", INFORMATION, "a\033[31mb\033[0mc\033[1;3xd");
    LogTo(manager, "console", WARNING, "plain");
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(ReadFile(out), "abcd\n");
  EXPECT_EQ(ReadFile(err), "plain\n");
}

TEST(ConsoleBackendTest, TerminalGetsColoursAndCompleteSequences) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios raw{};
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  // Raw mode turns off output processing, which could otherwise change "\n" into "\r\n" and break
  // the exact comparison.
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
  auto result = UninstallerTest::RunInChild([&] {
    if (dup2(slave, 1) != 1) return 1;
    LoggingManager manager;
    if (manager.TuneChannel("console", Console(OF_HIGHLIGHT)) != 0) return 2;
    LogTo(manager, "console", INFORMATION, "a\033[31mb\033[0mc\033[1;3xd");
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << result.output;
  // The parent still holds the slave end, so a blocking read would hang once the child's output is
  // drained. Non-blocking, it returns -1 and ends the loop.
  fcntl(master, F_SETFL, O_NONBLOCK);
  std::string text;
  char buffer[256];
  ssize_t got = 0;
  while ((got = read(master, buffer, sizeof buffer)) > 0) text.append(buffer, got);
  close(master);
  close(slave);
  // The level's colour comes first, the message's own colour sequences pass through, and ESC[1;3x
  // is dropped here too.
  EXPECT_EQ(text, "\033[1;32ma\033[31mb\033[0mcd\n\033[0m\033[0m");
}

}  // namespace
}  // namespace Logging
