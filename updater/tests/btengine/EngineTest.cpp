// The engine with real libtorrent sessions on 127.0.0.1: its lifecycle and
// reloads, the alert handling (progress, completion, a throwing handler),
// the resume files and the DHT state file.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem.hpp>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_status.hpp>

#include "BTTestSupport.h"
#include "framework/ModuleDispatcher.h"
#include "framework/ModuleManager.h"
#include "framework/ModuleRegistry.h"
#include "framework/RegisterModule.h"
#include "modules/BTEngine/impl/BTEngineImpl.h"
#include "modules/BTEngine/impl/BTEngineSessionBuilderImpl.h"

namespace {

using namespace BTTest;
namespace lt = libtorrent;
namespace fs = boost::filesystem;

// File sizes are written as multiples of this, so the number of pieces and the expected progress
// follow directly: 4 * 16384 bytes are four pieces of 25 percent each.
constexpr int kPieceSize = 16384;

// The engine with test access to its session and tables.
class TestEngine : public BTEngineImpl {
public:
    // Does what the module framework does in production: the engine gets a counted handle to the
    // configurator with itself as the holder. The module must outlive the engine or be given back
    // with Release.
    void Hold(Korvane::Bax::Module& module) {
        configurator = Korvane::Bax::InterfacePtr<Configurator>(Korvane::Bax::ModulePtr(&module), this);
    }
    void Release() { configurator.reset(); }
    // Takes no lock, so it may be called only while the engine is not running.
    void UseBuilder(std::unique_ptr<BTEngineSessionBuilder> b) { builder = std::move(b); }

