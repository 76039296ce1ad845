// Shared pieces of the BitTorrent engine tests: a temporary folder, a
// capture of the log records, a Configurator whose answers the test sets,
// a free loopback port, torrents made from real files, and waiting for a
// condition with a generous deadline.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/smart_ptr/make_shared_object.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/torrent_info.hpp>

#include "framework/Module.h"
#include "logger/LoggerSettings.h"
#include "modules/Configurator/Configurator.h"

namespace BTTest {

using namespace Korvane::Updater;

class TempDir {
public:
    TempDir() {
        std::string pattern = (boost::filesystem::temp_directory_path() / "btengine-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempDir() {
        boost::system::error_code ec;
        boost::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    std::string str() const { return path_.string(); }

private:
    boost::filesystem::path path_;
};

struct Record {
    int severity = -1;  // 0 trace ... 5 fatal
    std::string channel;
    std::string message;  // with the "<function>()[<line>] " prefix
};

// Collects every record logged while it lives.
class LogCapture {
public:
    LogCapture() : backend_(boost::make_shared<Backend>()), sink_(boost::make_shared<Sink>(backend_)) {
        boost::log::core::get()->add_sink(sink_);
    }
    ~LogCapture() { boost::log::core::get()->remove_sink(sink_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Record> Records() const {
        std::lock_guard<std::mutex> lock(backend_->mutex);
        return backend_->records;
    }
    // The message texts after the "<function>()[<line>] " prefix (records
    // without a prefix, such as the scope tracer's, are kept whole).
    std::vector<std::string> Texts(int severity = -1) const {
        std::vector<std::string> texts;
        for (const Record& r : Records()) {
            if (severity >= 0 && r.severity != severity) continue;
            const auto prefixEnd = r.message.find("] ");
            const bool prefixed = prefixEnd != std::string::npos && r.message.find("()[") < prefixEnd;
            texts.push_back(prefixed ? r.message.substr(prefixEnd + 2) : r.message);
        }
        return texts;
    }
    bool Contains(const std::string& text, int severity = -1) const {
        for (const auto& t : Texts(severity)) {
            if (t == text) return true;
        }
        return false;
    }
    bool ContainsPart(const std::string& part, int severity = -1) const {
        for (const auto& t : Texts(severity)) {
            if (t.find(part) != std::string::npos) return true;
        }
        return false;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(backend_->mutex);
        backend_->records.clear();
    }

private:
    struct Backend : boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
        void consume(const boost::log::record_view& view) {
            namespace logging = boost::log;
            Record record;
            if (auto s = logging::extract<logging::trivial::severity_level>("Severity", view)) {
                record.severity = static_cast<int>(*s);
            }
            if (auto c = logging::extract<std::string>("Channel", view)) record.channel = *c;
            if (auto m = logging::extract<std::string>("Message", view)) record.message = *m;
            std::lock_guard<std::mutex> lock(mutex);
            records.push_back(std::move(record));
        }
        mutable std::mutex mutex;
        std::vector<Record> records;  // protected by mutex
    };
    using Sink = boost::log::sinks::synchronous_sink<Backend>;

    boost::shared_ptr<Backend> backend_;
    boost::shared_ptr<Sink> sink_;
};

// Answers what the test put into its fields; only the getters the engine
// and its builder use matter. Set the fields before the engine reads them.
class FakeConfigurator : public Korvane::Bax::Module, public Configurator {
public:
    Types::UpdaterMode mode = Types::UpdaterMode::Updater;
    std::vector<HostAddress> agents;
    HostAddress dhtListen{"127.0.0.1", 6888};
    std::string dhtBootstrap;
    std::string cachePath;
    std::string workingPath;

    void SetConfigPriority(Types::ConfigPriority) override {}
    Types::ConfigPriority GetConfigPriority() const override { return {}; }
    void SetStandAloneMode() override {}
    void UserSettingsApplied() override {}
    bool IsDumpLoaded() const override { return true; }
    void SetUpdaterMode(Types::UpdaterMode) override {}
    Types::UpdaterMode GetDirectiveUpdaterMode() const override { return mode; }
    Types::UpdaterMode GetEffectiveUpdaterMode() const override { return mode; }
    void SetUpdaterAgents(const std::vector<std::string>&) override {}
    std::vector<HostAddress> GetUpdaterAgents() const override { return agents; }
    void SetUpdateIndexes(const std::vector<std::string>&) override {}
    std::vector<std::string> GetUpdateIndexes() const override { return {}; }
    void SetConnectionTimeout(int) override {}
    int GetConnectionTimeout() const override { return 120; }
    void SetDownloadTimeout(int) override {}
    int GetDownloadTimeout() const override { return 3600; }
    void SetIndexDownloadTimeout(int) override {}
    int GetIndexDownloadTimeout() const override { return 600; }
    void SetCachePath(const Types::PathSettigs&) override {}
    void SetConfigPath(const Types::PathSettigs&) override {}
    void SetWorkingPath(const Types::PathSettigs&) override {}
    Types::PathSettigs GetCacheSettings() override { return {cachePath, 0}; }
    Types::PathSettigs GetConfigSettings() override { return {}; }
    Types::PathSettigs GetWorkingSettings() override { return {workingPath, 0}; }
    void SetCacheSize(unsigned long long) override {}
    unsigned long long GetCacheSize() const override { return 209715200; }
    void SetAuthToken(const std::string&) override {}
    std::string GetAuthToken() const override { return {}; }
    void SetCacheTTL(unsigned int) override {}
    unsigned int GetCacheTTL() const override { return 30; }
    std::string GetDhtBootstrap() const override { return dhtBootstrap; }
    void SetDhtBootstrap(const std::string&) override {}
    HostAddress GetDhtListen() const override { return dhtListen; }
    void SetDhtListen(const std::string&) override {}
    void InitalizePaths() override {}
    HostAddress GetUpdaterListen() const override { return {"127.0.0.1", 18019}; }
    void SetUpdaterListen(const std::string&) override {}
    HostAddress GetUpdaterAgentListen() const override { return {"0.0.0.0", 18018}; }
    void SetUpdaterAgentListen(const std::string&) override {}
    HostAddress GetBrimelAddress() const override { return {"127.0.0.1", 9999}; }
    void SetBrimelAddress(const std::string&) override {}
    LoggerSettings GetLoggerSettings() const override { return {}; }
    unsigned int GetServerRetryInterval() const override { return 15; }
    void InitImpl(logger*) override {}
    void LoadConfigsImpl(logger*) override {}
};

// A TCP port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// Writes `size` bytes of a repeatable pattern (varied by `seed`) to `path`.
inline std::vector<char> WritePatternFile(const std::string& path, std::size_t size, int seed = 1) {
    std::vector<char> data(size);
    std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(seed);
    for (auto& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    return data;
}

// A v1 torrent of the single file `folder`/`name`, pieces of `pieceSize` bytes.
inline std::shared_ptr<libtorrent::torrent_info> MakeTorrent(const std::string& folder, const std::string& name,
                                                             int pieceSize) {
    namespace lt = libtorrent;
    lt::file_storage files;
    lt::add_files(files, (boost::filesystem::path(folder) / name).string());
    lt::create_torrent creator(files, pieceSize, lt::create_torrent::v1_only);
    lt::set_piece_hashes(creator, folder);
    std::vector<char> buffer;
    lt::bencode(std::back_inserter(buffer), creator.generate());
    return std::make_shared<lt::torrent_info>(buffer, lt::from_span);
}

// Polls `condition` every 20 ms until it holds or `limit` has passed.
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

}  // namespace BTTest
