// Seeding and magnet downloads with real engines on loopback: an agent
// engine on 127.0.0.2 seeds what the torrent factory made of its cached
// file, an updater engine on 127.0.0.1 downloads it by magnet link, dialling
// the agent at its own BitTorrent port.

#include <ifaddrs.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "BTTestSupport.h"
#include "brain/DeliveryFakes.h"
#include "modules/BTEngine/impl/BTEngineImpl.h"
#include "modules/TorrentFactory/impl/TorrentCreationFactoryImpl.h"
#include "modules/TorrentFactory/impl/TorrentCreationImpl.h"
#include "modules/UpdaterBrain/impl/PackageDeliveryStrategy.h"
#include "utils/Utils.h"

namespace {

using namespace BTTest;
namespace lt = libtorrent;
namespace fs = boost::filesystem;

class TestEngine : public BTEngineImpl {
public:
    void Hold(Korvane::Bax::Module& module) {
        configurator = Korvane::Bax::InterfacePtr<Configurator>(Korvane::Bax::ModulePtr(&module), this);
    }
    BTEngineSessionBuilder& Builder() {
        std::lock_guard<Korvane::Mutex> lock(mutex);
        return *builder;
    }
    bool IsRegistered(const std::string& name) {
        std::lock_guard<Korvane::Mutex> lock(mutex);
        return std::any_of(downloads.begin(), downloads.end(), [&](const auto& e) { return e.second.name == name; });
    }
    std::size_t Distributions() {
        std::lock_guard<Korvane::Mutex> lock(mutex);
        return distributions.size();
    }
    lt::torrent_handle Handle(const std::string& torrentPath) {
        std::lock_guard<Korvane::Mutex> lock(mutex);
        return distributions.at(torrentPath);
    }
    void Remove(const lt::torrent_handle& handle) {
        std::lock_guard<Korvane::Mutex> lock(mutex);
        session->remove_torrent(handle);
    }
    std::vector<lt::torrent_handle> Torrents() {
        std::lock_guard<Korvane::Mutex> lock(mutex);
        return session->get_torrents();
    }
    lt::torrent_handle Find(const lt::sha1_hash& hash) {
        std::lock_guard<Korvane::Mutex> lock(mutex);
        return session->find_torrent(hash);
    }
    void ApplySettings(const lt::settings_pack& settings) {
        std::lock_guard<Korvane::Mutex> lock(mutex);
        session->apply_settings(settings);
    }
};

lt::sha1_hash MagnetHash(const std::string& magnet) { return lt::parse_magnet_uri(magnet).info_hashes.v1; }

// Set in the environment of a child run of this test program; holds what
// the child is for.
constexpr char kChildVariable[] = "KORVANE_BTENGINE_CHILD";

bool IsChildRun() { return std::getenv(kChildVariable) != nullptr; }

std::string ChildPurpose() {
    const char* value = std::getenv(kChildVariable);
    return value != nullptr ? value : "";
}

std::string Unshare(const std::string& flags);

// The `unshare` words that give a child a network namespace of its own
// (adding a user namespace when not root); empty when not permitted here.
std::string UnshareNetwork() { return Unshare("-n"); }

// The `unshare` words that give a child the namespaces of `flags`, adding a
// user namespace when not root; empty when not permitted here.
std::string Unshare(const std::string& flags) {
    for (const std::string& command : {"unshare " + flags, "unshare -r " + flags}) {
        const int status = std::system((command + " true >/dev/null 2>&1").c_str());
        if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return command;
    }
    return "";
}

// Whether host lookups may leave a network namespace through a local
// resolver daemon (systemd-resolved answers over a unix socket).
bool LookupsMayLeaveTheNamespace() {
    std::ifstream nsswitch("/etc/nsswitch.conf");
    for (std::string line; std::getline(nsswitch, line);) {
        if (line.rfind("hosts:", 0) == 0) return line.find("resolve") != std::string::npos;
    }
    return false;
}

// Names of the network interfaces this process sees.
std::vector<std::string> NetworkInterfaces() {
    std::vector<std::string> names;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return names;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (std::find(names.begin(), names.end(), entry->ifa_name) == names.end()) names.push_back(entry->ifa_name);
    }
    ::freeifaddrs(list);
    return names;
}

// Runs the current test alone in a child of this program behind `wrapper`;
// the child's exit status (0: its test passed).
int RunCurrentTestInChild(const std::string& wrapper, const std::string& purpose = "1") {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string command = std::string("env ") + kChildVariable + "=" + purpose + " " + wrapper + " '" + self +
                                "' --gtest_filter='" + test->test_suite_name() + "." + test->name() + "'";
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Ready(std::future<BTResult>& future) {
    return future.wait_for(std::chrono::seconds::zero()) == std::future_status::ready;
}

// A port number free on 127.0.0.1, 127.0.0.2 and 127.0.0.3 a moment ago.
std::uint16_t PortFreeOnBoth() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const std::uint16_t port = FreeLoopbackPort();
        bool free = true;
        for (const std::uint32_t host : {0x7F000002u, 0x7F000003u}) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(host);
            address.sin_port = htons(port);
            free = free && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
            ::close(fd);
        }
        if (free) return port;
    }
    throw std::runtime_error("no port free on the loopback addresses");
}

// One engine with its own folders and settings.
struct Node {
    Node(Types::UpdaterMode mode, const std::string& host, std::uint16_t port) {
        config.SetMode(mode);
        config.SetDhtListenAddress({host, port});
        config.SetCacheFolder(dir / "cache");
        config.SetWorkingFolder(dir / "work");
        fs::create_directory(config.CacheFolder());
        fs::create_directory(config.WorkingFolder());
        engine.Hold(config);
    }
    ~Node() { engine.Shutdown(); }
    std::string Cache(const std::string& name) const { return config.CacheFolder() + "/" + name; }
    // Where a magnet download writes until its caller keeps it.
    std::string Partial(const std::string& name) const { return config.CacheFolder() + "/partial/" + name; }
    std::string Resume(const lt::sha1_hash& hash) const {
        return config.WorkingFolder() + "/" + hash_to_string(hash) + ".resume";
    }

    TempFolder dir;
    FakeConfigurator config;
    TestEngine engine;
};

// Makes the torrent of a cached file as the brain does, through the factory.
std::string Share(Node& node, const std::string& name, std::string& magnet) {
    TorrentCreationFactoryImpl factory;
    std::string dst;
    if (!factory.CreateMagnet(node.Cache(name), magnet, dst)) throw std::runtime_error("CreateMagnet failed");
    return dst;
}

