// Log messages, the home and log folders, placeholders and the machine id.
#include <pwd.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ErrorFormat.h"
#include "core/Guid.h"
#include "core/StringConversion.h"
#include "home/FormatString.h"
#include "home/HomeDir.h"
#include "home/LogStreamWrapper.h"
#include "home/MachineId.h"
#include "home/SystemRoot.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/TemporaryFolder.h"
#include "support/Utf.h"

namespace {

using UninstallerTest::TemporaryFolder;
using UninstallerTest::Utf16;
using UninstallerTest::Utf8;

// A path that is missing or can't be examined counts as no folder; a symbolic link to a folder
// counts as one, because stat follows links.
bool IsFolder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Points the home library's system paths and home folder at a test's own.
class SystemRootScope {
 public:
  explicit SystemRootScope(const std::string& root) { Home::SetSystemRootForTest(root); }
  // Resets the home override too, although the constructor sets only the root: tests set a home
  // after making the scope, and it would otherwise leak into later tests such as HomeDirTest.
  // Declare the scope after its TemporaryFolder, so that the overrides go before the folder does.
  ~SystemRootScope() {
    Home::SetSystemRootForTest("");
    Home::SetHomeDirForTest(std::nullopt);
  }
};

TEST(LogStreamWrapperTest, SendsTheWholeTextOnceWhenItDies) {
  std::vector<std::string> sent;
  auto sink = [&sent](const std::string& text) { sent.push_back(text); };
  { Home::LogStreamWrapper empty(sink); }
  // The wrapper is a temporary that dies at the end of the full expression, so its text has
  // reached the sink before the next statement runs.
  Home::LogStreamWrapper(sink) << "count " << 3 << ' ' << std::string("done");
  const Common::Error error(COMMON_LINE_TAG("Test"), 0x40011, "gone");
  Home::LogStreamWrapper(sink) << "failed: " << error << " (after)";

  // One call for each of the three wrappers, however many pieces were inserted; a wrapper that
  // sent each piece separately would fail here.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], "") << "a wrapper with nothing inserted still calls its sink";
  EXPECT_EQ(sent[1], "count 3 done");
  EXPECT_EQ(sent[2], "failed: " + Utf8(Common::FormatErrorMessage(error)) + " (after)");
  EXPECT_NE(sent[2].find("gone"), std::string::npos);
}

TEST(LogStreamWrapperTest, HomeLogReachesTheDefaultChannelAtItsLevel) {
  auto& capture = UninstallerTest::LogCapture::Get();
  // The capture is shared by the whole process, so lines left by earlier tests have to go before
  // the count below means anything.
  capture.Clear();
  HOME_LOG(1, "Test") << "debug " << 1;
  HOME_LOG(4, "Test") << "error " << 4;
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 1);
  EXPECT_EQ(lines[0].text, "debug 1");
  EXPECT_EQ(lines[1].level, 4);
  EXPECT_EQ(lines[1].text, "error 4");
}

// Asks the user database, because root's home differs between systems; "/root" is used only when
// there is no entry or no folder in it. The result is a copy, since getpwuid may reuse its storage
// on the next call.
std::string RootHome() {
  struct passwd* entry = getpwuid(0);
  return entry && entry->pw_dir ? entry->pw_dir : "/root";
}

