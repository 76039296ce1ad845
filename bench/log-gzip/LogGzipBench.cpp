// Logs a number of records through Log into the uninstaller's gzip
// log-scope channel from some threads and prints the seconds until the
// flush that follows returned.
//
//   uninstaller_log_gzip_bench <folder> <calls> <threads>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/StringConversion.h"
#include "logging/LoggingClient.h"
#include "logging/LoggingManager.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s <folder> <calls> <threads>\n", argv[0]);
    return 2;
  }
  const long calls = atol(argv[2]);
  const int threads = atoi(argv[3]);
  if (calls <= 0 || threads <= 0) return 2;
  Common::String folder;
  Common::ConvertFromUtf8(folder, argv[1]);
  Logging::InitConfig config(folder, false, false, Logging::InitConfig::XmlConfigNone);
  Logging::Initialize logging(config, "bench", nullptr);
  // Enough files to keep the whole text of a million records (about 14
  // files of 1 MiB), so that it can be read back; a rotation renames every
  // file, so no more than that.
  Logging::Logger.SetProperty("bench", "maxFiles", "64");

  _log_line_tag tag;
  Logging_BuildLineTag(&tag, __FILE__, __func__, __LINE__);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const long first = calls * t / threads, end = calls * (t + 1) / threads;
      for (long i = first; i < end; ++i) {
        unsigned long hash = static_cast<unsigned long>(i) * 2654435761ul;
        Log(tag, INFORMATION, nullptr, "record %ld of thread %d: unit %08lx step %lu removed", i, t,
            hash & 0xFFFFFFFFul, (hash >> 7) % 1000);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  Logging::Logger.FlushBuffers();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("%.6f\n", seconds);
  return 0;
}