class SeedingTest : public ::testing::Test {
protected:
    SeedingTest() : node(Types::UpdaterMode::UpdaterAgent, "127.0.0.1", FreeLoopbackPort()) {
        node.engine.ReloadSettings();
        EXPECT_TRUE(WaitFor([&] { return log.Contains("Session is loaded", kInfo); }));
    }
    LogCapture log;
    Node node;
};

TEST_F(SeedingTest, DistributeCheckAndDelete) {
    const std::vector<char> data = WritePatternFile(node.Cache("a.zip"), 5 * 1024 * 1024 + 11);
    std::string magnet;
    const std::string dst = Share(node, "a.zip", magnet);

    EXPECT_FALSE(node.engine.IsDistributionActive(dst));
    ASSERT_TRUE(node.engine.DistributeFile("a.zip", dst));
    EXPECT_TRUE(log.Contains(" Distribute a.zip using " + dst, kInfo));
    EXPECT_TRUE(log.Contains("Adding torrent: " + dst, kInfo));
    EXPECT_TRUE(log.Contains(dst + " successfully added", kInfo));
    EXPECT_TRUE(node.engine.IsDistributionActive(dst));
    const lt::torrent_handle handle = node.engine.Handle(dst);
    EXPECT_EQ(handle.max_connections(), 50);
    ASSERT_TRUE(WaitFor([&] { return handle.status().state == lt::torrent_status::seeding; }));

    // Again: the same torrent, one entry, the limits applied again.
    handle.set_max_connections(7);
    ASSERT_TRUE(node.engine.DistributeFile("a.zip", dst));
    EXPECT_EQ(node.engine.Distributions(), 1u);
    EXPECT_EQ(node.engine.Handle(dst), handle);
    EXPECT_EQ(handle.max_connections(), 50);

    // A stop saves its resume data; a reload empties the table.
    node.engine.ReloadSettings();
    EXPECT_FALSE(node.engine.IsDistributionActive(dst));
    const lt::sha1_hash hash = lt::torrent_info(dst).info_hashes().v1;
    ASSERT_TRUE(fs::is_regular_file(node.Resume(hash)));
    log.Clear();
    ASSERT_TRUE(node.engine.DistributeFile("a.zip", dst));
    EXPECT_TRUE(log.Contains("Resume torrent: " + dst, kInfo));
    EXPECT_TRUE(node.engine.IsDistributionActive(dst));

    log.Clear();
    EXPECT_TRUE(node.engine.DeleteDistribution(dst));
    EXPECT_TRUE(log.Contains("Deleted resume file '\"" + node.Resume(hash) + "\"'", kInfo));
    EXPECT_TRUE(log.Contains("Torrent '" + dst + "' removed.", kDebug));
    EXPECT_FALSE(node.engine.IsDistributionActive(dst));
    EXPECT_EQ(node.engine.Distributions(), 0u);
    EXPECT_FALSE(fs::exists(dst));
    EXPECT_FALSE(fs::exists(node.Resume(hash)));
    EXPECT_EQ(ReadBytes(node.Cache("a.zip")), data);  // the package stays
    EXPECT_TRUE(WaitFor([&] { return node.engine.Torrents().empty(); }));
}

// A torrent that is not in the session, or whose file is gone already (a
// second removal), is removed without an error: a healthy run logs none.
TEST_F(SeedingTest, DeleteWithoutDistributionOrASecondTimeIsNoError) {
    const std::string dst = node.Cache("x.zip.dst");
    std::ofstream(dst) << "x";
    EXPECT_TRUE(node.engine.DeleteDistribution(dst));
    EXPECT_TRUE(log.Contains("torrent '" + dst + "' not present.", kDebug));
    EXPECT_FALSE(fs::exists(dst));

    EXPECT_TRUE(node.engine.DeleteDistribution(dst));
    EXPECT_TRUE(log.Contains("Torrent '" + dst + "' was already gone.", kDebug));
    EXPECT_TRUE(log.Texts(kError).empty());
}

TEST_F(SeedingTest, DeleteOfAStaleEntryOrWithoutResumeFile) {
    WritePatternFile(node.Cache("b.zip"), 1000);
    std::string magnet;
    const std::string dst = Share(node, "b.zip", magnet);
    const std::string resume = node.Resume(lt::torrent_info(dst).info_hashes().v1);

    // The torrent leaves the session another way: the entry goes stale.
    ASSERT_TRUE(node.engine.DistributeFile("b.zip", dst));
    node.engine.Remove(node.engine.Handle(dst));
    ASSERT_TRUE(WaitFor([&] { return !node.engine.IsDistributionActive(dst); }));
    std::ofstream(dst + ".keep") << "";
    fs::copy_file(dst, dst + ".keep", fs::copy_options::overwrite_existing);
    EXPECT_TRUE(node.engine.DeleteDistribution(dst));
    EXPECT_TRUE(log.Contains("handle for '" + dst + "' is not valid.", kError));
    EXPECT_EQ(node.engine.Distributions(), 1u);

    // Seeded again, and deleted before any resume data was written.
    fs::rename(dst + ".keep", dst);
    ASSERT_TRUE(node.engine.DistributeFile("b.zip", dst));
    fs::remove(resume);
    EXPECT_TRUE(node.engine.DeleteDistribution(dst));
    EXPECT_TRUE(log.Contains("Could not find resume file '\"" + resume + "\"'", kWarning));
    EXPECT_EQ(node.engine.Distributions(), 0u);
}

// A reload rebuilds the session and empties the table of distributions, but
// the resume file it saved still goes with the package: the torrent file
// names it.
TEST_F(SeedingTest, ResumeDataGoesWithThePackageAlsoAfterAReload) {
    WritePatternFile(node.Cache("r.zip"), 200000);
    std::string magnet;
    const std::string dst = Share(node, "r.zip", magnet);
    const std::string resume = node.Resume(lt::torrent_info(dst).info_hashes().v1);
    ASSERT_TRUE(node.engine.DistributeFile("r.zip", dst));
    const lt::torrent_handle handle = node.engine.Handle(dst);
    ASSERT_TRUE(WaitFor([&] { return handle.status().state == lt::torrent_status::seeding; }));
    node.engine.ReloadSettings();
    ASSERT_TRUE(fs::exists(resume));
    ASSERT_FALSE(node.engine.IsDistributionActive(dst));

    EXPECT_TRUE(node.engine.DeleteDistribution(dst));
    EXPECT_FALSE(fs::exists(resume));
    EXPECT_FALSE(fs::exists(dst));
    EXPECT_TRUE(fs::exists(node.Cache("r.zip")));
}

