// The configuration files: records built from attributes, the operations
// they run, which files are read, and broken files.
#include "logging/ConfigFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/CountingTracer.h"
#include "logging/LoggingManager.h"
#include "support/OtherUser.h"
#include "support/ScopedEnvironment.h"
#include "support/TemporaryFolder.h"
#include "xml/XmlTestHelpers.h"

namespace Logging {
namespace {

// A manager writing its files into a temporary folder, with "logging-trace"
// collected.
class ConfigFileTest : public testing::Test {
 protected:
  void SetUp() override {
    config = _log_init_config_t{folder.Path().c_str(), folder.Path().c_str(), "a.config", 0, 0, 0, 0, 0};
    cookie = manager.InitializeEx(&config, nullptr);
    ASSERT_NE(cookie, 0u);
    CustomConfig trace;
    trace.TracerIf = &tracer.table;
    // The lowest threshold lets the parser's debug messages through. With flags at 0 the text
    // arrives without added decoration, so Traced can compare whole lines.
    trace.level = DEBUG_TRACE;
    trace.flags = 0;
    ASSERT_EQ(manager.TuneChannel(LOGGING_TRACE_CHANNEL, trace), 0u);
  }
  void TearDown() override { manager.Deinitialize(cookie); }

  // Reads xml as the one configuration file of a program named tool.
  void Read(const std::string& xml) {
    folder.Write("a.config", xml);
    // Mode 3 reads the file named by the third argument. The tests below also use mode 1, which
    // takes the file named after the program, and mode 2, which takes each *.config file in the
    // folder; both pass an empty name.
    ParseConfig(manager, folder.Path(), "a.config", 3, "tool");
  }
  template <class Record>
  std::unique_ptr<Record> Get(const char* name) {
    // GetChannel hands out a copy that the caller has to delete. The first unique_ptr frees it
    // when the cast fails, and ownership moves to the typed pointer only after the cast has
    // succeeded. A missing channel and one of another type both give null.
    ChannelConfig* copy = nullptr;
    if (manager.GetChannel(name, &copy) != 0) return nullptr;
    std::unique_ptr<ChannelConfig> owned(copy);
    auto* record = dynamic_cast<Record*>(copy);
    if (!record) return nullptr;
    owned.release();
    return std::unique_ptr<Record>(record);
  }
  // Looks for an exact line among all events collected since SetUp, so a line traced by an earlier
  // Read in the same test also counts. Narrowing each unit to a char suits the ASCII messages
  // compared here.
  bool Traced(const std::string& line) {
    for (const TracedEvent& event : tracer.Events()) {
      if (std::string(event.text.begin(), event.text.end()) == line) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order, so the manager goes before the tracer whose table its
  // trace channel points to.
  UninstallerTest::TemporaryFolder folder;
  CountingTracer tracer;
  _log_init_config_t config{};
  uint32_t cookie = 0;
  LoggingManager manager;
};

TEST_F(ConfigFileTest, WorkedExampleGivesItsChannels) {
  Read(R"(<config><logging>
    <channel id="trace" type="logscope" prefix="trace" maxfiles="5" compress="yes" level="debug"/>
    <channel id="cout" type="console" level="warning" timestamp="false"/>
    <link id="trace" to="cout"/>
    <default id="trace"/>
  </logging></config>)");
  auto trace = Get<LogScopeConfig>("trace");
  ASSERT_TRUE(trace);
  EXPECT_EQ(trace->prefix, "trace");
  // The file gives no maxsize, so the default of 1048576 stays.
  EXPECT_EQ(trace->maxSize, 1048576u);
  EXPECT_EQ(trace->maxFiles, 5u);
  EXPECT_EQ(trace->compress, 1u);
  EXPECT_EQ(trace->level, 1u);
  EXPECT_EQ(trace->flags, 0x1000F4u);
  auto cout = Get<ConsoleConfig>("cout");
  ASSERT_TRUE(cout);
  EXPECT_EQ(cout->level, 3u);
  // The console default is 0x1008F4, and timestamp="false" clears the single bit 0x10, which
  // leaves 0x1008E4.
  EXPECT_EQ(cout->flags, 0x1008E4u);
  // The link is stored with the channel named by "to", and the list holds the one named by "id".
  EXPECT_EQ(manager.GetLinks("cout"), std::vector<std::string>{"trace"});
  EXPECT_EQ(manager.GetDefaultChannel(), "trace");
}

TEST_F(ConfigFileTest, AttributesAndTheirDefaults) {
  Read(R"(<config><logging>
    <channel id="none" type="console" flags=""/>
    <channel id="plain" type="console"/>
    <channel id="words" type="console" flags="timestamp bogus tid" pid="1" signature="0" stderr="false"/>
    <channel id="day" type="file" file="day.log" oneday="true"/>
    <channel id="daysize" type="file" file="daysize.log" oneday="true" maxsize="1000"/>
    <channel id="badsize" type="file" file="badsize.log" maxsize="12x"/>
    <channel id="scope" type="logscope" prefix="s"/>
    <channel id="folder" type="filefolder" folder="ff" maxage="2" prefix="p_"/>
    <channel id="off" type="null" enabled="false" level="error" msgprefix="[x]"/>
    <channel id="gate" type="gate"/>
    <channel type="null"/>
  </logging></config>)");
  // An empty flags attribute means no flags at all, while leaving the attribute out keeps the
  // type's default, as the next line shows.
  EXPECT_EQ(Get<ConsoleConfig>("none")->flags, 0u);
  EXPECT_EQ(Get<ConsoleConfig>("plain")->flags, 0x1008F4u);
  // A flags list replaces the default, and the single attributes are then applied on top. The
  // unknown word is reported and skipped without losing "tid" after it. The stderr attribute works
  // in reverse: "false" sets the OF_NOSTDERR bit.
  EXPECT_EQ(Get<ConsoleConfig>("words")->flags, OF_TIMESTAMP | OF_TID | OF_PID | OF_NOSTDERR);
  EXPECT_TRUE(Traced("GetFlags: invalid flag value: bogus"));
  // A daily file without a maxsize gets the largest 32-bit value in place of the usual 1048576,
  // but an explicit size, 1000 in the next channel, is kept.
  EXPECT_EQ(Get<FileConfig>("day")->maxSize, 4294967295u);
  EXPECT_EQ(Get<FileConfig>("daysize")->maxSize, 1000u);
  // "12x" is rejected as a whole and not read as 12, so the default size applies.
  EXPECT_EQ(Get<FileConfig>("badsize")->maxSize, 1048576u);
  EXPECT_TRUE(Get<FileConfig>("day")->append);
  // Without a compress attribute the value from a file is 0, whereas a LogScopeConfig built in
  // code starts with 1.
  EXPECT_EQ(Get<LogScopeConfig>("scope")->compress, 0u);
  auto folderRecord = Get<FileFolderConfig>("folder");
  EXPECT_EQ(folderRecord->maxAge, 2u);
  EXPECT_EQ(folderRecord->maxFiles, 4294967295u);
  EXPECT_EQ(folderRecord->scanPeriod, 1800000u);
  EXPECT_EQ(folderRecord->prefix, "p_");
  auto off = Get<NullConfig>("off");
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(off->level, 4u);
  EXPECT_EQ(off->msgprefix, "[x]");
  // A gate element with nothing but an id and a type creates no channel.
  EXPECT_FALSE(manager.ChannelExists("gate", true));
}

TEST_F(ConfigFileTest, LevelsRedirectsAndProperties) {
  // Both channels are created beforehand, so the setlevel and redirect elements have something to
  // act on.
  manager.TuneChannel("a", NullConfig());
  manager.TuneChannel("b", NullConfig());
  Read(R"(<config><logging>
    <setlevel id="a"/>
    <setlevel id="b" level="fatal"/>
    <redirect id="a" to="b"/>
    <channel id="c" type="console">
      <property name="n" type="dword">5</property>
      <property name="s" type="dword">x</property>
      <property name="t" type="float">7</property>
      <group><property name="deep">7</property></group>
    </channel>
  </logging></config>)");
  EXPECT_EQ(Get<NullConfig>("a")->level, 2u);
  EXPECT_TRUE(Traced("GetEventLevel: invalid event level value: fatal"));
  // The unknown level is reported and the channel ends up at 2, the level it started with.
  EXPECT_EQ(Get<NullConfig>("b")->level, 2u);
  EXPECT_EQ(manager.GetRedirect("a"), "b");
  std::string value;
  EXPECT_EQ(manager.GetProperty("c", "n", value), 0u);
  EXPECT_EQ(value, "5");
  // "x" is no number: the channel refuses it, and the check says so.
  EXPECT_EQ(manager.GetProperty("c", "s", value), LOGGING_RC_NO_SUCH_PROPERTY);
  EXPECT_TRUE(Traced("PropReader: invalid dword property: x"));
  EXPECT_TRUE(Traced("PropReader: unsupported property type: float"));
  // An unsupported type is reported, yet the property is still set, unlike the value "x" above,
  // which is refused.
  EXPECT_EQ(manager.GetProperty("c", "t", value), 0u);
  // The property sits inside a group element and not directly under the channel, so it is not
  // picked up.
  EXPECT_EQ(manager.GetProperty("c", "deep", value), LOGGING_RC_NO_SUCH_PROPERTY);
}

TEST_F(ConfigFileTest, SetLevelWithoutLevelIsIgnored) {
  manager.TuneChannel("a", NullConfig());
  // Level 4 differs from the default 2, so an element that reset the level instead of being
  // ignored would be noticed here.
  manager.SetLevel("a", 4);
  Read(R"(<config><logging><setlevel id="a"/></logging></config>)");
  EXPECT_EQ(Get<NullConfig>("a")->level, 4u);
}

TEST_F(ConfigFileTest, RootNamedAfterTheProgramWorksLikeConfig) {
  // The accepted root names are "config" and the program name that Read passes, "tool". The
  // logging element must be a direct child of the root, so the nested one in the third document is
  // passed over.
  Read(R"(<tool><logging><channel id="mine" type="null"/></logging></tool>)");
  EXPECT_TRUE(manager.ChannelExists("mine", true));
  Read(R"(<other><logging><channel id="theirs" type="null"/></logging></other>)");
  EXPECT_FALSE(manager.ChannelExists("theirs", true));
  Read(R"(<config><other><logging><channel id="nested" type="null"/></logging></other></config>)");
  EXPECT_FALSE(manager.ChannelExists("nested", true));
}

TEST_F(ConfigFileTest, ProgramNamedFilesOnly) {
  UninstallerTest::TemporaryFolder configs;
  configs.Write("tool.config", R"(<config><logging><channel id="fromtool" type="null"/></logging></config>)");
  configs.Write("other.config", R"(<config><logging><channel id="fromother" type="null"/></logging></config>)");
  configs.Write("tool.config.bak", R"(<config><logging><channel id="frombak" type="null"/></logging></config>)");
  // In mode 1 the whole file name has to match: "tool.config.bak" begins with the right name but
  // is not read.
  ParseConfig(manager, configs.Path(), "", 1, "tool");
  EXPECT_TRUE(manager.ChannelExists("fromtool", true));
  EXPECT_FALSE(manager.ChannelExists("fromother", true));
  EXPECT_FALSE(manager.ChannelExists("frombak", true));
  EXPECT_TRUE(Traced("Skip " + configs.File("other.config")));
  EXPECT_TRUE(Traced("Parsing configuration files: " + configs.Path() + "\\*.config"));
  // A folder named like the file does not hide the file inside it.
  std::string named = configs.File("tool.config.d");
  ASSERT_EQ(mkdir(named.c_str(), 0700), 0);
  named += "/tool.config";
  // The folder handed to ParseConfig is itself called tool.config and holds a file of the same
  // name, so the last path component alone cannot tell them apart.
  ASSERT_EQ(mkdir(named.c_str(), 0700), 0);
  FILE* file = fopen((named + "/tool.config").c_str(), "w");
  ASSERT_TRUE(file);
  fputs(R"(<config><logging><channel id="hidden" type="null"/></logging></config>)", file);
  // Closing flushes the buffered text to disk, which must happen before the file is parsed.
  fclose(file);
  ParseConfig(manager, named, "", 1, "tool");
  EXPECT_TRUE(manager.ChannelExists("hidden", true));
}

TEST_F(ConfigFileTest, EveryConfigFileAndBrokenOnesAreSkipped) {
  UninstallerTest::TemporaryFolder configs;
  configs.Write("a.config", "<config>\n<logging>\n<channel id=\"x\" type=\"null\"\n");
  configs.Write("b.config", R"(<config><logging><channel id="fromb" type="null"/></logging></config>)");
  configs.Write("c.conf", R"(<config><logging><channel id="fromc" type="null"/></logging></config>)");
  ParseConfig(manager, configs.Path(), "", 2, "tool");
  EXPECT_TRUE(manager.ChannelExists("fromb", true));
  EXPECT_FALSE(manager.ChannelExists("fromc", true));
  EXPECT_FALSE(manager.ChannelExists("x", true));
  EXPECT_TRUE(Traced("XML parser error. Line 4, Column 1"));
  // A missing file is a parser error too.
  ParseConfig(manager, configs.Path(), "missing.config", 3, "tool");
  EXPECT_TRUE(Traced("Processing " + configs.File("missing.config")));
  EXPECT_TRUE(Traced("XML parser error. Line 1, Column 1"));
}

// A configuration file can point a channel at any file: a root process reads
// one only when no other user could have written it, and says which it
// skipped. A FIFO in place of the file does not stall it.
TEST_F(ConfigFileTest, RootReadsOnlyFilesThatOnlyRootMayWrite) {
  const std::string unavailable = UninstallerTest::OtherUserUnavailable();
  // The reason is reported as a skip, since these cases need files that belong to a second user.
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  UninstallerTest::TemporaryFolder configs;
  const std::string good = configs.Write("good.config", "<config/>");
  ASSERT_EQ(chmod(good.c_str(), 0644), 0);
  struct Case {
    const char* name;
    bool read;
    // Makes path hold a configuration creating channel id.
    std::function<bool(const std::string& path, const std::string& id)> make;
  };
  auto file = [&](mode_t mode, uid_t owner) {
    // The mode and owner are copied because this lambda runs after the outer call has returned;
    // configs outlives the case table and can be held by reference.
    return [&configs, mode, owner](const std::string& path, const std::string& id) {
      // Write expects a name inside the folder, so the folder path and the slash after it are cut
      // off: with a folder of 6 characters the name starts at index 7.
      configs.Write(path.substr(configs.Path().size() + 1),
                    R"(<config><logging><channel id=")" + id + R"(" type="null"/></logging></config>)");
      // Mode and owner are set explicitly, so the umask has no influence on what is tested.
      return chmod(path.c_str(), mode) == 0 && chown(path.c_str(), owner, owner) == 0;
    };
  };
  const Case cases[] = {
      {"root", true, file(0644, 0)},
      {"other", false, file(0644, UninstallerTest::kOtherUid)},
      {"worldwritable", false, file(0666, 0)},
      {"groupwritable", false, file(0660, 0)},
      {"link", false,
       [&](const std::string& path, const std::string& id) {
         // The target alone would be acceptable, being root's with mode 0644, so a refusal can
         // only be due to the symbolic link.
         return file(0644, 0)(path + ".target", id) && symlink((path + ".target").c_str(), path.c_str()) == 0;
       }},
      {"fifo", false, [](const std::string& path, const std::string&) { return mkfifo(path.c_str(), 0600) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own channel id, so a channel created by an earlier case cannot satisfy a
    // later check.
    const std::string id = std::string("from") + c.name;
    const std::string path = configs.File(std::string(c.name) + ".config");
    ASSERT_TRUE(c.make(path, id));
    ParseConfig(manager, configs.Path(), std::string(c.name) + ".config", 3, "tool");
    EXPECT_EQ(manager.ChannelExists(id.c_str(), true), c.read);
    const std::string warning = "Skip " + path + ": not a regular file of root's that only root may write";
    // The tracer keeps the events of earlier cases, but the path in the warning differs for each
    // case. The count therefore shows that a skipped file is reported exactly once and an accepted
    // one not at all.
    size_t warnings = 0;
    for (const TracedEvent& event : tracer.Events()) {
      if (std::string(event.text.begin(), event.text.end()) == warning) ++warnings;
    }
    EXPECT_EQ(warnings, c.read ? 0u : 1u);
  }
}

TEST_F(ConfigFileTest, BinaryFormIsRead) {
  auto parsed =
      XmlTest::Parse(R"(<config><logging><channel id="bin" type="console" level="error"/></logging></config>)");
  ASSERT_TRUE(parsed.ok);
  std::string binary = XmlTest::Write(parsed.root.get(), xml_parser::kBinary);
  // Makes sure the file really holds the binary form. It keeps the ordinary .config name, so the
  // reader has to recognise the form from the content.
  ASSERT_EQ(binary.compare(0, 4, "BXML"), 0);
  folder.Write("a.config", binary);
  ParseConfig(manager, folder.Path(), "a.config", 3, "tool");
  auto record = Get<ConsoleConfig>("bin");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->level, 4u);
}

// Through the manager: read once by the first ordinary event, then the
// post-initialisation commands.
TEST(ConfigFileSetUpTest, ReadByTheFirstEventThenPostCommands) {
  UninstallerTest::TemporaryFolder folder;
  folder.Write("one.config", R"(<config><logging><channel id="fromfile" type="null"/></logging></config>)");
  UninstallerTest::ScopedEnvironment environment;
  // Set before the manager exists, so the command is in place whenever the manager looks for it.
  environment.Set("LOGGING_POST_INIT_CMD", "level fromfile error");
  LoggingManager manager;
  _log_init_config_t config{folder.Path().c_str(), folder.Path().c_str(), "one.config", 0, 0, 0, 0, 3};
  uint32_t cookie = manager.InitializeEx(&config, nullptr);
  ASSERT_NE(cookie, 0u);
  // InitializeEx alone does not read the file; the first Log call below does, even though its
  // channel is not mentioned in the file.
  EXPECT_FALSE(manager.ChannelExists("fromfile", true));
  manager.Log("somewhere", INFORMATION, nullptr, "first", nullptr, false);
  ChannelConfig* copy = nullptr;
  ASSERT_EQ(manager.GetChannel("fromfile", &copy), 0u);
  // The file gives no level, so the 4 comes from the environment command. That command needs the
  // channel to exist, which shows that it ran after the file was read.
  EXPECT_EQ(copy->level, 4u);
  delete copy;
  // Read once: a channel removed stays removed.
  manager.RemoveChannel("fromfile");
  manager.Log("somewhere", INFORMATION, nullptr, "second", nullptr, false);
  EXPECT_FALSE(manager.ChannelExists("fromfile", true));
  // An explicit call reads the file again, regardless of the earlier automatic reading, and brings
  // the removed channel back.
  manager.ReadConfiguration();
  EXPECT_TRUE(manager.ChannelExists("fromfile", true));
  manager.Deinitialize(cookie);
}

}  // namespace
}  // namespace Logging
