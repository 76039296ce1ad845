// Shared pieces of the BitTorrent engine tests: a capture of the log
// records, the Configurator they start from, torrents made from real files,
// and waiting for a condition with a generous deadline.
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

#include "support/FakeConfigurator.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace BTTest {

using namespace Korvane::Updater;
using Korvane::Test::FreeLoopbackPort;
using Korvane::Test::TempFolder;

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

// The settings the engine tests start from: Updater mode, the DHT on
// 127.0.0.1:6888; the test sets the folders and the rest.
struct FakeConfigurator : Testing::FakeConfigurator {
    FakeConfigurator() {
        SetMode(Types::UpdaterMode::Updater);
        SetDhtListenAddress({"127.0.0.1", 6888});
    }
};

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

using Korvane::Test::WaitFor;

}  // namespace BTTest