TEST_F(SeedingTest, TorrentFilesThatCannotBeUsed) {
    EXPECT_THROW(node.engine.DistributeFile("none.zip", node.Cache("none.zip.dst")), boost::system::system_error);
    std::ofstream(node.Cache("junk.zip.dst")) << "not a torrent";
    EXPECT_THROW(node.engine.DistributeFile("junk.zip", node.Cache("junk.zip.dst")), boost::system::system_error);
    EXPECT_EQ(node.engine.Distributions(), 0u);
}

TEST_F(SeedingTest, ResumeFilesThatCannotBeUsedAreIgnored) {
    WritePatternFile(node.Cache("c.zip"), 70000);
    std::string magnet;
    const std::string dst = Share(node, "c.zip", magnet);
    const std::string resume = node.Resume(lt::torrent_info(dst).info_hashes().v1);

    std::ofstream(resume) << "not bencoded";
    ASSERT_TRUE(node.engine.DistributeFile("c.zip", dst));
    EXPECT_TRUE(log.ContainsPart("Failed to resume torrent: " + dst + " : ", kInfo));
    EXPECT_TRUE(node.engine.IsDistributionActive(dst));

    log.Clear();
    std::ofstream(resume, std::ios::trunc) << std::string(8000001, 'x');
    ASSERT_TRUE(node.engine.DistributeFile("c.zip", dst));
    EXPECT_FALSE(log.ContainsPart("resume torrent"));
    EXPECT_FALSE(log.ContainsPart("Resume torrent"));
    const lt::torrent_handle handle = node.engine.Handle(dst);
    EXPECT_TRUE(WaitFor([&] { return handle.status().state == lt::torrent_status::seeding; }));
}

// ----- Magnet downloads between two engines ------------------------------------

class MagnetTest : public ::testing::Test {
protected:
    MagnetTest()
        : port(PortFreeOnBoth()),
          agent(Types::UpdaterMode::UpdaterAgent, "127.0.0.2", port),
          updater(Types::UpdaterMode::Updater, "127.0.0.1", port) {
        // The agent is listed at its peer API port; it is dialled at ours.
        updater.config.SetAgents({{"127.0.0.2", 18018}});
        agent.engine.ReloadSettings();
        updater.engine.ReloadSettings();
        EXPECT_TRUE(WaitFor([&] {
            const auto texts = log.Texts();
            return std::count(texts.begin(), texts.end(), "Session is loaded") == 2;
        }));
    }

    // The agent (or `seeder`) seeds its cached file `name`; returns the
    // magnet link.
    std::string Seed(const std::string& name, std::size_t size, std::vector<char>* data = nullptr,
                     Node* seeder = nullptr) {
        Node& node = seeder ? *seeder : agent;
        std::vector<char> bytes = WritePatternFile(node.Cache(name), size, static_cast<int>(size % 97));
        if (data) *data = std::move(bytes);
        std::string magnet;
        const std::string dst = Share(node, name, magnet);
        if (!node.engine.DistributeFile(name, dst)) throw std::runtime_error("DistributeFile failed");
        const lt::torrent_handle handle = node.engine.Handle(dst);
        if (!WaitFor([&] { return handle.status().state == lt::torrent_status::seeding; })) {
            throw std::runtime_error("the agent does not seed");
        }
        return magnet;
    }

    LogCapture log;
    std::uint16_t port;
    Node agent;
    Node updater;
};

TEST_F(MagnetTest, DownloadArrivesWholeWithGrowingProgressAndResumeData) {
    std::vector<char> data;
    const std::string magnet = Seed("pkg.bin", 24 * 1024 * 1024 + 5, &data);
    // Slow enough to watch the progress move.
    agent.engine.Builder().SetInt(UPLOAD_LIMIT, 8000);
    ASSERT_TRUE(agent.engine.DistributeFile("pkg.bin", agent.Cache("pkg.bin.dst")));

    BTDownloadInfo info;
    std::future<BTResult> result = info.result.get_future();
    ASSERT_TRUE(updater.engine.DownloadByMagnet("pkg.bin", magnet, info));
    EXPECT_TRUE(log.Contains(" Downloading magnet " + magnet, kInfo));
    EXPECT_TRUE(log.Contains("magnet successfully added " + magnet, kInfo));
    EXPECT_TRUE(updater.engine.IsRegistered("pkg.bin"));

    // A second caller under the same name is accepted and never served.
    BTDownloadInfo second;
    std::future<BTResult> secondResult = second.result.get_future();
    EXPECT_TRUE(updater.engine.DownloadByMagnet("pkg.bin", magnet, second));

    std::vector<double> seen;
    ASSERT_TRUE(WaitFor(
        [&] {
            if (Ready(result)) return true;
            seen.push_back(info.progress.load());
            return false;
        },
        std::chrono::seconds(90), std::chrono::milliseconds(20)));
    const BTResult got = result.get();
    EXPECT_EQ(got.path, updater.Partial("pkg.bin"));
    EXPECT_EQ(got.size, data.size());
    EXPECT_TRUE(ReadBytes(got.path) == data);
    EXPECT_FALSE(updater.engine.IsRegistered("pkg.bin"));

    // What the engine promises about the progress, however many samples a
    // machine happens to take: it starts below 100 %, never decreases and
    // never passes 100 % (the delivery itself does not set it).
    ASSERT_FALSE(seen.empty());
    seen.push_back(info.progress.load());
    EXPECT_LT(seen.front(), 100.0);
    for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_LE(seen[i - 1], seen[i]) << i;
    EXPECT_GE(seen.front(), 0.0);
    EXPECT_LE(seen.back(), 100.0);
    EXPECT_EQ(secondResult.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    const lt::sha1_hash hash = lt::torrent_info(agent.Cache("pkg.bin.dst")).info_hashes().v1;
    EXPECT_TRUE(WaitFor([&] { return fs::exists(updater.Resume(hash)); }));
}

// A magnet download is partial until its caller has checked it: it arrives
// in the folder of partial downloads, and KeepDownload takes it into the
// cache, its torrent out of the session and its resume data away, so that
// seeding the cached file starts from its own torrent and a check.
TEST_F(MagnetTest, ADownloadArrivesInThePartialFolderAndIsKeptInTheCacheWithoutItsTorrent) {
    std::vector<char> data;
    const std::string magnet = Seed("kept.bin", 2 * 1024 * 1024 + 5, &data);
    const lt::sha1_hash hash = MagnetHash(magnet);
    BTDownloadInfo info;
    std::future<BTResult> result = info.result.get_future();
    ASSERT_TRUE(updater.engine.DownloadByMagnet("kept.bin", magnet, info));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    std::string path = result.get().path;
    EXPECT_EQ(path, updater.Partial("kept.bin"));
    EXPECT_FALSE(fs::exists(updater.Cache("kept.bin")));
    EXPECT_EQ(fs::status(updater.Partial("")).permissions(), fs::owner_all);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(updater.Resume(hash)); }));

    ASSERT_TRUE(updater.engine.KeepDownload(magnet, path));
    EXPECT_EQ(path, updater.Cache("kept.bin"));
    EXPECT_TRUE(ReadBytes(path) == data);
    EXPECT_FALSE(fs::exists(updater.Partial("kept.bin")));
    EXPECT_FALSE(fs::exists(updater.Resume(hash)));
    EXPECT_TRUE(WaitFor([&] { return !updater.engine.Find(hash).is_valid(); }));
}

