// The cost of a log statement below its channel's level against one that is
// written to a file sink, after logger::Init, as Google Benchmark measures
// them in one run (see ./run for the ratio).
//
//   logger_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "logger/Log.h"
#include "logger/logger.h"

namespace {

using Korvane::Updater::LoggerSettings;

constexpr const char* kChannel = "LoggerBench";

// The statement both cases run: a few operands of the kinds log statements
// of the updater use.
#define BENCH_RECORD(severity, i)                                                                                \
    KLOG(severity, kChannel) << "request " << (i) << " for '" << target << "' answered " << 200 << " in " << 1.5 \
                             << " ms"

void DroppedRecord(benchmark::State& state) {
    const std::string target = "/qsm_downloader/api/1/status";
    long i = 0;
    for (auto _ : state) {
        BENCH_RECORD(debug, ++i);
    }
    benchmark::DoNotOptimize(i);
}
BENCHMARK(DroppedRecord)->Unit(benchmark::kNanosecond);

void WrittenRecord(benchmark::State& state) {
    const std::string target = "/qsm_downloader/api/1/status";
    long i = 0;
    for (auto _ : state) {
        BENCH_RECORD(info, ++i);
    }
    benchmark::DoNotOptimize(i);
}
BENCHMARK(WrittenRecord)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-logger-bench.XXXXXX").string();
    std::vector<char> folder(pattern.begin(), pattern.end());
    folder.push_back('\0');
    if (::mkdtemp(folder.data()) == nullptr) {
        return 1;
    }
    {
        // One text file sink, global level info: debug records are dropped.
        LoggerSettings settings;
        settings.logFolder = folder.data();
        settings.globalLogLevel = Korvane::Updater::Severity::info;
        settings.minFreeSpace = 0;
        settings.outputDestinations = {{LoggerSettings::LogDestination::file, LoggerSettings::LogOutputFormat::txt}};
        Korvane::Updater::logger::Get().Init(settings);
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(folder.data(), ignored);
    return 0;
}