    // The lock is needed because the engine's own thread works with the same session and tables.
    bool HasSession() {
        std::lock_guard<Korvane::Mutex> lock(mutex);
        return session != nullptr;
    }
    bool HasBuilder() {
        std::lock_guard<Korvane::Mutex> lock(mutex);
        return builder != nullptr;
    }
    // Adds a torrent to the running session (seeding and magnet operations
    // are not what these tests are about).
    lt::torrent_handle Add(lt::add_torrent_params params) {
        std::lock_guard<Korvane::Mutex> lock(mutex);
        if (!session) throw std::runtime_error("no session");
        return session->add_torrent(std::move(params));
    }
    // Needs an existing session, since the pointer is used without a check. Only the DHT part of
    // the state is asked for.
    lt::session_params SessionState() {
        std::lock_guard<Korvane::Mutex> lock(mutex);
        return session->session_state(lt::session::save_dht_state);
    }
    // Registers `info` for the torrent `ti`, whose metadata counts as checked.
    void Register(const std::shared_ptr<lt::torrent_info>& ti, BTDownloadInfo& info) {
        std::lock_guard<Korvane::Mutex> lock(mutex);
        // The key is the 40-digit hex text of the v1 info hash, the same text that names the
        // resume file. The link ties the entry to the test's info object, where progress and
        // result arrive.
        downloads[hash_to_string(ti->info_hashes().v1)] =
            PendingDownload{info.link, ti->info_hashes(), ti->name(), true};
    }
    // Searches the values because the table is keyed by info hash and the tests know only the file
    // name.
    bool IsRegistered(const std::string& name) {
        std::lock_guard<Korvane::Mutex> lock(mutex);
        return std::any_of(downloads.begin(), downloads.end(), [&](const auto& e) { return e.second.name == name; });
    }
    int Pending() const { return pendingResumeData; }
    void SetPending(int value) { pendingResumeData = value; }
    std::uint64_t Passes() const { return passes; }
    using BTEngineImpl::HandleAlerts;
};

// Passes every call to a real builder and keeps the DHT state the engine
// hands to GetSession.
class RecordingBuilder : public BTEngineSessionBuilder {
public:
    // The list is held by reference and belongs to the caller, so it must outlive this builder and
    // the engine that owns it.
    RecordingBuilder(Configurator* configurator, std::vector<lt::sha1_hash>& recorded)
        : real_(configurator), recorded_(recorded) {}
    void SetInt(SettingsPack e, int v) override { real_.SetInt(e, v); }
    void SetBool(SettingsPack e, bool v) override { real_.SetBool(e, v); }
    void SetString(SettingsPack e, std::string const& v) override { real_.SetString(e, v); }
    int GetInt(SettingsPack e) override { return real_.GetInt(e); }
    bool GetBool(SettingsPack e) override { return real_.GetBool(e); }
    std::string GetString(SettingsPack e) override { return real_.GetString(e); }
    void ApplySettings(lt::session* s) override { real_.ApplySettings(s); }
    std::unique_ptr<lt::session> GetSession() override { return real_.GetSession(); }
    std::unique_ptr<lt::session> GetSession(const lt::session_params& dhtState) override {
        // Clearing first makes the list describe this call alone. An engine that passes an empty
        // state therefore leaves an empty list, even after an earlier run filled it.
        recorded_.clear();
        for (const auto& nid : dhtState.dht_state.nids) recorded_.push_back(nid.second);
        return real_.GetSession(dhtState);
    }

private:
    BTEngineSessionBuilderImpl real_;
    std::vector<lt::sha1_hash>& recorded_;
};

// The save path is the folder that holds the file or will receive it. When complete data is
// already there, the torrent goes to seeding after its check without any peer.
lt::add_torrent_params ParamsFor(std::shared_ptr<lt::torrent_info> ti, const std::string& savePath) {
    lt::add_torrent_params params;
    params.ti = std::move(ti);
    params.save_path = savePath;
    // Started at once, not queued.
    params.flags &= ~lt::torrent_flags::paused;
    params.flags &= ~lt::torrent_flags::auto_managed;
    return params;
}

bool StateIs(const lt::torrent_handle& handle, lt::torrent_status::state_t state) {
    return handle.status().state == state;
}

// The DHT node ids a state file holds, empty when it holds none.
std::vector<lt::sha1_hash> NodeIdsIn(const std::vector<char>& buffer) {
    std::vector<lt::sha1_hash> ids;
    // Input that does not parse gives an empty list and no exception, so the tests can treat it
    // like a file without node ids.
    lt::error_code ec;
    const lt::bdecode_node node = lt::bdecode(buffer, ec);
    if (ec) return ids;
    for (const auto& nid : lt::read_session_params(node, lt::session::save_dht_state).dht_state.nids) {
        ids.push_back(nid.second);
    }
    return ids;
}

// Keeps the order of the state's own list, as NodeIdsIn does, so the two results can be compared
// directly.
std::vector<lt::sha1_hash> NodeIds(const lt::session_params& params) {
    std::vector<lt::sha1_hash> ids;
    for (const auto& nid : params.dht_state.nids) ids.push_back(nid.second);
    return ids;
}

class EngineTest : public ::testing::Test {
protected:
    // A free port replaces the fixed one of the base configuration, so tests can run side by side.
    // Both folders must exist before the engine writes to them, and the configurator is handed
    // over last, fully set.
    EngineTest() {
        config.SetMode(Types::UpdaterMode::Updater);
        config.SetDhtListenAddress({"127.0.0.1", FreeLoopbackPort()});
        config.SetCacheFolder(dir / "cache");
        config.SetWorkingFolder(dir / "work");
        fs::create_directory(config.CacheFolder());
        fs::create_directory(config.WorkingFolder());
        engine.Hold(config);
    }
    // Ends the engine's thread while the configurator, the log and the folders still exist. After
    // a test that has already stopped the engine this does nothing.
    ~EngineTest() override { engine.Shutdown(); }

    // ReloadSettings can return before the engine's thread has loaded the session, hence the wait
    // for its log line. A failed ASSERT leaves only this helper and not the test.
    void StartAndWaitLoaded() {
        engine.ReloadSettings();
        ASSERT_TRUE(WaitFor([&] { return log.Contains("Session is loaded", kInfo); }));
    }
    std::string StateFile() const { return config.WorkingFolder() + "/.kuss"; }
    // Starts a run whose builder records the DHT state read from the file.
    void StartRecording() {
        engine.UseBuilder(std::make_unique<RecordingBuilder>(&config, restored));
        // The line "Session is loaded" of an earlier run would satisfy the wait below at once, so
        // the log is emptied before the new run starts.
        log.Clear();
        engine.StartSession();
        ASSERT_TRUE(WaitFor([&] { return log.Contains("Session is loaded", kInfo); }));
    }

    // Declared before the engine and so destroyed after it, because the engine's recording builder
    // writes to this list by reference.
    std::vector<lt::sha1_hash> restored;