TEST_F(MagnetTest, FileNameWithBackslashes) {
    std::vector<char> data;
    const std::string name = "patch\\1.2\\3.zip";
    const std::string magnet = Seed(name, 3 * 1024 * 1024 + 9, &data);

    BTDownloadInfo info;
    std::future<BTResult> result = info.result.get_future();
    ASSERT_TRUE(updater.engine.DownloadByMagnet(name, magnet, info));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const BTResult got = result.get();
    EXPECT_EQ(got.path, updater.Partial("patch1.23.zip"));
    EXPECT_TRUE(ReadBytes(got.path) == data);
    EXPECT_EQ(got.size, data.size());
}

TEST_F(MagnetTest, TextThatIsNoMagnet) {
    BTDownloadInfo info;
    EXPECT_FALSE(updater.engine.DownloadByMagnet("pkg.bin", "http://127.0.0.1/not-a-magnet", info));
    EXPECT_TRUE(log.ContainsPart("parse_magnet_uri failed - ", kError));
    EXPECT_FALSE(updater.engine.IsRegistered("pkg.bin"));
    EXPECT_TRUE(updater.engine.Torrents().empty());
}

TEST_F(MagnetTest, MetadataOfAnotherFileIsRefusedAndWritesNothing) {
    const std::string magnet = Seed("other.bin", 2 * 1024 * 1024);
    // The downloader holds a file of that name already: it must stay as it is.
    const std::vector<char> mine = WritePatternFile(updater.Cache("other.bin"), 1000, 5);

    BTDownloadInfo info;
    std::future<BTResult> result = info.result.get_future();
    ASSERT_TRUE(updater.engine.DownloadByMagnet("pkg.bin", magnet, info));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    try {
        result.get();
        FAIL() << "no refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "magnet for 'pkg.bin' refused: it names 'other.bin', not 'pkg.bin'");
    }
    EXPECT_FALSE(updater.engine.IsRegistered("pkg.bin"));
    EXPECT_TRUE(WaitFor([&] { return updater.engine.Torrents().empty(); }));
    EXPECT_TRUE(ReadBytes(updater.Cache("other.bin")) == mine);
    EXPECT_FALSE(fs::exists(updater.Partial("pkg.bin")));
}

TEST_F(MagnetTest, MetadataOfSeveralFilesIsRefused) {
    fs::create_directories(agent.Cache("bundle"));
    WritePatternFile(agent.Cache("bundle/one.bin"), 30000, 1);
    WritePatternFile(agent.Cache("bundle/two.bin"), 30000, 2);
    TorrentCreationImpl builder;
    builder.SetCreator("test");
    builder.SetPath(agent.Cache("bundle"));
    builder.SetOutFile(agent.Cache("bundle.dst"));
    builder.Generate();
    ASSERT_TRUE(agent.engine.DistributeFile("bundle", agent.Cache("bundle.dst")));

    BTDownloadInfo info;
    std::future<BTResult> result = info.result.get_future();
    ASSERT_TRUE(updater.engine.DownloadByMagnet("bundle", builder.GetMagnet(), info));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_THROW(result.get(), std::runtime_error);
    EXPECT_TRUE(log.Contains("magnet for 'bundle' refused: it holds 2 files, not one", kError));
    EXPECT_FALSE(fs::exists(updater.Partial("bundle")));
}

TEST_F(MagnetTest, AgentVanishesThenCallerLeavesThenALaterAttemptFinishes) {
    std::vector<char> data;
    const std::string magnet = Seed("big.bin", 64 * 1024 * 1024, &data);
    // Slow enough (400 kB/s: minutes for the file) that the transfer cannot
    // end while a loaded machine shuts the agent down.
    agent.engine.Builder().SetInt(UPLOAD_LIMIT, 400);
    ASSERT_TRUE(agent.engine.DistributeFile("big.bin", agent.Cache("big.bin.dst")));
    {
        auto info = std::make_unique<BTDownloadInfo>();
        std::future<BTResult> result = info->result.get_future();
        ASSERT_TRUE(updater.engine.DownloadByMagnet("big.bin", magnet, *info));
        ASSERT_TRUE(WaitFor([&] { return info->progress.load() > 0.0; }, std::chrono::seconds(60)));

        agent.engine.Shutdown();  // the agent goes away mid-transfer
        // The updater loses its only peer: nothing more can arrive.
        const lt::torrent_handle handle = updater.engine.Find(MagnetHash(magnet));
        ASSERT_TRUE(handle.is_valid());
        ASSERT_TRUE(WaitFor([&] { return handle.status().num_peers == 0; }, std::chrono::seconds(60)));
        const double stalled = info->progress.load();
        ASSERT_LT(stalled, 100.0);
        EXPECT_FALSE(Ready(result));
        EXPECT_TRUE(updater.engine.IsRegistered("big.bin"));
        // The caller gives up: its record goes while still registered.
        info.reset();
    }
    EXPECT_TRUE(WaitFor([&] { return !updater.engine.IsRegistered("big.bin"); }));

    // The agent returns; the next attempt reuses the torrent and finishes.
    agent.engine.ReloadSettings();
    agent.engine.Builder().SetInt(UPLOAD_LIMIT, 4000);
    ASSERT_TRUE(agent.engine.DistributeFile("big.bin", agent.Cache("big.bin.dst")));
    BTDownloadInfo again;
    std::future<BTResult> result = again.result.get_future();
    ASSERT_TRUE(updater.engine.DownloadByMagnet("big.bin", magnet, again));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_TRUE(ReadBytes(result.get().path) == data);
}

