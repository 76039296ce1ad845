/*
 * Runs the logger end to end: a test adjusts the settings, calls Init, logs through KLOG or
 * ScopeTracer, and then reads back the files or the captured console text. The cases cover layout
 * and headers, level filtering, rotation, removal of old files, forked children, threads and
 * failing sinks. Sinks live in the process-wide Boost.Log core, so tests that check the collector
 * or several finished files remove the sinks first, which closes the current file. Text files
 * start with five header lines, so records begin at index 5; a JSON file has a single header line.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/log/sources/record_ostream.hpp>
#include <nlohmann/json.hpp>

#include "LoggerTestSupport.h"
#include "logger/Log.h"
#include "logger/LogSource.h"
#include "logger/ScopeTracer.h"
#include "logger/logger.h"
#include "support/ForkedChild.h"
#include "utils/UnixUtils.h"

namespace {

using namespace LoggerTestSupport;
using Korvane::Updater::LoggerSettings;
using Korvane::Updater::ScopeTracer;
using Korvane::Updater::Severity;
using Destination = LoggerSettings::LogDestination;
using Format = LoggerSettings::LogOutputFormat;

Korvane::Updater::logger& Logger() { return Korvane::Updater::logger::Get(); }

// Pads with zeros to at least `digits` hex digits and never cuts a longer value: 42 with 8 digits
// gives 0x0000002a.
std::string Hex(unsigned long long value, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%0*llx", digits, value);
    return text;
}

// The expected start of each text log file. The empty last line separates header from records and
// counts as one of the five lines that the tests skip.
std::vector<std::string> TextHeader() {
    const auto& os = Korvane::Bax::OSInfo::Instance();
    return {
        "OS Version:         " + std::string(kFakeProductName) + " " + kFakeVersion + " (" + kFakeBuild + ")",
        "Architecture:       " + os.GetArchitecture(),
        "User Name:          " + Korvane::Bax::GetProcUserName(),
        "Updater version:    0.0.1.537",
        "",
    };
}

// Text records whose message ends with `text`.
std::vector<std::string> RecordsEndingWith(const std::vector<std::string>& lines, const std::string& text) {
    std::vector<std::string> found;
    for (const auto& line : lines) {
        // The length check comes first because the subtraction is unsigned and would wrap around
        // for a line shorter than `text`.
        if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) {
            found.push_back(line);
        }
    }
    return found;
}

// Redirects std::clog into a string while it lives.
class ClogCapture {
public:
    // buffer_ must stay declared before saved_: members are initialised in declaration order, and
    // saved_ is set by a call that already uses the buffer.
    ClogCapture() : saved_(std::clog.rdbuf(buffer_.rdbuf())) {}
    // Restores the old buffer before buffer_ is destroyed, so std::clog is never left pointing at
    // a dead stream buffer.
    ~ClogCapture() { std::clog.rdbuf(saved_); }
    std::string Text() const { return buffer_.str(); }

private:
    std::ostringstream buffer_;
    std::streambuf* saved_;
};

using LoggerInit = LoggerTest;

TEST_F(LoggerInit, TextFileStartsWithHeaderAndRecordsFollowTheLayout) {
    Logger().Init(FileSettings());
    KLOG(info, "UpdaterService") << "Received STOP signal from user.";

    const auto files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    // Date, time and a five-digit counter that starts at 00000.
    EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(\d{8}_\d{6}_00000\.log)"))) << files[0];
    const auto lines = SplitLines(ReadFile(files[0].string()));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), TextHeader());

    // The groups capture the time, the process id and the thread id. The message is preceded by
    // the logging function and its source line, here TestBody()[n].
    const std::regex layout(
        R"((\d{2}\.\d{2}\.\d{4} \d{2}:\d{2}:\d{2}\.\d{6}) \[(0x[0-9a-f]{8})\] \[(0x[0-9a-f]{16})\] )"
        R"(\[info\] \[UpdaterService\] : TestBody\(\)\[\d+\] Received STOP signal from user\.)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[5], match, layout)) << lines[5];
    EXPECT_EQ(match[2].str(), Hex(static_cast<unsigned long long>(::getpid()), 8));
}

// A daemon forks after the logger is set up: its records carry its own
// process id, not the starter's.
TEST_F(LoggerInit, RecordsOfAForkedChildCarryTheChildsProcessId) {
    Logger().Init(FileSettings());
    KLOG(info, "Fork") << "from the parent";
    Korvane::Test::ForkedChild forked([] {
        KLOG(info, "Fork") << "from the child";
        return 0;
    });
    const pid_t child = forked.Pid();
    ASSERT_TRUE(forked.Started());
    // Waiting for the child makes sure its record has been written before the file is read.
    ASSERT_EQ(forked.Wait(), 0);

    const auto lines = OnlyFileLines();
    const auto parent = RecordsEndingWith(lines, "from the parent");
    const auto fromChild = RecordsEndingWith(lines, "from the child");
    // Exactly one match is expected: output still buffered at the fork would exist in both
    // processes and could reach the file twice.
    ASSERT_EQ(parent.size(), 1u);
    ASSERT_EQ(fromChild.size(), 1u);
    EXPECT_NE(parent[0].find("[" + Hex(static_cast<unsigned long long>(::getpid()), 8) + "]"), std::string::npos)
        << parent[0];
    EXPECT_NE(fromChild[0].find("[" + Hex(static_cast<unsigned long long>(child), 8) + "]"), std::string::npos)
        << fromChild[0];
}

TEST_F(LoggerInit, ChannelLevelCanLowerTheThreshold) {
    auto settings = FileSettings();
    settings.globalLogLevel = Severity::info;
    // The channel's own level replaces the global one for that channel, so trace passes here
    // although the global level is info.
    settings.SetModuleLogLevel("UpdaterBrain", Severity::trace);
    Logger().Init(settings);
    KLOG(debug, "UpdaterBrain") << "brain debug";
    KLOG(trace, "UpdaterBrain") << "brain trace";
    KLOG(debug, "Other") << "other debug";
    // The lookup is case-sensitive, so this name has no level of its own, falls back to info and
    // is dropped.
    KLOG(debug, "updaterbrain") << "lowercase debug";
    KLOG(info, "Other") << "other info";

    const auto lines = OnlyFileLines();
    EXPECT_EQ(RecordsEndingWith(lines, "brain debug").size(), 1u);
    EXPECT_EQ(RecordsEndingWith(lines, "brain trace").size(), 1u);
    EXPECT_TRUE(RecordsEndingWith(lines, "other debug").empty());
    EXPECT_TRUE(RecordsEndingWith(lines, "lowercase debug").empty());
    EXPECT_EQ(RecordsEndingWith(lines, "other info").size(), 1u);
}

TEST_F(LoggerInit, ChannelLevelCanRaiseTheThreshold) {
    auto settings = FileSettings();
    settings.SetModuleLogLevel("UpdaterBrain", Severity::error);
    Logger().Init(settings);
    // Warning is below the channel's error level and is dropped, while debug on a channel without
    // its own level still passes.
    KLOG(warning, "UpdaterBrain") << "brain warning";
    KLOG(error, "UpdaterBrain") << "brain error";
    KLOG(debug, "Other") << "other debug";
    KLOG(trace, "Other") << "other trace";

    const auto lines = OnlyFileLines();
    EXPECT_TRUE(RecordsEndingWith(lines, "brain warning").empty());
    EXPECT_EQ(RecordsEndingWith(lines, "brain error").size(), 1u);
    EXPECT_EQ(RecordsEndingWith(lines, "other debug").size(), 1u);
    EXPECT_TRUE(RecordsEndingWith(lines, "other trace").empty());
}

// After Init a record below its level is dropped before it is built: the
// operands of the statement are not evaluated. Records that pass, and
// records of a channel whose own level lets them through, are built and
// written as before.
TEST_F(LoggerInit, OperandsOfADroppedRecordAreNotEvaluated) {
    auto settings = FileSettings();
    settings.globalLogLevel = Severity::info;
    settings.SetModuleLogLevel("UpdaterBrain", Severity::trace);
    Logger().Init(settings);
    int evaluated = 0;
    // Counts how often a stream operand is evaluated, which shows whether the statement built its
    // record.
    auto operand = [&evaluated](const char* text) {
        ++evaluated;
        return text;
    };

    KLOG(debug, "Other") << operand("dropped debug");
    KLOG(trace, "Other") << operand("dropped trace") << operand("second operand");
    EXPECT_EQ(evaluated, 0);
    { Korvane::Updater::ScopeTracer dropped(Severity::debug, "Dropped", "Other"); }

    KLOG(info, "Other") << operand("kept info");
    KLOG(trace, "UpdaterBrain") << operand("kept trace");
    // One evaluation for each of the two records that pass: info meets the global level, and trace
    // meets the level of "UpdaterBrain".
    EXPECT_EQ(evaluated, 2);

    // In an if without braces the statement stays one statement.
    if (evaluated == 2)
        KLOG(debug, "Other") << operand("dropped in if");
    else
        KLOG(info, "Other") << "wrong branch";

    const auto lines = OnlyFileLines();
    EXPECT_EQ(evaluated, 2);
    EXPECT_EQ(RecordsEndingWith(lines, "kept info").size(), 1u);
    EXPECT_EQ(RecordsEndingWith(lines, "kept trace").size(), 1u);
    EXPECT_TRUE(RecordsEndingWith(lines, "wrong branch").empty());
    for (const auto& line : lines) {
        // Leaving out the first letter matches both "dropped" in the messages and "Dropped" in the
        // tracer's name.
        EXPECT_EQ(line.find("ropped"), std::string::npos) << line;
    }
}

TEST_F(LoggerInit, JsonFileHasJsonHeaderAndOneObjectPerRecord) {
    Logger().Init(FileSettings(Format::json));
    // Mixes characters that JSON must escape with an invalid byte (\xff) and a valid two-byte
    // character (\xc3\xa9).
    const std::string message = "quote \" backslash \\ newline\nnext\ttab bad\xff caf\xc3\xa9";
    KLOG(warning, "Configurator") << message;

    const auto lines = OnlyFileLines();
    // One header line and one record. An unescaped newline in the message would make a third line.
    ASSERT_EQ(lines.size(), 2u);
    const auto& os = Korvane::Bax::OSInfo::Instance();
    // nlohmann::json sorts object keys, so dump() gives one fixed text whatever order the members
    // are written in here.
    const nlohmann::json header = {{"Architecture", os.GetArchitecture()},
                                   {"OS Version", os.GetVersion()},
                                   {"Updater version", "0.0.1.537"},
                                   {"User Name", Korvane::Bax::GetProcUserName()}};
    EXPECT_EQ(lines[0], header.dump());

    // rfind with position 0 tests whether the line starts with this text. It stops at the opening
    // quote of msg because the function and line prefix comes next.
    EXPECT_EQ(lines[1].rfind(R"({"level":"warning","module":"Configurator","msg":")", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(R"(quote \" backslash \\ newline\nnext\ttab bad)"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("caf\xc3\xa9"), std::string::npos);
    const auto record = nlohmann::json::parse(lines[1]);
    // The members are level, module, msg, pid, tid and time.
    EXPECT_EQ(record.size(), 6u);
    for (const auto& member : record) {
        EXPECT_TRUE(member.is_string());
    }
    EXPECT_EQ(record.at("pid"), Hex(static_cast<unsigned long long>(::getpid()), 8));
    EXPECT_TRUE(std::regex_match(record.at("tid").get<std::string>(), std::regex("0x[0-9a-f]{16}")));
    // The fraction is optional because Boost leaves it out when the microseconds are zero.
    EXPECT_TRUE(std::regex_match(record.at("time").get<std::string>(),
                                 std::regex(R"(\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{6})?)")))
        << record.at("time");
    const auto msg = record.at("msg").get<std::string>();
    EXPECT_NE(msg.find("TestBody()["), std::string::npos);
    // The invalid byte comes back as U+FFFD, while the valid character after it is unchanged.
    EXPECT_NE(msg.find("bad\xef\xbf\xbd caf\xc3\xa9"), std::string::npos) << msg;
}

TEST_F(LoggerInit, ConsoleGetsRecordsWithoutHeaderBeforeTheFileSink) {
    // Installed before Init so that console output is already redirected when the first record is
    // logged.
    ClogCapture console;
    auto settings = FileSettings();
    settings.SetLogOutputDestination(Destination::file, Format::json)
        .SetLogOutputDestination(Destination::file, Format::json)
        .SetLogOutputDestination(Destination::console, Format::txt);
    Logger().Init(settings);
    KLOG(info, "LocalAPI") << "to both";

    const auto consoleLines = SplitLines(console.Text());
    // A single line shows that the console gets the record but no header.
    ASSERT_EQ(consoleLines.size(), 1u) << console.Text();
    EXPECT_TRUE(
        std::regex_match(consoleLines[0], std::regex(R"(.* \[info\] \[LocalAPI\] : TestBody\(\)\[\d+\] to both)")))
        << consoleLines[0];

    const auto fileLines = OnlyFileLines();
    // Setting the file output twice must not add a second file sink, so the file holds one header
    // and one record.
    ASSERT_EQ(fileLines.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(fileLines[0]).count("OS Version"), 1u);
    // "TestBody(" is nine characters long. The message in the JSON file carries the same function
    // prefix as the text layout.
    EXPECT_EQ(nlohmann::json::parse(fileLines[1]).at("msg").get<std::string>().substr(0, 9), "TestBody(");
}

TEST_F(LoggerInit, UnknownDestinationThrowsAfterTheSmallerKeysWereAdded) {
    ClogCapture console;
    LoggerSettings settings = FileSettings();
    // Replaces the whole map, so there is no file output. Keys are visited in ascending order,
    // which puts console before the unknown value 7.
    settings.outputDestinations = {{Destination::console, Format::txt}, {static_cast<Destination>(7), Format::txt}};
    try {
        Logger().Init(settings);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Unexpexted LogDestination value: 7");
    }
    // The console sink added before the exception stays in place, so logging still works after the
    // failed Init.
    KLOG(error, "Service") << "still logged";
    EXPECT_NE(console.Text().find("still logged"), std::string::npos);
    EXPECT_TRUE(LogFiles().empty());
}

TEST_F(LoggerInit, RotationOpensANewFileWithANewHeader) {
    auto settings = FileSettings();
    // A record here takes about 200 bytes, half of it filler. Three of them plus the header exceed
    // 600, so a file holds at most two and twelve records need several files.
    settings.rotationSize = 600;
    Logger().Init(settings);
    const std::string filler(100, 'x');
    for (int i = 0; i < 12; ++i) {
        KLOG(info, "Rotation") << i << " " << filler;
    }

    const auto files = LogFiles();
    ASSERT_GE(files.size(), 3u);
    int records = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto text = ReadFile(files[i].string());
        // Rotation happens before a record would take the file to the limit, so the size stays
        // below rotationSize with the header included.
        EXPECT_LT(text.size(), 600u) << files[i];
        const auto lines = SplitLines(text);
        ASSERT_GE(lines.size(), 6u) << files[i];
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), TextHeader()) << files[i];
        // Only the lines after the header count. The sum of 12 at the end shows that rotation
        // neither lost nor repeated a record.
        records += static_cast<int>(lines.size()) - 5;
        // The counter goes on from file to file. One digit after four zeros fits indexes 0 to 9,
        // so the pattern works for up to ten files.
        EXPECT_TRUE(std::regex_match(files[i].filename().string(),
                                     std::regex(R"(\d{8}_\d{6}_0000)" + std::to_string(i) + R"(\.log)")))
            << files[i];
    }
    EXPECT_EQ(records, 12);
}

// Log files of an earlier run already in the folder, oldest first, `size`
// bytes each.
std::vector<boost::filesystem::path> PlaceOldFiles(const TempFolder& folder, int count, std::size_t size) {
    std::vector<boost::filesystem::path> files;
    const std::time_t now = std::time(nullptr);
    for (int i = 0; i < count; ++i) {
        char name[32];
        // The name has the same date, time and counter form as real log files, so the collector
        // takes these for its own.
        std::snprintf(name, sizeof name, "20200101_0000%02d_00000.log", i);
        const boost::filesystem::path path = folder.Write(name, std::string(size, 'o'));
        // Ages are one hour apart: with a count of 5, file 0 is five hours old and file 4 one hour
        // old.
        boost::filesystem::last_write_time(path, now - 3600 * (count - i));
        files.push_back(path);
    }
    return files;
}

TEST_F(LoggerInit, CollectorKeepsAtMostMaxFilesDeletingTheOldest) {
    const auto old = PlaceOldFiles(folder_, 5, 10);
    auto settings = FileSettings();
    // Five old files and the new one make six, so the two oldest must go: old[2] to old[4] and the
    // new file remain.
    settings.maxFiles = 4;
    Logger().Init(settings);
    KLOG(info, "Collector") << "one record";
    boost::log::core::get()->remove_all_sinks();  // closes the file and hands it to the collector

    EXPECT_FALSE(boost::filesystem::exists(old[0]));
    EXPECT_FALSE(boost::filesystem::exists(old[1]));
    EXPECT_TRUE(boost::filesystem::exists(old[2]));
    EXPECT_TRUE(boost::filesystem::exists(old[4]));
    EXPECT_EQ(LogFiles().size(), 4u);
}

TEST_F(LoggerInit, CollectorKeepsTheTotalSizeDeletingTheOldest) {
    const auto old = PlaceOldFiles(folder_, 4, 1000);
    auto settings = FileSettings();
    // Four old files hold 4000 bytes. Removing one leaves 3000 plus the new file, still over the
    // limit, so old[1] has to go too.
    settings.maxSize = 3000;
    Logger().Init(settings);
    KLOG(info, "Collector") << "one record";
    boost::log::core::get()->remove_all_sinks();

    EXPECT_FALSE(boost::filesystem::exists(old[0]));
    EXPECT_FALSE(boost::filesystem::exists(old[1]));
    EXPECT_TRUE(boost::filesystem::exists(old[2]));
    EXPECT_TRUE(boost::filesystem::exists(old[3]));
    std::uintmax_t total = 0;
    for (const auto& file : LogFiles()) {
        total += boost::filesystem::file_size(file);
    }
    EXPECT_LE(total, 3000u);
}

// The log folder may be shared with other files (the working or the cache
// folder): the collector deletes log files only, however old the others are.
TEST_F(LoggerInit, CollectorLeavesFilesThatAreNotLogFilesAlone) {
    // Thirty days is older than the log files placed below, so a collector that went by age alone
    // would delete these first.
    const std::time_t longAgo = std::time(nullptr) - 30 * 24 * 3600;
    std::vector<boost::filesystem::path> others;
    // The last two names come close to the log file pattern: one only shares the extension, the
    // other has date and time but no counter.
    for (const char* name : {"index.db", "prodmacx641-0-0-0en.zip", "notes.log", "20200101_000000.log"}) {
        others.push_back(folder_.Write(name, std::string(2000, 'd')));
        boost::filesystem::last_write_time(others.back(), longAgo);
    }
    const auto old = PlaceOldFiles(folder_, 3, 10);
    auto settings = FileSettings();
    settings.maxFiles = 2;
    // Each foreign file is larger than this limit by itself, so counting them towards the total
    // would force out old[2] as well.
    settings.maxSize = 1500;
    Logger().Init(settings);
    KLOG(info, "Collector") << "one record";
    boost::log::core::get()->remove_all_sinks();

    for (const auto& file : others) EXPECT_TRUE(boost::filesystem::exists(file)) << file;
    EXPECT_FALSE(boost::filesystem::exists(old[0]));
    EXPECT_FALSE(boost::filesystem::exists(old[1]));
    EXPECT_TRUE(boost::filesystem::exists(old[2]));
    // LogFiles returns the four foreign files too: with old[2] and the new log file that makes
    // six.
    EXPECT_EQ(LogFiles().size(), others.size() + 2);
}

TEST_F(LoggerInit, EmptyFolderMeansLogsBesideTheExecutable) {
    const auto logs = boost::filesystem::path(Korvane::Bax::GetExecutablePath()).parent_path() / "logs";
    // Files left by an earlier run would break the count of exactly one below.
    boost::filesystem::remove_all(logs);
    auto settings = FileSettings();
    settings.logFolder.clear();
    Logger().Init(settings);
    KLOG(info, "Folder") << "beside the executable";
    boost::log::core::get()->remove_all_sinks();

    ASSERT_TRUE(boost::filesystem::is_directory(logs));
    int files = 0;
    for (const auto& entry : boost::filesystem::directory_iterator(logs)) {
        ++files;
        EXPECT_NE(ReadFile(entry.path().string()).find("beside the executable"), std::string::npos);
    }
    EXPECT_EQ(files, 1);
    // These logs lie outside the test's temporary folder, so they are removed here.
    boost::filesystem::remove_all(logs);
}

TEST_F(LoggerInit, ScopeTracerLogsEntryAndElapsedMicroseconds) {
    auto settings = FileSettings();
    settings.globalLogLevel = Severity::trace;
    Logger().Init(settings);
    {
        ScopeTracer tracer(Severity::debug, "InitalizePaths", "Configurator");
        // sleep_for waits at least the given time, so the elapsed value has a firm lower limit. No
        // upper limit is checked, because a busy machine may take longer.
        std::this_thread::sleep_for(std::chrono::microseconds(1500));
    }
    const auto lines = OnlyFileLines();
    // Five header lines, then one record from the tracer's constructor and one from its
    // destructor.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_TRUE(
        std::regex_match(lines[5], std::regex(R"(.* \[debug\] \[Configurator\] : InitalizePaths\(\) started\.)")))
        << lines[5];
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        lines[6], match,
        std::regex(R"(.* \[debug\] \[Configurator\] : InitalizePaths\(\) finished\. Elapsed (\d+) microseconds\.)")))
        << lines[6];
    EXPECT_GE(std::stoll(match[1].str()), 1500);
}

TEST_F(LoggerInit, ScopeTracerFollowsTheFilter) {
    auto settings = FileSettings();
    // The threshold is inclusive: the info tracer below is logged and the debug one is not.
    settings.SetModuleLogLevel("Configurator", Severity::info);
    Logger().Init(settings);
    { ScopeTracer tracer(Severity::debug, "Quiet", "Configurator"); }
    { ScopeTracer tracer(Severity::info, "Loud", "Configurator"); }
    const auto lines = OnlyFileLines();
    EXPECT_TRUE(RecordsEndingWith(lines, "Quiet() started.").empty());
    EXPECT_EQ(RecordsEndingWith(lines, "Loud() started.").size(), 1u);
}

TEST_F(LoggerInit, ThreadsLogConcurrentlyWithoutTornRecords) {
    auto settings = FileSettings();
    settings.rotationSize = 4096;  // rotation while other threads log
    Logger().Init(settings);
    constexpr int kThreads = 8;
    constexpr int kRecords = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kRecords; ++i) {
                KLOG(info, "Concurrent") << "thread " << t << " record " << i << " end";
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Closes the last file after the writers have been joined, so the files are complete when they
    // are read.
    boost::log::core::get()->remove_all_sinks();

    std::set<std::string> seen;
    // The logging function is the thread's lambda, whose name is operator(); the layout adds its
    // own pair of brackets after it. A record torn or mixed with another would fail to match.
    const std::regex record(R"(.* \[info\] \[Concurrent\] : operator\(\)\(\)\[\d+\] (thread \d+ record \d+) end)");
    for (const auto& file : LogFiles()) {
        const auto lines = SplitLines(ReadFile(file.string()));
        ASSERT_GE(lines.size(), 5u);
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), TextHeader()) << file;
        for (std::size_t i = 5; i < lines.size(); ++i) {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(lines[i], match, record)) << lines[i];
            // insert reports false for text already seen, so a record written twice fails here.
            EXPECT_TRUE(seen.insert(match[1].str()).second) << lines[i];
        }
    }
    // 8 threads with 200 records each must give 1600 different texts, so none was lost during
    // rotation.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords));
}

// Logs from its destructor, which runs at thread exit after the thread's
// own log source is gone (it was made first, so it is destroyed last).
struct LogsWhenDestroyed {
    ~LogsWhenDestroyed() { KLOG(info, "Exit") << "logged at thread exit"; }
    void Touch() {}
};

TEST_F(LoggerInit, DestructorsRunningAtThreadExitStillLog) {
    Logger().Init(FileSettings());
    std::thread([] {
        // Must stay ahead of the KLOG below. If the log source were made first, it would outlive
        // this object, and the destructor would log through a source that still exists.
        thread_local LogsWhenDestroyed late;
        late.Touch();
        KLOG(info, "Exit") << "logged while running";
    }).join();
    const auto lines = OnlyFileLines();
    EXPECT_EQ(RecordsEndingWith(lines, "logged while running").size(), 1u);
    EXPECT_EQ(RecordsEndingWith(lines, "logged at thread exit").size(), 1u);
}

TEST_F(LoggerInit, AFailingSinkNeverThrowsIntoTheCaller) {
    auto settings = FileSettings();
    // A subfolder is used so that it can be replaced by a file while the temporary folder itself
    // stays.
    const auto sub = boost::filesystem::path(folder_.Path()) / "sub";
    settings.logFolder = sub.string();
    settings.rotationSize = 1;  // every record opens a new file
    Logger().Init(settings);
    KLOG(info, "Failing") << "first";

    // The folder becomes a regular file: opening the next log file fails.
    boost::filesystem::remove_all(sub);
    // The temporary stream closes at the end of the statement, so the regular file is in place
    // before the next record.
    std::ofstream(sub.string()) << "not a folder";

    // Goes around KLOG to the thread's own source, to show that errors are stopped even without
    // the macro.
    EXPECT_NO_THROW(BOOST_LOG_CHANNEL_SEV(Korvane::Updater::detail::SourceOfThisThread(), std::string("Failing"),
                                          boost::log::trivial::error)
                    << "through the source");
    EXPECT_NO_THROW(KLOG(error, "Failing") << "through the facade");
    // The tracer logs in its destructor as well. Destructors are noexcept by default, so an
    // exception leaving it would end the process instead of failing the test.
    EXPECT_NO_THROW({ ScopeTracer tracer(Severity::error, "Traced", "Failing"); });
}

}  // namespace
