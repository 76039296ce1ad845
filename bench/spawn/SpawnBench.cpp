// Runs LinuxEx::CreateProcessWait("true") a given number of times with the
// open-files limit raised to 1048576 and prints the elapsed seconds:
//   uninstaller_spawn_bench <count>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/Process.h"

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
  // A high limit is what makes closing every inherited descriptor costly.
  rlimit limit{1048576, 1048576};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  getrlimit(RLIMIT_NOFILE, &limit);
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    if (LinuxEx::CreateProcessWait("true", false, nullptr) != 0) {
      std::fprintf(stderr, "run %ld failed\n", i);
      return 1;
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::fprintf(stderr, "open-files limit %llu\n", static_cast<unsigned long long>(limit.rlim_cur));
  std::printf("%.6f\n", elapsed.count());
  return 0;
}