// libtorrent takes an auto-managed torrent out of upload mode on its own
// (after optimistic_disk_retry, ten minutes by default). A magnet whose
// metadata arrives only after that must still write nothing before its
// metadata has been checked.
TEST_F(MagnetTest, MetadataThatArrivesLateIsStillCheckedBeforeAnythingIsWritten) {
    const std::string magnet = Seed("other.bin", 2 * 1024 * 1024);
    // An updater that knows no agent (no dial, no DHT bootstrap): it meets
    // the agent only when the test connects them.
    Node late(Types::UpdaterMode::Updater, "127.0.0.1", FreeLoopbackPort());
    late.engine.ReloadSettings();
    const std::vector<char> mine = WritePatternFile(late.Cache("other.bin"), 1000, 5);
    lt::settings_pack settings;
    settings.set_int(lt::settings_pack::optimistic_disk_retry, 1);
    settings.set_bool(lt::settings_pack::enable_lsd, false);  // nor found on the local network
    late.engine.ApplySettings(settings);

    BTDownloadInfo info;
    std::future<BTResult> result = info.result.get_future();
    ASSERT_TRUE(late.engine.DownloadByMagnet("pkg.bin", magnet, info));
    const lt::torrent_handle handle = late.engine.Find(MagnetHash(magnet));
    ASSERT_TRUE(handle.is_valid());
    // Several retry periods of libtorrent's own clock, which advances the
    // active time in the same once-a-second tick that would lift upload mode.
    ASSERT_TRUE(
        WaitFor([&] { return handle.status().active_duration >= std::chrono::seconds(4); }, std::chrono::seconds(60)));
    EXPECT_TRUE(handle.flags() & lt::torrent_flags::upload_mode);

    handle.connect_peer({boost::asio::ip::make_address("127.0.0.2"), port});
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_THROW(result.get(), std::runtime_error);
    EXPECT_TRUE(log.Contains("magnet for 'pkg.bin' refused: it names 'other.bin', not 'pkg.bin'", kError));
    EXPECT_TRUE(WaitFor([&] { return late.engine.Torrents().empty(); }));
    EXPECT_TRUE(ReadBytes(late.Cache("other.bin")) == mine);
}

// A magnet torrent that failed (here its file could not be written) is not
// reused by the next attempt: it is taken out and added again.
TEST_F(MagnetTest, TorrentInAnErrorStateIsAddedAgain) {
    std::vector<char> data;
    const std::string magnet = Seed("pkg.bin", 3 * 1024 * 1024 + 1, &data);
    fs::create_directories(updater.Partial("pkg.bin") + "/in-the-way");
    const lt::sha1_hash hash = MagnetHash(magnet);
    {
        BTDownloadInfo info;
        ASSERT_TRUE(updater.engine.DownloadByMagnet("pkg.bin", magnet, info));
        ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(updater.engine.Find(hash).status().errc); }))
            << "the download did not fail";
        EXPECT_TRUE(updater.engine.IsRegistered("pkg.bin"));
    }  // the caller gives up

    fs::remove_all(updater.Partial("pkg.bin"));
    BTDownloadInfo again;
    std::future<BTResult> result = again.result.get_future();
    ASSERT_TRUE(updater.engine.DownloadByMagnet("pkg.bin", magnet, again));
    EXPECT_TRUE(log.ContainsPart("torrent pkg.bin is in an error state (", kWarning));
    EXPECT_TRUE(log.ContainsPart("), adding it again", kWarning));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const BTResult got = result.get();
    EXPECT_TRUE(ReadBytes(got.path) == data);
    EXPECT_FALSE(updater.engine.Find(hash).status().errc);
}

// Writes resume data for the torrent of `magnet` that names `banned` as
// banned peers, as files written by earlier builds may.
void WriteResume(const std::string& path, const std::string& magnet, const std::string& savePath,
                 const std::vector<lt::tcp::endpoint>& banned = {}) {
    lt::add_torrent_params params = lt::parse_magnet_uri(magnet);
    params.save_path = savePath;
    params.banned_peers = banned;
    const std::vector<char> buffer = lt::write_resume_data_buf(params);
    std::ofstream(path, std::ios::binary).write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
}

// Overwrites the file at `path` in place (same inode: a seeding session that
// maps the file serves the new bytes).
void OverwriteInPlace(const std::string& path, const std::vector<char>& data) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Lazily unmounts the file system mounted at `path` when it goes.
struct MountGuard {
    std::string path;
    ~MountGuard() {
        if (!path.empty()) ::umount2(path.c_str(), MNT_DETACH);
    }
};