    TempFolder dir;
    FakeConfigurator config;
    LogCapture log;
    TestEngine engine;
};

TEST(EngineHelpers, InfoHashText) {
    lt::sha1_hash zero;
    EXPECT_EQ(hash_to_string(zero), std::string(40, '0'));
    lt::sha1_hash mixed;
    // The bytes 171, 10 and 255 must read ab, 0a and ff: values above 127 must not turn into
    // negative numbers, and the leading zero of a small byte must stay. The 17 zero bytes between
    // them give 34 digits.
    mixed[0] = static_cast<char>(171);
    mixed[1] = 10;
    mixed[19] = static_cast<char>(255);
    EXPECT_EQ(hash_to_string(mixed), "ab0a" + std::string(34, '0') + "ff");
}

TEST(EngineHelpers, ProgressIsCutToOneDecimal) {
    // The input is in parts per million. 123456 is 12.3456 percent and is cut to 12.3, and 999999
    // stays at 99.9, so 100 is reported only for a complete torrent.
    const std::vector<std::pair<int, double>> cases = {
        {0, 0.0}, {999, 0.0}, {1000, 0.1}, {123456, 12.3}, {500000, 50.0}, {999999, 99.9}, {1000000, 100.0},
    };
    for (const auto& [ppm, percent] : cases) {
        EXPECT_DOUBLE_EQ(ProgressPercent(ppm), percent) << ppm;
    }
}

TEST(EngineHelpers, StateNames) {
    const std::vector<std::string> names = {"checking (q)", "checking", "dl metadata", "downloading",
                                            "finished",     "seeding",  "allocating",  "checking (r)"};
    // The index is libtorrent's numeric state, so the order of the names matters. 8 is the first
    // value past the table and must give a text instead of reading beyond it.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(TorrentStateName(i), names[i]);
    EXPECT_STREQ(TorrentStateName(8), "unknown");
}

TEST_F(EngineTest, ReloadStartsTheSessionAndShutdownSavesTheState) {
    EXPECT_EQ(engine.GetState(), 0);
    StartAndWaitLoaded();
    EXPECT_EQ(engine.GetState(), 1);
    EXPECT_TRUE(log.Contains("Called", kDebug));
    EXPECT_TRUE(log.Contains("RunningThread() started.", kInfo));
    EXPECT_TRUE(WaitFor([&] { return log.Contains("DHT bootstrap nodes: ", kInfo); }));
    EXPECT_TRUE(log.Contains("DHT is running", kInfo));
    // A never-run engine has nothing to stop.
    EXPECT_FALSE(log.Contains("exit requested...", kInfo));

    // Shutdown returns only after the engine's thread has saved its state and finished, so the log
    // lines and the file can be checked without waiting.
    engine.Shutdown();
    EXPECT_EQ(engine.GetState(), 0);
    EXPECT_TRUE(log.Contains("exit requested...", kInfo));
    EXPECT_TRUE(log.Contains("waiting for resume data 0", kInfo));
    EXPECT_TRUE(log.ContainsPart("SaveSession() finished. Elapsed "));
    EXPECT_TRUE(log.ContainsPart("RunningThread() finished. Elapsed "));
    EXPECT_TRUE(fs::is_regular_file(StateFile()));
    // A leftover temporary file would mean that the state file was not put in its final place.
    EXPECT_FALSE(fs::exists(StateFile() + ".tmp"));
    EXPECT_FALSE(NodeIdsIn(ReadBytes(StateFile())).empty());
    // The paused session stays until the next reload.
    EXPECT_TRUE(engine.HasSession());

    // The first stop has already logged the exit request, so the log is emptied to see whether the
    // second one does anything.
    log.Clear();
    engine.Shutdown();
    EXPECT_FALSE(log.Contains("exit requested...", kInfo));
}

TEST_F(EngineTest, StopTakesEffectWithinAboutASecond) {
    StartAndWaitLoaded();
    ASSERT_TRUE(WaitFor([&] { return engine.Passes() >= 1; }));  // the loop is asleep now
    const auto begin = std::chrono::steady_clock::now();
    engine.Shutdown();
    // The stop arrives while the loop is sleeping, its slowest case. The limit leaves about 1.5
    // seconds beyond the expected one for saving the state and for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2500));
}

TEST_F(EngineTest, ReloadReplacesTheSessionAndEmptiesTheDistributions) {
    StartAndWaitLoaded();
    // Without this the wait would find the line of the first run and end before the second session
    // is loaded.
    log.Clear();
    engine.ReloadSettings();
    ASSERT_TRUE(WaitFor([&] { return log.Contains("Session is loaded", kInfo); }));
    EXPECT_EQ(engine.GetState(), 1);
    // The old run was stopped and saved before the new one began.
    const auto texts = log.Texts();
    // If the old run had not been saved, this search would give the end of the list, which is not
    // before the position of the loaded line, and the comparison below would fail.
    const auto saved = std::find(texts.begin(), texts.end(), "waiting for resume data 0");
    const auto loaded = std::find(texts.begin(), texts.end(), "Session is loaded");
    EXPECT_LT(saved, loaded);
    EXPECT_FALSE(engine.IsDistributionActive("/nowhere.dst"));
}

TEST_F(EngineTest, ReloadWithoutConfiguratorLeavesTheEngineStoppedAndOperationsFailCleanly) {
    StartAndWaitLoaded();
    // Only the handle is dropped; the first session is still running, so the reload has to stop it
    // before it reports the missing configurator.
    engine.Release();
    try {
        engine.ReloadSettings();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Empty Configurator passed!");
    }
    EXPECT_EQ(engine.GetState(), 0);
    // The failed reload keeps neither the old session nor the old builder, and each operation
    // below has to cope with their absence.
    EXPECT_FALSE(engine.HasSession());
    EXPECT_FALSE(engine.HasBuilder());
    EXPECT_FALSE(engine.IsDistributionActive("/cache/a.bin.dst"));
    EXPECT_FALSE(engine.DistributeFile("a.bin", "/cache/a.bin.dst"));
    BTDownloadInfo info;
    // The hash has the proper 40 digits, so the refusal comes from the missing session and not
    // from the form of the link.
    EXPECT_FALSE(engine.DownloadByMagnet("a.bin", "magnet:?xt=urn:btih:" + std::string(40, '1'), info));
    // Nothing to stop and no file to remove: gone already, no failure.
    EXPECT_TRUE(engine.DeleteDistribution("/cache/a.bin.dst"));
    engine.Shutdown();  // nothing to stop
}

// libtorrent keeps a restored node id only for addresses it can check it
// against (not loopback), so the tests look at what the engine reads and
// hands to the new session.
TEST_F(EngineTest, SavedDhtStateIsHandedToTheNextSession) {
    StartAndWaitLoaded();
    // Taken from the running session before it stops, so the file can be compared with what the
    // session really used.
    const std::vector<lt::sha1_hash> running = NodeIds(engine.SessionState());
    engine.Shutdown();
    const std::vector<lt::sha1_hash> saved = NodeIdsIn(ReadBytes(StateFile()));
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved, running);

