// What the session builder writes, whole: every session setting it puts into
// the pack and every record it logs, for the three modes and for each
// settings entry, compared with a record kept beside this test
// (SessionBuilderSnapshot.txt). A change of any libtorrent value or log
// text shows as a difference here.
//
// To write the record anew after an intended change, run this test with
// SESSION_BUILDER_SNAPSHOT_OUT=<file> and review the difference.

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <libtorrent/settings_pack.hpp>

#include "BTTestSupport.h"
#include "modules/BTEngine/impl/BTEngineSessionBuilderImpl.h"

namespace {

using namespace BTTest;
namespace lt = libtorrent;
using sp = lt::settings_pack;

// "name=value" of every setting the pack holds a value for, in index order.
std::vector<std::string> PackLines(const sp& pack) {
    std::vector<std::string> lines;
    auto add = [&](int first, int count, auto show) {
        for (int index = first; index < first + count; ++index) {
            if (pack.has_val(index)) lines.push_back(std::string(lt::name_for_setting(index)) + "=" + show(index));
        }
    };
    add(sp::string_type_base, sp::num_string_settings, [&](int i) { return "\"" + pack.get_str(i) + "\""; });
    add(sp::int_type_base, sp::num_int_settings, [&](int i) { return std::to_string(pack.get_int(i)); });
    add(sp::bool_type_base, sp::num_bool_settings,
        [&](int i) { return std::string(pack.get_bool(i) ? "true" : "false"); });
    return lines;
}

class Snapshot {
public:
    void Title(const std::string& title) { out_ << "== " << title << "\n"; }
    // Severity, channel, the function that logged and the text; the line
    // number is left out.
    void Logs(const LogCapture& log) {
        for (const CapturedRecord& r : log.Records()) {
            std::string message = r.message;
            const auto open = message.find("()[");
            const auto close = message.find("] ");
            if (open != std::string::npos && close != std::string::npos && open < close)
                message.erase(open + 2, close - open - 1);
            out_ << "log " << static_cast<int>(r.severity) << " " << r.channel << ": " << message << "\n";
        }
    }
    // The settings that differ from `before` (all of them for an empty one).
    void Pack(const sp& pack, const std::vector<std::string>& before = {}) {
        for (const std::string& line : PackLines(pack)) {
            bool seen = false;
            for (const std::string& old : before) seen = seen || old == line;
            if (!seen) out_ << "pack " << line << "\n";
        }
    }
    void Line(const std::string& text) { out_ << text << "\n"; }
    std::string Text() const { return out_.str(); }

private:
    std::ostringstream out_;
};

// The builder made from a Configurator with fixed values (the constructor
// touches no file), so the record is the same on every machine.
struct FixedConfigurator : FakeConfigurator {
    explicit FixedConfigurator(Types::UpdaterMode mode) {
        SetMode(mode);
        SetDhtListenAddress({"127.0.0.1", 6881});
        SetAgents({{"10.0.0.5", 18018}, {"", 18018}, {"10.0.0.6", 1}});
        SetCacheFolder("/snapshot/cache");
        SetWorkingFolder("/snapshot/work");
    }
};

void RecordEntries(Snapshot& snapshot) {
    FixedConfigurator config(Types::UpdaterMode::Updater);
    BTEngineSessionBuilderImpl builder(&config);
    LogCapture log;
    auto record = [&](const std::string& title, auto call, int entry) {
        const std::vector<std::string> before = PackLines(builder.GetPack());
        log.Clear();
        call();
        snapshot.Title(title);
        snapshot.Logs(log);
        snapshot.Pack(builder.GetPack(), before);
        const auto e = static_cast<SettingsPack>(entry);
        snapshot.Line("get " + std::to_string(builder.GetInt(e)) + " " + (builder.GetBool(e) ? "true" : "false") +
                      " \"" + builder.GetString(e) + "\"");
    };
    for (int entry = -1; entry <= 44; ++entry) {
        const auto e = static_cast<SettingsPack>(entry);
        for (int value : {7, -3}) {
            record(
                "SetInt " + std::to_string(entry) + " " + std::to_string(value), [&] { builder.SetInt(e, value); },
                entry);
        }
        for (bool value : {true, false}) {
            record(
                "SetBool " + std::to_string(entry) + " " + (value ? "true" : "false"),
                [&] { builder.SetBool(e, value); }, entry);
        }
        const std::vector<std::string> texts = {"sparse", "allocate", "10.0.0.1:1080", "u:p", "x"};
        for (const std::string& value : texts) {
            record(
                "SetString " + std::to_string(entry) + " " + value, [&] { builder.SetString(e, value); }, entry);
        }
    }
}

std::string MakeSnapshot() {
    Snapshot snapshot;
    for (auto mode :
         {Types::UpdaterMode::Updater, Types::UpdaterMode::UpdaterAgent, Types::UpdaterMode::Misconfigured}) {
        FixedConfigurator config(mode);
        LogCapture log;
        BTEngineSessionBuilderImpl builder(&config);
        snapshot.Title("mode " + std::to_string(static_cast<int>(mode)));
        snapshot.Logs(log);
        snapshot.Pack(builder.GetPack());
    }
    RecordEntries(snapshot);
    return snapshot.Text();
}

TEST(SessionBuilderSnapshotTest, ProfilesAndEntriesWriteWhatTheyAlwaysWrote) {
    const std::string actual = MakeSnapshot();
    if (const char* out = std::getenv("SESSION_BUILDER_SNAPSHOT_OUT")) std::ofstream(out, std::ios::binary) << actual;
    std::ifstream file(SESSION_BUILDER_SNAPSHOT, std::ios::binary);
    const std::string expected{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(expected.empty()) << SESSION_BUILDER_SNAPSHOT;
    // Line by line, so a difference names its place.
    std::istringstream a(actual), b(expected);
    std::string left, right;
    int line = 0;
    while (true) {
        const bool moreA = static_cast<bool>(std::getline(a, left));
        const bool moreB = static_cast<bool>(std::getline(b, right));
        ++line;
        if (!moreA && !moreB) break;
        ASSERT_EQ(moreA ? left : "<end>", moreB ? right : "<end>") << "line " << line;
    }
}

}  // namespace