// The updater's cache fills up during a download: a 3 MiB tmpfs in a mount
// namespace of the child's own where that is permitted, else a file size
// limit of 3 MiB. The download ends at once with BTLocalFileError naming
// the file and the system's error, logged in one error line; the torrent,
// its file and its resume file go, while a package the updater seeds from
// its cache stays.
TEST_F(MagnetTest, AFullDiskEndsTheDownloadAtOnceAndRemovesItsTorrentAndItsFiles) {
    if (!IsChildRun()) {
        const std::string wrapper = Unshare("-m");
        EXPECT_EQ(RunCurrentTestInChild(wrapper, wrapper.empty() ? "full-disk-rlimit" : "full-disk-tmpfs"), 0);
        return;
    }
    const std::string magnet = Seed("pkg.bin", 8 * 1024 * 1024);
    const lt::sha1_hash hash = MagnetHash(magnet);
    MountGuard guard;
    // Mounts only inside the mount namespace made for this child.
    if (ChildPurpose() == "full-disk-tmpfs" && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("korvane-test", updater.config.CacheFolder().c_str(), "tmpfs", 0, "size=3m") == 0) {
        guard.path = updater.config.CacheFolder();
    } else {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{3 * 1024 * 1024, 3 * 1024 * 1024};
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    std::cout << (guard.path.empty() ? "RLIMIT_FSIZE of 3 MiB" : "tmpfs of 3 MiB") << std::endl;

    // A package the updater has cached and seeds.
    const std::vector<char> cached = WritePatternFile(updater.Cache("cached.bin"), 64 * 1024, 3);
    std::string cachedMagnet;
    const std::string cachedTorrent = Share(updater, "cached.bin", cachedMagnet);
    ASSERT_TRUE(updater.engine.DistributeFile("cached.bin", cachedTorrent));
    // Resume data left by an earlier attempt.
    WriteResume(updater.Resume(hash), magnet, updater.config.CacheFolder());

    BTDownloadInfo info;
    std::future<BTResult> result = info.result.get_future();
    ASSERT_TRUE(updater.engine.DownloadByMagnet("pkg.bin", magnet, info));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // A file size limit already fails the sparse file's first truncation.
    const std::string error = guard.path.empty() ? "File too large" : "No space left on device";
    std::string reason;
    try {
        result.get();
        FAIL() << "the download did not fail";
    } catch (const BTLocalFileError& e) {
        reason = e.what();
    }
    EXPECT_EQ(reason.rfind("'pkg.bin' cannot be downloaded: file_", 0), 0u) << reason;
    EXPECT_TRUE(reason.size() > error.size() && reason.substr(reason.size() - error.size()) == error &&
                reason.find(" of '" + updater.Partial("pkg.bin") + "' failed: ") != std::string::npos)
        << reason;
    EXPECT_FALSE(updater.engine.IsRegistered("pkg.bin"));
    EXPECT_TRUE(WaitFor([&] { return !updater.engine.Find(hash).is_valid(); }));
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(updater.Partial("pkg.bin")); }));
    EXPECT_FALSE(fs::exists(updater.Resume(hash)));
    EXPECT_TRUE(log.Contains(reason, kError));
    const auto records = log.Records();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [&](const CapturedRecord& r) {
                                return r.severity == kError && r.message.find(error) != std::string::npos;
                            }),
              1);
    // The seeded package is left as it was.
    EXPECT_TRUE(updater.engine.IsDistributionActive(cachedTorrent));
    EXPECT_TRUE(ReadBytes(updater.Cache("cached.bin")) == cached);
}

// The agent's shared file goes bad for a while: the updater bans the agent,
// its only peer, for the corrupt piece. The download ends at once, its
// torrent and resume file go (the data file stays), and once the agent's
// file is sound again the next attempt finishes.
TEST_F(MagnetTest, TheOnlyPeerBannedEndsTheDownloadAndTheNextAttemptStartsAfresh) {
    std::vector<char> data;
    const std::string magnet = Seed("pkg.bin", 6 * 1024 * 1024 + 3, &data);
    const lt::sha1_hash hash = MagnetHash(magnet);
    std::vector<char> damaged = data;
    for (std::size_t i = 0; i < damaged.size(); i += 4096) damaged[i] = static_cast<char>(~damaged[i]);
    OverwriteInPlace(agent.Cache("pkg.bin"), damaged);
    // Resume data left by an earlier attempt.
    WriteResume(updater.Resume(hash), magnet, updater.config.CacheFolder());

    BTDownloadInfo info;
    std::future<BTResult> result = info.result.get_future();
    ASSERT_TRUE(updater.engine.DownloadByMagnet("pkg.bin", magnet, info));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const std::string reason = "'pkg.bin': its only peer 127.0.0.2 was banned for sending corrupt data";
    try {
        result.get();
        FAIL() << "the download did not fail";
    } catch (const BTLocalFileError& e) {
        FAIL() << "not a local failure: " << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), reason);
    }
    EXPECT_TRUE(log.Contains(reason, kError));
    EXPECT_FALSE(updater.engine.IsRegistered("pkg.bin"));
    EXPECT_TRUE(WaitFor([&] { return !updater.engine.Find(hash).is_valid(); }));
    EXPECT_FALSE(fs::exists(updater.Resume(hash)));
    EXPECT_TRUE(fs::exists(updater.Partial("pkg.bin")));

    OverwriteInPlace(agent.Cache("pkg.bin"), data);
    BTDownloadInfo again;
    std::future<BTResult> second = again.result.get_future();
    ASSERT_TRUE(updater.engine.DownloadByMagnet("pkg.bin", magnet, again));
    ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(ReadBytes(second.get().path) == data);
}

// One agent's file goes bad while another agent serves it sound: the
// updater bans the bad one and goes on with the other (the download is not
// ended), and the resume data written when it is complete holds no ban.
TEST_F(MagnetTest, ABanWhileAnotherPeerIsConnectedDoesNotEndTheDownload) {
    Node good(Types::UpdaterMode::UpdaterAgent, "127.0.0.3", port);
    good.engine.ReloadSettings();
    updater.config.SetAgents({{"127.0.0.2", 18018}, {"127.0.0.3", 18018}});

    // Small pieces, so that the bad agent alone sends some of them.
    const std::vector<char> data = WritePatternFile(agent.Cache("pkg.bin"), 2 * 1024 * 1024, 9);
    lt::file_storage files;
    lt::add_files(files, agent.Cache("pkg.bin"));
    lt::create_torrent creator(files, 16384, lt::create_torrent::v1_only);
    lt::set_piece_hashes(creator, agent.config.CacheFolder());
    std::vector<char> torrent;
    lt::bencode(std::back_inserter(torrent), creator.generate());
    const lt::torrent_info info(torrent, lt::from_span);
    const std::string magnet = lt::make_magnet_uri(info);
    for (Node* node : {&agent, &good}) {
        if (node == &good) fs::copy_file(agent.Cache("pkg.bin"), good.Cache("pkg.bin"));
        std::ofstream(node->Cache("pkg.bin.dst"), std::ios::binary).write(torrent.data(), torrent.size());
        ASSERT_TRUE(node->engine.DistributeFile("pkg.bin", node->Cache("pkg.bin.dst")));
        const lt::torrent_handle seeded = node->engine.Handle(node->Cache("pkg.bin.dst"));
        ASSERT_TRUE(WaitFor([&] { return seeded.status().state == lt::torrent_status::seeding; }));
    }
    std::vector<char> damaged = data;
    for (std::size_t i = 0; i < damaged.size(); i += 4096) damaged[i] = static_cast<char>(~damaged[i]);
    OverwriteInPlace(agent.Cache("pkg.bin"), damaged);
    // Both serve slowly enough that the good one is still connected when
    // the bad one is banned.
    agent.engine.Handle(agent.Cache("pkg.bin.dst")).set_upload_limit(40000);
    good.engine.Handle(good.Cache("pkg.bin.dst")).set_upload_limit(200000);

    BTDownloadInfo record;
    std::future<BTResult> result = record.result.get_future();
    ASSERT_TRUE(updater.engine.DownloadByMagnet("pkg.bin", magnet, record));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(90)), std::future_status::ready);
    EXPECT_TRUE(ReadBytes(result.get().path) == data);
    EXPECT_TRUE(log.ContainsPart("too many corrupt pieces"));
    EXPECT_FALSE(log.ContainsPart("was banned for sending corrupt data"));

    const std::string resume = updater.Resume(info.info_hashes().v1);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(resume); }));
    lt::error_code ec;
    const lt::add_torrent_params resumed = lt::read_resume_data(ReadBytes(resume), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(resumed.banned_peers.empty()) << resumed.banned_peers.size();
}