    StartRecording();
    EXPECT_EQ(restored, saved);
}

// Builds a state file of exactly `size` bytes that holds the DHT state of
// `source` followed by a padding entry the reader does not care about.
std::vector<char> PaddedStateFile(const std::vector<char>& source, std::size_t size) {
    lt::error_code ec;
    // The source is parsed again so that the padding becomes a regular entry of the dictionary.
    // Bytes appended after the end would not belong to it.
    lt::entry state = lt::bdecode(source, ec);
    std::vector<char> base;
    lt::bencode(std::back_inserter(base), state);
    // "4:zpad" + "<n>:" + n bytes are added inside the dictionary.
    std::size_t n = size - base.size() - 6;
    while (std::to_string(n).size() + 1 + n + 6 + base.size() != size) --n;
    // With a 500-byte base and a size of 8000000, n starts at 7999494 and falls to 7999486: 500
    // bytes, 6 for the key, 7 digits, a colon and n then add up exactly. The number's own length
    // is why n is searched for and not simply computed.
    state["zpad"] = std::string(n, 'x');
    std::vector<char> out;
    lt::bencode(std::back_inserter(out), state);
    return out;
}

TEST_F(EngineTest, StateFilesThatCannotBeUsedAreIgnored) {
    StartAndWaitLoaded();
    engine.Shutdown();
    // Read once before the loop, since each run overwrites the state file when it stops.
    const std::vector<char> good = ReadBytes(StateFile());
    const std::vector<lt::sha1_hash> goodIds = NodeIdsIn(good);
    ASSERT_FALSE(goodIds.empty());

    struct Case {
        std::string name;
        std::vector<char> content;
        bool restored;
    };
    const std::string garbage = "this is not bencoded";
    // This is a valid bencoded list of 1 and 2. It gets past the parser, unlike the garbage, and
    // can be refused only because it is not a dictionary.
    const std::string wrongShape = "li1ei2ee";
    const std::vector<Case> cases = {
        {"empty", {}, false},
        {"garbage", {garbage.begin(), garbage.end()}, false},
        {"list instead of dictionary", {wrongShape.begin(), wrongShape.end()}, false},
        {"at the size limit", PaddedStateFile(good, 8000000), true},
        {"one byte over the limit", PaddedStateFile(good, 8000001), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner block closes the stream, so the whole content is on disk before the engine
            // reads the file.
            std::ofstream out(StateFile(), std::ios::binary | std::ios::trunc);
            out.write(c.content.data(), static_cast<std::streamsize>(c.content.size()));
        }
        // The two limit cases differ by one byte, so the padded sizes are verified first; a wrong
        // size would test nothing.
        if (c.name.find("limit") != std::string::npos) {
            ASSERT_EQ(fs::file_size(StateFile()), c.name == "at the size limit" ? 8000000u : 8000001u);
        }
        StartRecording();
        EXPECT_EQ(engine.GetState(), 1);
        EXPECT_EQ(restored == goodIds, c.restored);
        // The last case follows one that filled the list, so it passes only if the engine hands an
        // empty state to the builder for the oversized file.
        EXPECT_EQ(restored.empty(), !c.restored);
        engine.Shutdown();
        // The run ends with a state file that can be read again.
        EXPECT_FALSE(NodeIdsIn(ReadBytes(StateFile())).empty());
    }
}

