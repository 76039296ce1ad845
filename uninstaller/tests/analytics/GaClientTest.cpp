// The analytics client. The client, its queue and its time store are
// process-wide and made once, so every scenario runs in a child process of
// its own, which reports its failures through the exit code.
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/GaClientFake.h"
#include "analytics/GaClientImpl.h"
#include "analytics/GaStorage.h"
#include "core/ExePath.h"
#include "core/StringConversion.h"
#include "file/posix_dir.h"
#include "home/PersistentTime.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/TemporaryFolder.h"

namespace {
bool g_eulaAccepted = false;
}  // namespace

// The test program supplies this function itself, so a scenario accepts the licence by setting
// g_eulaAccepted. The change is made in the child process and does not reach the next scenario.
bool Home::IsEulaAccepted() { return g_eulaAccepted; }

namespace {

using Home::Analytics::Event;
using Home::Analytics::EventList;
using Home::Analytics::GaStorage;
using Home::Analytics::GetGaClient;
using UninstallerTest::Exists;
using UninstallerTest::LogCapture;
using UninstallerTest::TemporaryFolder;

// Begins and ends with a slash: it is appended straight to the test folder's path, and a file name
// straight to it.
const std::string kGaFolder = "/Library/Application Support/Korvane/HalvstoneHome/GaDatabase/";

// Runs scenario in a child whose special folders and executable lie in a
// fresh test folder, with "/Library/Application Support" there as on every
// Mac unless supportFolder is false; the scenario's EXPECTs decide the
// outcome.
template <class Scenario>
void RunScenario(Scenario scenario, bool supportFolder = true) {
  TemporaryFolder folder;
  if (supportFolder) {
    // The quotes are needed because the path contains a space. A failed ASSERT returns from
    // RunScenario, so no child is started without the folder.
    ASSERT_EQ(system(("mkdir -p '" + folder.Path() + "/Library/Application Support'").c_str()), 0);
  }
  UninstallerTest::ChildResult result = UninstallerTest::RunInChild([&] {
    // Both redirections come before the scenario because the first GetGaClient call already
    // creates files below the special folders.
    SetSpecialFolderRootForTest(folder.Path());
    Common::SetExeFullPathForTest(folder.File("bin/uninstaller").c_str());
    ::mkdir(folder.File("bin").c_str(), 0755);
    LogCapture::Get().Clear();
    scenario(folder);
    // Failures recorded in the child are not known to the parent's test framework, so they are
    // turned into exit code 1 and the parent shows the child's output.
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(result.exitCode, 0) << result.output;
}

// Looks up dimension 75, under which the client stores its session, and gives an empty string when
// the event has none.
std::string Session(const Event& event) {
  auto found = event.params.find(75);
  return found == event.params.end() ? "" : found->second;
}

// One line per log entry, the level first, as in "1 GA client StoreEvent skipped". Comparing the
// whole string also catches extra, missing or reordered entries.
std::string Lines() {
  std::string text;
  for (const auto& line : LogCapture::Get().Lines()) text += std::to_string(line.level) + " " + line.text + "\n";
  return text;
}

// Follows the client from disabled to enabled without an accepted licence: uninstall mode followed
// by Refresh is what lets StoreEvent through here. The event must then be readable from the queue
// while no queue file appears in the analytics folder.
TEST(GaClientTest, UninstallersSequenceStoresOneRemoveEvent) {
  RunScenario([](const TemporaryFolder& folder) {
    auto* client = GetGaClient();
    EXPECT_NE(dynamic_cast<Home::Analytics::GaClientImpl*>(client), nullptr);
    EXPECT_TRUE(Exists(folder.Path() + kGaFolder + "timers.db")) << "the time store lies in the analytics folder";
    client->Start("KHV2021_MAC", "installer");
    EXPECT_FALSE(client->IsGaEnabled());
    GaStorage::GetInstance()->SetUninstallMode();
    client->Refresh();
    // Drops the entries of the first Start and of Refresh, so the comparison below covers just the
    // second Start and StoreEvent.
    LogCapture::Get().Clear();
    client->Start("KHV2021_MAC", "installer");  // now enabled, already started
    client->StoreEvent("Installer", "Remove", Common::String(), 0);

    const EventList events = GaStorage::GetInstance()->ReadEvents(20);
    ASSERT_EQ(events.size(), 1u);
    const Event& event = events[0];
    const std::string session = Session(event);
    EXPECT_EQ(session.size(), 36u);
    EXPECT_EQ(event.params.size(), 1u) << "only the session";
    EXPECT_EQ(event.application, "KHV2021_MAC");
    EXPECT_EQ(event.module, "installer");
    EXPECT_EQ(event.version, "25.0.1.38450");
    EXPECT_EQ(event.language, "en_US");
    EXPECT_EQ(event.category, "Installer");
    EXPECT_EQ(event.action, "Remove");
    EXPECT_TRUE(event.details.empty());
    EXPECT_EQ(event.value, 0u);
    // The session and the time are made at run time, so the expected text takes them from the
    // stored event. This also proves that the log and the queue hold the same values.
    EXPECT_EQ(Lines(), "2 Stored GA client (application: KHV2021_MAC module: installer session: " + session + "\n" +
                           "2 Start GA requested but service is disabled\n" +
                           "1 GA client StoreEvent captured event: Application: KHV2021_MAC  Module: installer  "
                           "Version: 25.0.1.38450  Language: en_US  Time: " +
                           std::to_string(event.time) +
                           "  Category: Installer  Action: Remove  Details: <empty>  Value: 0  "
                           "Custom dimensions: (75," +
                           session + ")\n");
    EXPECT_FALSE(Exists(folder.Path() + kGaFolder + "ga20.db")) << "the queue stayed in memory";
  });
}

// The licence stays unaccepted and uninstall mode is not set, so both StoreEvent and CloseEvent
// must be skipped, and skipped before the queue is opened.
TEST(GaClientTest, DisabledClientStoresNothing) {
  RunScenario([](const TemporaryFolder& folder) {
    auto* client = GetGaClient();
    EXPECT_FALSE(client->Start()) << "no application yet";
    EXPECT_EQ(Lines(), "");
    client->Start("KHV2021_MAC", "installer");
    // This entry contains the generated session, so its text is read back from the log instead of
    // being spelled out.
    const std::string stored = LogCapture::Get().Lines().at(0).text;
    client->StoreEvent("Installer", "Remove", Common::String(), 0);
    client->CloseEvent();
    EXPECT_EQ(Lines(), "2 " + stored + "\n" +
                           "1 GA is disabled. EULA was not accepted\n"
                           "2 Start GA requested but service is disabled\n"
                           "1 GA is disabled. EULA was not accepted\n"
                           "1 GA client StoreEvent skipped\n"
                           "1 GA client CloseEvent skipped\n");
    EXPECT_FALSE(Exists(folder.Path() + kGaFolder + "ga20.db")) << "the queue was never opened";
  });
}

// Here the licence alone enables the client. Without uninstall mode the queue is a real file, the
// opposite of the uninstaller's sequence above.
TEST(GaClientTest, AcceptedLicenceEnablesTheFileQueue) {
  RunScenario([](const TemporaryFolder& folder) {
    // Set before the client is made, so the client finds the licence accepted from its first check
    // on.
    g_eulaAccepted = true;
    auto* client = GetGaClient();
    client->Initialize("app", "mod");
    LogCapture::Get().Clear();
    EXPECT_TRUE(client->Start());
    EXPECT_TRUE(client->Start());
    EXPECT_EQ(Lines(),
              "1 GA is enabled. EULA was accepted\n"
              "1 GA is enabled. EULA was accepted\n"
              "2 Start GA requested but service is disabled\n");
    LogCapture::Get().Clear();
    client->CloseEvent();
    const auto lines = LogCapture::Get().Lines();
    // An ASSERT, because the indexing below needs all three entries.
    ASSERT_EQ(lines.size(), 3u) << Lines();
    EXPECT_EQ(lines[0].text, "GA client CloseEvent");
    // rfind with position 0 is a prefix test; the rest of the entry varies with the session and
    // the time.
    EXPECT_EQ(lines[2].text.rfind("GA client StoreEvent captured event: ", 0), 0u);

    const EventList events = GaStorage::GetInstance()->ReadEvents(20);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].category, "Close");
    EXPECT_EQ(events[0].action, "Close");
    EXPECT_TRUE(Exists(folder.Path() + kGaFolder + "ga20.db"));
  });
}

// Pins two conversions: a value of -1 is stored as an unsigned 64-bit number, and a caller's
// dimension 75 gives way to the client's own session.
TEST(GaClientTest, ValueAndDimensionsAsStored) {
  RunScenario([](const TemporaryFolder&) {
    auto* client = GetGaClient();
    client->Start("KHV2021_MAC", "installer");
    GaStorage::GetInstance()->SetUninstallMode();
    LogCapture::Get().Clear();
    client->StoreEvent("Installer", "Minus", Common::String(1, 'L'), -1);
    client->StoreEvent("Installer", "Params", {{75, "x"}, {4, "y"}}, Common::String(), 7);

    const EventList events = GaStorage::GetInstance()->ReadEvents(20);
    ASSERT_EQ(events.size(), 2u);
    // Picks the events by action, so the test does not depend on the order in which ReadEvents
    // returns them.
    const Event& minus = events[0].action == "Minus" ? events[0] : events[1];
    const Event& params = events[0].action == "Minus" ? events[1] : events[0];
    const std::string session = Session(minus);
    // -1 wraps to 2^64 - 1.
    EXPECT_EQ(minus.value, 18446744073709551615ull);
    // The "x" passed for 75 is replaced by the session, the same one the first event carries,
    // while 4 keeps its "y".
    EXPECT_EQ(params.params, (std::map<std::int32_t, std::string>{{4, "y"}, {75, session}}));
    EXPECT_EQ(params.value, 7u);
    // Log entries stand in call order, so index 0 is the event "Minus" and index 1 is "Params".
    const auto captured = LogCapture::Get().Texts(1, "GA client StoreEvent captured event: ");
    ASSERT_EQ(captured.size(), 2u);
    EXPECT_NE(captured[0].find("  Details: L  Value: 18446744073709551615  "), std::string::npos) << captured[0];
    EXPECT_NE(captured[1].find("Custom dimensions: (75," + session + ")"), std::string::npos)
        << "only the session dimension is logged: " << captured[1];
    EXPECT_EQ(captured[1].find("(4,y)"), std::string::npos);
  });
}

// LastEvent ends the analytics of a run: afterwards the time store gives 0 and the queued events
// can no longer be read.
TEST(GaClientTest, LastEventInUninstallModeDropsTheMemoryQueue) {
  RunScenario([](const TemporaryFolder& folder) {
    auto* client = GetGaClient();
    client->Start("KHV2021_MAC", "installer");
    GaStorage::GetInstance()->SetUninstallMode();
    client->StoreEvent("Installer", "Remove", Common::String(), 0);
    // Shows that the time store works beforehand; without this the 0 expected after LastEvent
    // would prove nothing.
    EXPECT_GT(Home::Time::GetNewTimePoint(), 0);
    LogCapture::Get().Clear();
    client->LastEvent("Installer", "Last");
    EXPECT_EQ(LogCapture::Get().Texts(1, "GA client LastEvent").size(), 1u);
    EXPECT_EQ(Home::Time::GetNewTimePoint(), 0) << "the time store is gone";
    EXPECT_TRUE(GaStorage::GetInstance()->ReadEvents(20).empty()) << "both events went with the memory queue";
    // Checked after ReadEvents, which uses the queue again once it has been dropped. RunScenario
    // made the bin folder, so the file has a place to go.
    EXPECT_TRUE(Exists(folder.File("bin/ga20.db"))) << "a later open uses the executable's folder";
  });
}

// When the time store cannot be opened, GetGaClient hands out a client that accepts the same
// calls, stores nothing and logs nothing.
TEST(GaClientTest, UnopenableTimeStoreGivesTheNoOpClientSilently) {
  RunScenario(
      [](const TemporaryFolder& folder) {
        // The analytics folder cannot be made: "Library" is a file.
        folder.Write("Library", "in the way");
        auto* client = GetGaClient();
        EXPECT_NE(dynamic_cast<Home::Analytics::GaClientFake*>(client), nullptr);
        // The choice is made once: a second call returns the same object.
        EXPECT_EQ(GetGaClient(), client);
        client->Start("KHV2021_MAC", "installer");
        // The same steps enable the real client in the first test, so Start and IsGaEnabled
        // returning false below shows that this client ignores them.
        GaStorage::GetInstance()->SetUninstallMode();
        client->Refresh();
        EXPECT_FALSE(client->Start());
        EXPECT_FALSE(client->IsGaEnabled());
        client->StoreEvent("Installer", "Remove", Common::String(), 0);
        client->LastEvent("Installer", "Remove");
        EXPECT_EQ(Lines(), "");
        EXPECT_TRUE(GaStorage::GetInstance()->ReadEvents(20).empty());
      },
      false);
}

// A queue that cannot be opened must cost the caller no more than a log entry at level 4; an
// exception leaving StoreEvent would fail the scenario.
TEST(GaClientTest, QueueFailureIsLoggedAndTheCallerGoesOn) {
  RunScenario([](const TemporaryFolder& folder) {
    g_eulaAccepted = true;
    auto* client = GetGaClient();
    client->Start("app", "mod");
    // The queue's file name is taken by a folder.
    ASSERT_EQ(::mkdir((folder.Path() + kGaFolder + "ga20.db").c_str(), 0755), 0);
    LogCapture::Get().Clear();
    client->StoreEvent("Installer", "Remove", Common::String(), 0);
    const auto failures = LogCapture::Get().Texts(4, "GA client StoreEvent cannot store event: ");
    ASSERT_EQ(failures.size(), 1u) << Lines();
    // Looks for the fixed part of the message only, since what follows it is not pinned here.
    EXPECT_NE(failures[0].find("Failed to open SQLite database: "), std::string::npos) << failures[0];
  });
}

}  // namespace