// A downloaded file deleted afterwards (as the delivery strategy deletes one
// that fails its hash check) is fetched again by the next attempt: the
// complete torrent that still reports the file as its own is not reused, and
// its resume data, which claims every piece, goes with it.
TEST_F(MagnetTest, DeletedFileIsFetchedAgain) {
    std::vector<char> data;
    const std::string magnet = Seed("pkg.bin", 3 * 1024 * 1024 + 7, &data);
    const lt::sha1_hash hash = MagnetHash(magnet);
    {
        BTDownloadInfo info;
        std::future<BTResult> result = info.result.get_future();
        ASSERT_TRUE(updater.engine.DownloadByMagnet("pkg.bin", magnet, info));
        ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        ASSERT_TRUE(ReadBytes(result.get().path) == data);
    }
    ASSERT_TRUE(WaitFor([&] { return fs::exists(updater.Resume(hash)); }));
    const lt::torrent_handle first = updater.engine.Find(hash);
    ASSERT_TRUE(first.is_valid());
    ASSERT_TRUE(fs::remove(updater.Partial("pkg.bin")));

    BTDownloadInfo again;
    std::future<BTResult> result = again.result.get_future();
    ASSERT_TRUE(updater.engine.DownloadByMagnet("pkg.bin", magnet, again));
    EXPECT_TRUE(log.Contains("the data of torrent pkg.bin is gone from disk, adding it again", kWarning));
    EXPECT_TRUE(WaitFor([&] { return !first.is_valid(); }));  // the complete torrent left the session
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const BTResult got = result.get();
    EXPECT_EQ(got.path, updater.Partial("pkg.bin"));
    EXPECT_EQ(got.size, data.size());
    EXPECT_TRUE(ReadBytes(got.path) == data);
    // The new torrent writes its own resume data once complete.
    EXPECT_TRUE(WaitFor([&] { return fs::exists(updater.Resume(hash)); }));
}