TEST_F(EngineTest, ResumeDataIsSavedWhenTheEngineStops) {
    WritePatternFile(config.CacheFolder() + "/a.bin", 4 * kPieceSize);
    auto ti = MakeTorrent(config.CacheFolder(), "a.bin", kPieceSize);
    StartAndWaitLoaded();
    lt::torrent_handle handle = engine.Add(ParamsFor(ti, config.CacheFolder()));
    // The data is already in the cache, so the torrent reaches seeding from its check alone and
    // has resume data worth saving at the stop.
    ASSERT_TRUE(WaitFor([&] { return StateIs(handle, lt::torrent_status::seeding); }));

    engine.Shutdown();
    // One torrent means one answer to wait for. The count must be back at 0 when Shutdown returns,
    // or the file might not be written yet.
    EXPECT_TRUE(log.Contains("waiting for resume data 1", kInfo));
    EXPECT_EQ(engine.Pending(), 0);

    const std::string name = hash_to_string(ti->info_hashes().v1) + ".resume";
    // 40 hex digits and the 7 characters of ".resume".
    EXPECT_EQ(name.size(), 47u);
    const std::string path = config.WorkingFolder() + "/" + name;
    ASSERT_TRUE(fs::is_regular_file(path));
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    lt::error_code ec;
    const lt::add_torrent_params resumed = lt::read_resume_data(ReadBytes(path), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(resumed.info_hashes.v1, ti->info_hashes().v1);
    EXPECT_EQ(resumed.save_path, config.CacheFolder());
}

TEST_F(EngineTest, StateUpdatesReportProgressAndCompleteDownloads) {
    // a.bin: all its data is in the cache; b.bin: half its pieces are right;
    // c.bin: complete, but nobody waits for it.
    WritePatternFile(config.CacheFolder() + "/a.bin", 4 * kPieceSize, 1);
    auto tiA = MakeTorrent(config.CacheFolder(), "a.bin", kPieceSize);
    const std::vector<char> b = WritePatternFile(config.CacheFolder() + "/b.bin", 4 * kPieceSize, 2);
    auto tiB = MakeTorrent(config.CacheFolder(), "b.bin", kPieceSize);
    {
        // Opened for reading and writing without truncation, so the first half stays as it was.
        // The torrent was made before this, so its hashes match pieces 0 and 1 and no longer
        // pieces 2 and 3.
        std::fstream damage(config.CacheFolder() + "/b.bin", std::ios::binary | std::ios::in | std::ios::out);
        damage.seekp(2 * kPieceSize);
        const std::string other(2 * kPieceSize, 'z');
        damage.write(other.data(), static_cast<std::streamsize>(other.size()));
    }
    WritePatternFile(config.CacheFolder() + "/c.bin", kPieceSize, 3);
    auto tiC = MakeTorrent(config.CacheFolder(), "c.bin", kPieceSize);

    BTDownloadInfo infoA, infoB;
    // The futures are taken before the downloads are registered, so a result that arrives early is
    // kept until the test asks for it.
    std::future<BTResult> resultA = infoA.result.get_future();
    std::future<BTResult> resultB = infoB.result.get_future();
    StartAndWaitLoaded();
    // Registered with a running session: a reload ends every registration.
    engine.Register(tiA, infoA);
    engine.Register(tiB, infoB);
    engine.Add(ParamsFor(tiA, config.CacheFolder()));
    engine.Add(ParamsFor(tiB, config.CacheFolder()));
    lt::torrent_handle handleC = engine.Add(ParamsFor(tiC, config.CacheFolder()));

    ASSERT_EQ(resultA.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const BTResult a = resultA.get();
    EXPECT_EQ(a.path, config.CacheFolder() + "/a.bin");
    EXPECT_EQ(a.size, 4u * kPieceSize);
    // The entry must be gone once the result is delivered, because a promise can be fulfilled only
    // once and later state updates would find the entry again.
    EXPECT_FALSE(engine.IsRegistered("a.bin"));
    EXPECT_TRUE(log.Contains("a.bin downloaded successfully to \"" + config.CacheFolder() + "/a.bin\"", kInfo));

    // Two of four good pieces are 500000 parts per million, which the cut to one decimal leaves at
    // exactly 50.0, so comparing for equality works.
    ASSERT_TRUE(WaitFor([&] { return infoB.progress.load() == 50.0; }));
    EXPECT_TRUE(log.Contains("new state for b.bin is downloading progress: 50", kInfo));
    EXPECT_TRUE(engine.IsRegistered("b.bin"));
    EXPECT_EQ(resultB.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    // The torrent nobody waits for is seeded without touching the table.
    ASSERT_TRUE(WaitFor([&] { return StateIs(handleC, lt::torrent_status::seeding); }));
    // The first further pass may have begun before this point. The second can only follow a pass
    // that started later and saw c.bin seeding.
    const std::uint64_t seen = engine.Passes();
    ASSERT_TRUE(WaitFor([&] { return engine.Passes() >= seen + 2; }));  // one whole pass more
    EXPECT_FALSE(log.ContainsPart("c.bin downloaded successfully"));
    EXPECT_TRUE(engine.IsRegistered("b.bin"));
    EXPECT_EQ(b.size(), 4u * kPieceSize);
}

TEST_F(EngineTest, AThrowingAlertDoesNotStopTheBatch) {
    // The engine is not running: the test feeds it one batch of alerts of
    // its own session.
    engine.UseBuilder(std::make_unique<BTEngineSessionBuilderImpl>(&config));
    BTEngineSessionBuilderImpl ownBuilder(&config);
    // Without DHT and local discovery the session stays to itself, and the batch holds little
    // beyond what the test asks for.
    ownBuilder.SetBool(ENABLE_DHT, false);
    ownBuilder.SetBool(ENABLE_LSD, false);
    auto session = ownBuilder.GetSession();

    WritePatternFile(config.CacheFolder() + "/a.bin", 2 * kPieceSize);
    auto ti = MakeTorrent(config.CacheFolder(), "a.bin", kPieceSize);
    lt::torrent_handle handle = session->add_torrent(ParamsFor(ti, config.CacheFolder()));
    ASSERT_TRUE(WaitFor([&] { return StateIs(handle, lt::torrent_status::seeding); }));

    // A waiter whose promise has lost its state: delivering to it throws.
    BTDownloadInfo broken;
    // Moving the promise out leaves the original without shared state, so set_value on it throws
    // std::future_error.
    std::promise<BTResult> stolen = std::move(broken.result);
    engine.Register(ti, broken);
    // One resume request is made by the test itself below, past the engine's own counting, so its
    // answer is entered here by hand.
    engine.SetPending(1);

    // The order of the two requests decides the order of their alerts. The state update, whose
    // handling throws, must come first to show that the alert behind it is still handled.
    session->post_torrent_updates(lt::status_flags_t::all());
    handle.save_resume_data();
    // The call waits for an answer from libtorrent's thread, which works through the two earlier
    // requests before it gets to this one.
    handle.status();  // both requests are done once this returns
    std::vector<lt::alert*> alerts;
    // The alert pointers are valid only until the next pop_alerts on this session, so nothing may
    // be popped before HandleAlerts has run.
    session->pop_alerts(&alerts);
    auto position = [&](int type) {
        return std::find_if(alerts.begin(), alerts.end(), [type](lt::alert* a) { return a->type() == type; });
    };
    ASSERT_NE(position(lt::state_update_alert::alert_type), alerts.end());
    ASSERT_NE(position(lt::save_resume_data_alert::alert_type), alerts.end());
    ASSERT_LT(position(lt::state_update_alert::alert_type), position(lt::save_resume_data_alert::alert_type));

    engine.HandleAlerts(alerts, false);

    EXPECT_TRUE(log.ContainsPart("No associated state", kError));
    // The failed delivery leaves its entry; the next alert was still handled.
    EXPECT_TRUE(engine.IsRegistered("a.bin"));
    // One answer counted down; a finished torrent in the batch asked for one more.
    const auto finished = std::count_if(
        alerts.begin(), alerts.end(), [](lt::alert* a) { return a->type() == lt::torrent_finished_alert::alert_type; });
    EXPECT_EQ(engine.Pending(), static_cast<int>(finished));
    EXPECT_TRUE(fs::is_regular_file(config.WorkingFolder() + "/" + hash_to_string(ti->info_hashes().v1) + ".resume"));
}

// After a full alert queue made the engine stop counting (the count was
// reset to 0), answers still on their way must not push the count below 0:
// a later stop would then stop waiting before its own answers came.
TEST_F(EngineTest, LateResumeDataAnswersAfterAResetLeaveTheCountAtZero) {
    engine.UseBuilder(std::make_unique<BTEngineSessionBuilderImpl>(&config));
    BTEngineSessionBuilderImpl ownBuilder(&config);
    ownBuilder.SetBool(ENABLE_DHT, false);
    ownBuilder.SetBool(ENABLE_LSD, false);
    auto session = ownBuilder.GetSession();
    WritePatternFile(config.CacheFolder() + "/a.bin", 2 * kPieceSize);
    auto ti = MakeTorrent(config.CacheFolder(), "a.bin", kPieceSize);
    lt::torrent_handle handle = session->add_torrent(ParamsFor(ti, config.CacheFolder()));
    ASSERT_TRUE(WaitFor([&] { return StateIs(handle, lt::torrent_status::seeding); }));

    // An answer requested before the reset, delivered after it.
    handle.save_resume_data();
    std::vector<lt::alert*> answers;
    // Popping again invalidates the alerts popped before. The wait ends with the first batch that
    // holds an answer, and nothing is popped afterwards, so the kept pointers stay valid for all
    // the calls below.
    ASSERT_TRUE(WaitFor([&] {
        std::vector<lt::alert*> alerts;
        session->pop_alerts(&alerts);
        for (lt::alert* a : alerts) {
            if (a->type() == lt::save_resume_data_alert::alert_type) answers.push_back(a);
        }
        return !answers.empty();
    }));
    engine.SetPending(0);
    engine.HandleAlerts(answers, false);
    EXPECT_EQ(engine.Pending(), 0);
    // The same alert serves as a second late answer. A plain decrement would have reached -2 by
    // now.
    engine.HandleAlerts(answers, false);  // and once more
    EXPECT_EQ(engine.Pending(), 0);

    // With one request outstanding, its answer ends the wait as before.
    engine.SetPending(1);
    engine.HandleAlerts(answers, false);
    EXPECT_EQ(engine.Pending(), 0);
}

TEST_F(EngineTest, DownloadFromAPeerFinishesAndSavesResumeData) {
    // A seeder built the same way, on its own port, with the data.
    TempFolder seederDir;
    // The seeder has its own port and folder, so the two sessions can listen at the same time and
    // the engine's cache starts without the file.
    FakeConfigurator seederConfig;
    seederConfig.SetMode(Types::UpdaterMode::Updater);
    seederConfig.SetDhtListenAddress({"127.0.0.1", FreeLoopbackPort()});
    seederConfig.SetCacheFolder(seederDir.Path());
    seederConfig.SetWorkingFolder(seederDir.Path());
    // 6 * 16384 + 123 bytes make seven pieces, the last with only 123 bytes, so the download also
    // covers a short final piece.
    const std::vector<char> data = WritePatternFile(seederDir / "pkg.bin", 6 * kPieceSize + 123, 7);
    auto ti = MakeTorrent(seederDir.Path(), "pkg.bin", kPieceSize);
    BTEngineSessionBuilderImpl seederBuilder(&seederConfig);
    // With discovery off on the seeder, the direct connection made below is what brings the two
    // sessions together.
    seederBuilder.SetBool(ENABLE_DHT, false);
    seederBuilder.SetBool(ENABLE_LSD, false);
    auto seeder = seederBuilder.GetSession();
    lt::torrent_handle seed = seeder->add_torrent(ParamsFor(ti, seederDir.Path()));
    // The seeder must have finished checking its data before the engine connects, or it would have
    // no pieces to offer yet.
    ASSERT_TRUE(WaitFor([&] { return StateIs(seed, lt::torrent_status::seeding); }));

    BTDownloadInfo info;
    std::future<BTResult> result = info.result.get_future();
    StartAndWaitLoaded();
    engine.Register(ti, info);
    lt::torrent_handle handle = engine.Add(ParamsFor(ti, config.CacheFolder()));
    // The port configured as the DHT address is also the one on which the seeder accepts peers.
    handle.connect_peer({boost::asio::ip::make_address("127.0.0.1"), seederConfig.GetDhtListen().port});

    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const BTResult got = result.get();
    EXPECT_EQ(got.path, config.CacheFolder() + "/pkg.bin");
    EXPECT_EQ(got.size, data.size());
    // Compares the bytes on disk and not just the size, since a preallocated file could have the
    // full size without the data.
    EXPECT_EQ(ReadBytes(got.path), data);

    // Finished: half the connections, and resume data asked for and written.
    const std::string resume = config.WorkingFolder() + "/" + hash_to_string(ti->info_hashes().v1) + ".resume";
    // The result can arrive before the resume data, which is asked for at the finish and written
    // only when libtorrent answers, so the file has to be waited for.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(resume); }));
    EXPECT_TRUE(WaitFor([&] { return handle.max_connections() == 25; }));
    EXPECT_TRUE(log.Contains("Start seeding torrent: pkg.bin", kDebug));
    EXPECT_TRUE(log.Contains("pkg.bin FINISHED!", kDebug));
    // The answer to the request made at the finish has been counted down again, so a later stop
    // does not wait for it.
    EXPECT_TRUE(WaitFor([&] { return engine.Pending() == 0; }));
}

// Lifecycle through the module framework.

class EngineModuleTest : public ::testing::Test {
protected:
    // The registry is shared by the whole process. It is emptied before each test and after it, so
    // modules registered elsewhere do not get in and these do not stay behind.
    void SetUp() override { Korvane::Bax::ModuleRegistry::Get().Destroy(true); }
    void TearDown() override { Korvane::Bax::ModuleRegistry::Get().Destroy(true); }
    TempFolder dir;
    LogCapture log;
};

TEST_F(EngineModuleTest, FinalizeStopsTheEngineAndGivesTheConfiguratorBack) {
    using Korvane::Bax::RegisterModule;
    // Both modules are registered before the manager starts them, and the configuration is filled
    // in between, so the engine finds a complete configurator.
    RegisterModule<>("Configurator", {typeid(Configurator)}).CreateFromFunc<&FakeConfigurator::Create>();
    auto& config = *FakeConfigurator::Instance();
    config.SetMode(Types::UpdaterMode::Updater);
    config.SetDhtListenAddress({"127.0.0.1", FreeLoopbackPort()});
    config.SetFolder(dir.Path());
    RegisterModule<>("BTEngine", {typeid(BTEngine)}).CreateFromFunc<&Korvane::Bax::CreateBTEngine>();

    Korvane::Bax::ModuleManager manager;
    manager.StartAllModules();
    Korvane::Bax::ModulePtr module = manager.GetModule<BTEngine>();
    auto* engine = dynamic_cast<BTEngine*>(module.get());
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->GetState(), 0);  // Start starts nothing
    engine->ReloadSettings();
    EXPECT_EQ(engine->GetState(), 1);
    ASSERT_TRUE(WaitFor([&] { return log.Contains("Session is loaded", kInfo); }));
    // The test's handle has to go before Destroy, which refuses to finish while one is held. The
    // raw engine pointer must not be used from here on.
    module.reset();

    manager.Destroy();  // throws when a handle is still held
    // The exit line and the state file show that destroying the modules stops a running engine,
    // and does so while the configurator can still tell it where to write.
    EXPECT_TRUE(log.Contains("exit requested...", kInfo));
    EXPECT_TRUE(fs::is_regular_file(dir / ".kuss"));
}

TEST_F(EngineModuleTest, StartWithoutConfiguratorFails) {
    using Korvane::Bax::RegisterModule;
    // Only the engine is registered, so its request for a Configurator cannot be met when the
    // modules are started.
    RegisterModule<>("BTEngine", {typeid(BTEngine)}).CreateFromFunc<&Korvane::Bax::CreateBTEngine>();
    Korvane::Bax::ModuleManager manager;
    try {
        manager.StartAllModules();
        FAIL() << "no exception";
    } catch (const Korvane::Bax::ModuleException& e) {
        // Only the beginning is compared because the rest names the type, whose spelling depends
        // on the compiler.
        EXPECT_THAT(e.what(), ::testing::StartsWith("Couldn't get interface for type "));
    }
    // Tearing down must also work after a start that failed halfway.
    manager.Destroy();
}

}  // namespace
