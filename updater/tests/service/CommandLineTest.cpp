/*
 * Runs the real updater binary with different command lines and checks its exit status, standard
 * output and standard error. A table of cases feeds one parameterized test, which starts a child
 * in a fresh temporary folder, waits for it to end and only then reads the captured output. A
 * separate test searches the full help text for its options and descriptions, since the table
 * compares just the beginning of that text.
 */
#include "service/ProcessProbes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace Korvane::Updater::test {
namespace {

using namespace std::chrono_literals;

const std::string kHelpStart = "Service options:\n  --help ";
// The C library's text for error number 0 ("Success" with glibc), taken at run time so that the
// expectation follows the library in use.
const std::string kNoInstall = std::strerror(0);

struct CommandLineCase {
    // Also becomes the last part of the test's name, so it must be unique and hold only letters,
    // digits and underscores.
    const char* title;
    std::vector<std::string> arguments;
    int exitStatus;
    std::string stdoutExact;  // compared exactly unless stdoutPrefix is set
    bool stdoutPrefix = false;
    std::string stderrPrefix;  // stderr must start with it (empty: must be empty)
};

// GoogleTest finds this overload by the argument's type and prints the title when a case fails, in
// place of the raw bytes of the struct.
void PrintTo(const CommandLineCase& c, std::ostream* out) { *out << c.title; }

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, AnswersWithTheExpectedOutputAndExitStatus) {
    const CommandLineCase& c = GetParam();
    TempFolder folder;
    // The braces fill ChildOptions in order: arguments, working folder, no added environment,
    // output folder. The temporary folder serves as both folders.
    ChildProcess updater(UPDATER_BINARY, {c.arguments, folder.Path(), {}, folder.Path()});
    // Wait gives no value on a timeout, which differs from any expected status. Stopping here also
    // keeps the checks below from reading unfinished output.
    ASSERT_EQ(updater.Wait(30s), c.exitStatus);

    if (c.stdoutPrefix) {
        // substr cuts the output to the expected length; a shorter output is taken whole and
        // simply compares unequal, without an exception.
        EXPECT_EQ(updater.StandardOutput().substr(0, c.stdoutExact.size()), c.stdoutExact);
    } else {
        EXPECT_EQ(updater.StandardOutput(), c.stdoutExact);
    }
    if (c.stderrPrefix.empty()) {
        EXPECT_EQ(updater.StandardError(), "");
    } else {
        EXPECT_EQ(updater.StandardError().substr(0, c.stderrPrefix.size()), c.stderrPrefix);
    }
}

// The mixed cases fix the precedence: --help wins over --version, and --version over -i, wherever
// they stand among the arguments. An unknown option changes nothing, but --name without its value
// ends with status 1 and an empty standard output.
INSTANTIATE_TEST_SUITE_P(
    Updater, CommandLineTest,
    ::testing::Values(CommandLineCase{"help", {"--help"}, 0, kHelpStart, true, ""},
                      CommandLineCase{"help_wins", {"-u", "--version", "-i", "--help"}, 0, kHelpStart, true, ""},
                      CommandLineCase{"version", {"--version"}, 0, "QSM Agent 0.0.1.537\n", false, ""},
                      CommandLineCase{
                          "version_before_install", {"-i", "--version"}, 0, "QSM Agent 0.0.1.537\n", false, ""},
                      CommandLineCase{"install", {"-i"}, 0, kNoInstall, false, ""},
                      CommandLineCase{"uninstall", {"-u"}, 0, kNoInstall, false, ""},
                      CommandLineCase{"install_and_uninstall", {"-u", "-i"}, 0, kNoInstall, false, ""},
                      CommandLineCase{"unknown_options_ignored",
                                      {"--no-such-option", "value", "--version"},
                                      0,
                                      "QSM Agent 0.0.1.537\n",
                                      false,
                                      ""},
                      CommandLineCase{"value_options_accepted",
                                      {"--name", "x", "--display", "d", "--description", "e", "-i"},
                                      0,
                                      kNoInstall,
                                      false,
                                      ""},
                      CommandLineCase{"name_without_value",
                                      {"--name"},
                                      1,
                                      "",
                                      false,
                                      "[E] the required argument for option '--name' is missing\n"}),
    [](const auto& info) { return std::string(info.param.title); });

TEST(CommandLineHelpTest, ListsEveryOptionWithItsDescription) {
    TempFolder folder;
    ChildProcess updater(UPDATER_BINARY, {{"--help"}, folder.Path(), {}, folder.Path()});
    ASSERT_EQ(updater.Wait(30s), 0);
    const std::string help = updater.StandardOutput();
    // Each fragment is searched for on its own, so neither order nor column spacing matters. The
    // space after a short option such as "-i " keeps it from matching the start of a longer word.
    for (const char* line :
         {"--version", "print the Updater version number", "--standalone", "run without brimel", "-i ",
          "install service", "-e ", "execute as application", "-u ", "unistall service", "--name arg (=updater)",
          "service name", "--display arg", "service display name (optional, installation only)", "--description arg",
          "--working-directory arg", "user-defined path for a working directory", "--config-directory arg",
          "user-defined path for a configuration directory"}) {
        EXPECT_NE(help.find(line), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace Korvane::Updater::test