// The same after the session was rebuilt: no torrent of the magnet is left,
// only resume data that claims every piece of a file that is gone.
TEST_F(MagnetTest, DeletedFileIsFetchedAgainAfterAReload) {
    std::vector<char> data;
    const std::string magnet = Seed("pkg.bin", 2 * 1024 * 1024 + 3, &data);
    const lt::sha1_hash hash = MagnetHash(magnet);
    {
        BTDownloadInfo info;
        std::future<BTResult> result = info.result.get_future();
        ASSERT_TRUE(updater.engine.DownloadByMagnet("pkg.bin", magnet, info));
        ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
    ASSERT_TRUE(WaitFor([&] { return fs::exists(updater.Resume(hash)); }));
    ASSERT_TRUE(fs::remove(updater.Partial("pkg.bin")));
    updater.engine.ReloadSettings();
    ASSERT_FALSE(updater.engine.Find(hash).is_valid());
    ASSERT_TRUE(fs::exists(updater.Resume(hash)));

    BTDownloadInfo again;
    std::future<BTResult> result = again.result.get_future();
    ASSERT_TRUE(updater.engine.DownloadByMagnet("pkg.bin", magnet, again));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const BTResult got = result.get();
    EXPECT_EQ(got.size, data.size());
    EXPECT_TRUE(ReadBytes(got.path) == data);
}

TEST_F(MagnetTest, AReloadEndsWaitingDownloads) {
    // No seeder for this magnet: it waits until the session goes.
    const std::string magnet = "magnet:?xt=urn:btih:" + std::string(40, 'a') + "&dn=lost.bin";
    BTDownloadInfo info;
    std::future<BTResult> result = info.result.get_future();
    ASSERT_TRUE(updater.engine.DownloadByMagnet("lost.bin", magnet, info));
    updater.engine.ReloadSettings();
    ASSERT_TRUE(Ready(result));
    EXPECT_THROW(result.get(), std::runtime_error);
    EXPECT_FALSE(updater.engine.IsRegistered("lost.bin"));
}

// ----- Peer downloads from two agents -----------------------------------------

// A second agent on 127.0.0.3; the updater lists both. The delivery strategy
// runs over the real updater engine, with a fake of the agents' peer API.
class TwoAgentsTest : public MagnetTest {
protected:
    TwoAgentsTest() : second(Types::UpdaterMode::UpdaterAgent, "127.0.0.3", port) {
        updater.config.SetAgents({{"127.0.0.2", 18018}, {"127.0.0.3", 18018}});
        second.engine.ReloadSettings();
        EXPECT_TRUE(WaitFor([&] {
            const auto texts = log.Texts();
            return std::count(texts.begin(), texts.end(), "Session is loaded") == 3;
        }));
    }

    static std::string Sha256(const std::string& path) {
        char hash[65] = {0};
        if (Korvane::Bax::calc_sha256(path.c_str(), hash) != 0) throw std::runtime_error("no hash of " + path);
        return hash;
    }

    // Both agents list "pkg"; each answers with its own magnet.
    ErrorCode Download(const std::string& firstMagnet, const std::string& secondMagnet, const std::string& hash,
                       std::string& path) {
        gateway.agents[kFirst].held = {"pkg"};
        gateway.agents[kFirst].package = {{{201, ErrorCode::NoError}, firstMagnet}};
        gateway.agents[kSecond].held = {"pkg"};
        gateway.agents[kSecond].package = {{{201, ErrorCode::NoError}, secondMagnet}};
        PackageDeliveryUpdaterStrategy strategy(&updater.engine, {kFirst, kSecond}, &gateway,
                                                std::make_shared<SteadyDeliveryWaits>(nullptr),
                                                std::chrono::seconds(120));
        std::uint64_t size = 0;
        return strategy.DownloadPackage("pkg", hash, "http://cdn.invalid/pkg.bin", path, size);
    }

    static constexpr char kFirst[] = "127.0.0.2:18018";
    static constexpr char kSecond[] = "127.0.0.3:18018";
    Node second;
    Testing::Delivery::FakeGateway gateway;
};

// The first agent holds another build under the same package id: its file
// fails the hash check and goes with its torrent and resume file; the
// second agent's build is downloaded.
TEST_F(TwoAgentsTest, AStaleBuildIsThrownAwayAndTheNextHolderServes) {
    const std::string stale = Seed("pkg.bin", 3 * 1024 * 1024 + 1);
    std::vector<char> data;
    const std::string fresh = Seed("pkg.bin", 2 * 1024 * 1024 + 5, &data, &second);
    ASSERT_NE(MagnetHash(stale), MagnetHash(fresh));

    std::string path;
    EXPECT_EQ(Download(stale, fresh, Sha256(second.Cache("pkg.bin")), path), ErrorCode::NoError);
    EXPECT_EQ(path, updater.Cache("pkg.bin"));
    EXPECT_TRUE(ReadBytes(path) == data);
    EXPECT_TRUE(log.ContainsPart("' from updater agent '127.0.0.2:18018'", kError));
    EXPECT_TRUE(log.ContainsPart("'pkg' hash mismatch: taken='", kError));
    EXPECT_FALSE(updater.engine.Find(MagnetHash(stale)).is_valid());
    EXPECT_FALSE(fs::exists(updater.Resume(MagnetHash(stale))));
    EXPECT_EQ(gateway.packageCalls, (std::vector<std::string>{kFirst, kSecond}));
}

// The first agent answers with a magnet for another file: the engine refuses
// its metadata, which is that agent's failure; the second agent serves.
TEST_F(TwoAgentsTest, ARefusedMagnetIsThatAgentsFailure) {
    const std::string other = Seed("other.bin", 1024 * 1024 + 3);
    std::vector<char> data;
    const std::string good = Seed("pkg.bin", 2 * 1024 * 1024 + 5, &data, &second);

    std::string path;
    EXPECT_EQ(Download(other, good, Sha256(second.Cache("pkg.bin")), path), ErrorCode::NoError);
    EXPECT_TRUE(ReadBytes(path) == data);
    EXPECT_TRUE(
        log.Contains("the transfer of 'pkg' from updater agent '127.0.0.2:18018' failed: magnet for "
                     "'pkg.bin' refused: it names 'other.bin', not 'pkg.bin'",
                     kError));
    EXPECT_FALSE(fs::exists(updater.Cache("other.bin")));
}

// A torrent of the same file name that is not the awaited one (here a
// finished one whose file was deleted) never serves the download: the
// engine matches its events to a download by info-hash.
TEST_F(TwoAgentsTest, AnotherTorrentOfTheSameFileNameNeverServesADownload) {
    const std::string stale = Seed("pkg.bin", 3 * 1024 * 1024 + 1);
    std::vector<char> data;
    const std::string fresh = Seed("pkg.bin", 2 * 1024 * 1024 + 5, &data, &second);
    {
        BTDownloadInfo info;
        std::future<BTResult> result = info.result.get_future();
        ASSERT_TRUE(updater.engine.DownloadByMagnet("pkg.bin", stale, info));
        ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        ASSERT_EQ(result.get().size, 3u * 1024 * 1024 + 1);
    }
    ASSERT_TRUE(fs::remove(updater.Partial("pkg.bin")));
    ASSERT_TRUE(updater.engine.Find(MagnetHash(stale)).is_valid());  // still in the session

    BTDownloadInfo info;
    std::future<BTResult> result = info.result.get_future();
    ASSERT_TRUE(updater.engine.DownloadByMagnet("pkg.bin", fresh, info));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const BTResult got = result.get();
    EXPECT_EQ(got.size, data.size());
    EXPECT_TRUE(ReadBytes(got.path) == data);
}

TEST(TorrentNames, AsATorrentStoresThem) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"pkg.zip", "pkg.zip"},
        {"patch\\1.2\\3.zip", "patch1.23.zip"},
        {"\\lead.zip", "lead.zip"},
        {"x:y?.zip", "x:y?.zip"},
        {"\\", "\\"},  // no torrent can carry it: compared as given
    };
    for (const auto& [name, stored] : cases) EXPECT_EQ(TorrentName(name), stored) << name;
}

}  // namespace

namespace {

// An agent host that cannot be resolved is logged once and skipped: the
// download goes on with the other agent, which serves it. Name lookups run
// in a network namespace of the child's own, so no query leaves the machine.
TEST(MagnetAgents, HostThatCannotBeResolved) {
    if (!IsChildRun()) {
        if (LookupsMayLeaveTheNamespace()) GTEST_SKIP() << "host lookups go through a local resolver daemon";
        const std::string wrapper = UnshareNetwork();
        if (wrapper.empty()) GTEST_SKIP() << "network namespaces are not permitted here";
        EXPECT_EQ(RunCurrentTestInChild(wrapper), 0);
        return;
    }
    ASSERT_EQ(NetworkInterfaces(), std::vector<std::string>{"lo"});
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    LogCapture log;
    Node agent(Types::UpdaterMode::UpdaterAgent, "127.0.0.2", 6881);
    Node updater(Types::UpdaterMode::Updater, "127.0.0.1", 6881);
    updater.config.SetAgents({{"agent.korvane-test.invalid", 18018}, {"127.0.0.2", 18018}});
    agent.engine.ReloadSettings();
    updater.engine.ReloadSettings();
    const std::vector<char> data = WritePatternFile(agent.Cache("pkg.bin"), 1024 * 1024 + 17);
    std::string magnet;
    ASSERT_TRUE(agent.engine.DistributeFile("pkg.bin", Share(agent, "pkg.bin", magnet)));

    BTDownloadInfo info;
    std::future<BTResult> result = info.result.get_future();
    ASSERT_TRUE(updater.engine.DownloadByMagnet("pkg.bin", magnet, info));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(ReadBytes(result.get().path) == data);
    const auto texts = log.Texts();
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& text) {
                                return text.rfind(
                                           "updater agent 'agent.korvane-test.invalid' skipped: cannot "
                                           "resolve it (",
                                           0) == 0;
                            }),
              1);
}

}  // namespace