// Root's home and "/var/root" both lead to the system-wide /Library/Logs, while another home keeps
// its logs below itself: "/Users/u" with "installer" gives
// "/Users/u/Library/Logs/Korvane/installer/" under the test root. An empty sub-folder adds no
// second slash.
TEST(ProductLogsPathTest, FolderByHomeAndSubFolderIsMade) {
  struct Case {
    std::string home;
    std::string sub;
    std::string expected;  // below the system root
  };
  const Case cases[] = {
      {RootHome(), "installer", "/Library/Logs/Korvane/installer/"},
      {"/var/root", "installer", "/Library/Logs/Korvane/installer/"},
      {"/Users/u", "installer", "/Users/u/Library/Logs/Korvane/installer/"},
      {"/Users/u", "", "/Users/u/Library/Logs/Korvane/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home + " + '" + c.sub + "'");
    // A new root for each case, so a folder made by an earlier case can't satisfy the IsFolder
    // check.
    TemporaryFolder root;
    SystemRootScope scope(root.Path());
    Home::SetHomeDirForTest(Utf16(c.home));
    EXPECT_EQ(Utf8(Home::GetProductLogsPath(Utf16(c.sub))), root.Path() + c.expected);
    EXPECT_TRUE(IsFolder(root.Path() + c.expected));
  }
}

TEST(ProductLogsPathTest, FolderThatCannotBeMadeGivesThePathAsBuilt) {
  TemporaryFolder root;
  // A plain file in the folder's place makes creation fail even when the tests run as root, which
  // removing permissions would not do.
  root.Write("Library", "a file where a folder belongs");
  SystemRootScope scope(root.Path());
  Home::SetHomeDirForTest(Utf16(RootHome()));
  EXPECT_EQ(Utf8(Home::GetProductLogsPath(Utf16("installer"))), root.Path() + "/Library/Logs/Korvane/installer/");
  EXPECT_FALSE(IsFolder(root.Path() + "/Library/Logs"));
}

TEST(HomeDirTest, EffectiveUsersHomeFromTheUserDatabase) {
  struct passwd* entry = getpwuid(geteuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(Utf8(Home::GetHomeDir()), entry->pw_dir);
}

// Only a closed pair of braces around plain digits that name an existing argument is replaced;
// everything else stays as written. Leading zeros are allowed, so {00001} picks argument 1, while
// an index too large for an integer is left alone instead of wrapping around. Inserted text isn't
// scanned again: the argument "{0}" comes out as "{0}". Doubled braces are no escape, and {{0}} is
// left whole.
TEST(FormatStringTest, Placeholders) {
  struct Case {
    std::u16string format;
    std::vector<std::string> args;
    std::u16string expected;
  };
  const Case cases[] = {
      {u"{1}-{0}", {"a", "b"}, u"b-a"},
      {u"{0}{0}", {"x"}, u"xx"},
      {u"a{}b", {"x"}, u"a{}b"},
      {u"{2}", {"a", "b"}, u"{2}"},
      {u"{x} { 0} {+0} {0 }", {"v"}, u"{x} { 0} {+0} {0 }"},
      {u"{00001}", {"a", "b"}, u"b"},
      {u"{99999999999999999999999}", {"a"}, u"{99999999999999999999999}"},
      {u"tail {", {"a"}, u"tail {"},
      {u"{0} open {1", {"a", "b"}, u"a open {1"},
      {u"{{0}}", {"v"}, u"{{0}}"},
      {u"{0}", {"{0}"}, u"{0}"},
      {u"no braces", {}, u"no braces"},
      {u"{0}", {}, u"{0}"},
      {u"\u00e9{0}\u00e9", {"\xC3\xBC"}, u"\u00e9\u00fc\u00e9"},
  };
  for (const Case& c : cases) {
    const Common::String format(c.format.begin(), c.format.end());
    std::vector<Common::String> args;
    for (const std::string& arg : c.args) args.push_back(Utf16(arg));
    const Common::String result = Home::FormatString(format, args);
    EXPECT_EQ(std::u16string(result.begin(), result.end()), c.expected) << "format " << Utf8(format);
  }
  // The overload that takes the arguments directly also accepts a number, here 7, and turns it
  // into text.
  const std::u16string variadic = u"{0} of {1}";
  const Common::String text = Home::FormatString(Common::String(variadic.begin(), variadic.end()), Utf16("3"), 7);
  EXPECT_EQ(Utf8(text), "3 of 7");
}

// The machine id is read once per process, so every case runs in a child.
struct MachineIdCase {
  const char* name;
  const char* dmi;        // null: no file
  const char* machineId;  // null: no file
  // The id as Guid2Text prints it: upper-case digits in groups of 8, 4, 4, 4 and 12.
  const char* expected;
};

// Runs the lookup in a child and returns the id the child printed. The exit code tells which step
// failed: 1 for the first lookup, 2 for the lookup after the sources were removed, 3 for two
// answers that differ.
std::string ComputerIdInChild(const std::string& root) {
  UninstallerTest::ChildResult result = UninstallerTest::RunInChild([&] {
    Home::SetSystemRootForTest(root);
    Common::GuidTemplate<Common::LittleEndian> first{}, second{};
    if (!Home::GetComputerId(first).IsSuccess()) return 1;
    // Later changes to the sources are not seen: the first answer stays.
    unlink((root + "/sys/class/dmi/id/product_uuid").c_str());
    unlink((root + "/etc/machine-id").c_str());
    if (!Home::GetComputerId(second).IsSuccess()) return 2;
    if (Common::Guid2Text(first) != Common::Guid2Text(second)) return 3;
    printf("%s", Common::Guid2Text(first).c_str());
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0) << result.output;
  return result.output;
}

// The firmware's id wins when both files exist, and /etc/machine-id is used only without it. Its
// 32 digits are regrouped, so 0123456789abcdef0123456789abcdef starts 01234567-89AB-CDEF. With 16
// digits, or with no file at all, the id is all zeros and the call still reports success, because
// the child would otherwise exit with 1.
TEST(MachineIdTest, SourcesInOrderReadOncePerProcess) {
  const MachineIdCase cases[] = {
      {"firmware uuid", "4c4c4544-0042-3510-8052-b4c04f4e3332\n", "0123456789abcdef0123456789abcdef\n",
       "4C4C4544-0042-3510-8052-B4C04F4E3332"},
      {"machine-id reformatted", nullptr, "0123456789abcdef0123456789abcdef\n", "01234567-89AB-CDEF-0123-456789ABCDEF"},
      {"machine-id of the wrong length", nullptr, "0123456789abcdef\n", "00000000-0000-0000-0000-000000000000"},
      {"neither", nullptr, nullptr, "00000000-0000-0000-0000-000000000000"},
  };
  for (const MachineIdCase& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder root;
    if (c.dmi) {
      // The shell's mkdir -p makes the several levels at once; the quotes keep a root path with
      // spaces in one piece.
      ASSERT_EQ(system(("mkdir -p '" + root.Path() + "/sys/class/dmi/id'").c_str()), 0);
      root.Write("sys/class/dmi/id/product_uuid", c.dmi);
    }
    if (c.machineId) {
      ASSERT_EQ(mkdir((root.Path() + "/etc").c_str(), 0755), 0);
      root.Write("etc/machine-id", c.machineId);
    }
    EXPECT_EQ(ComputerIdInChild(root.Path()), c.expected);
  }
}

}  // namespace
