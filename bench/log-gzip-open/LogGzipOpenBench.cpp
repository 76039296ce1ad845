// Times the check of a gzip log file when its channel opens it again.
//
//   uninstaller_log_gzip_open_bench make <folder>
//     writes the inputs: crafted.gz, a 128 KiB file of members that each
//     inflate to 123,000 bytes and carry a wrong CRC-32 (all of them are
//     dropped, and their text is logged again, at most 128 KiB of it);
//     crafted-valid.gz, the same members with their CRC-32 intact; and
//     large.gz, one valid member whose compressed size exceeds the 128 KiB
//     tail, so the check walks the whole file.
//   uninstaller_log_gzip_open_bench open <folder> <file>
//     copies file to <folder>/bench.0.log.gz, opens a gzip log-scope channel
//     on it and prints the seconds that took; what the check did goes to
//     stderr.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "logging/GzWriter.h"
#include "logging/GzipFiles.h"
#include "logging/LoggingManager.h"

namespace {

bool WriteFile(const std::string& path, const std::string& bytes) {
  FILE* out = fopen(path.c_str(), "wb");
  if (!out) return false;
  const bool written = fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return fclose(out) == 0 && written;
}

std::string ReadWhole(const std::string& path) {
  std::string bytes;
  FILE* in = fopen(path.c_str(), "rb");
  if (!in) return bytes;
  char buffer[65536];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, in)) > 0) bytes.append(buffer, got);
  fclose(in);
  return bytes;
}

// Lines of pseudo-random hex, which deflate squeezes to about half.
std::string HexLines(size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  uint32_t state = 1;
  while (text.size() < size) {
    for (int i = 0; i < 100; ++i) {
      state = state * 1103515245u + 12345u;
      text += kHex[(state >> 16) & 15];
    }
    text += '\n';
  }
  return text;
}

int Make(const std::string& folder) {
  const std::string member = Logging::Member(std::string(123000, 'a'));
  std::string damaged = member;
  damaged[damaged.size() - 8] = static_cast<char>(damaged[damaged.size() - 8] ^ 0x5A);
  std::string crafted;
  std::string valid;
  int count = 0;
  while (crafted.size() + damaged.size() <= Logging::GzWriter::kTailSize) {
    crafted += damaged;
    valid += member;
    ++count;
  }
  const std::string large = Logging::Member(HexLines(2u << 20));
  if (!WriteFile(folder + "/crafted.gz", crafted) || !WriteFile(folder + "/crafted-valid.gz", valid) ||
      !WriteFile(folder + "/large.gz", large)) {
    perror("write");
    return 1;
  }
  fprintf(stderr, "crafted.gz: %d members, %zu bytes; large.gz: one member, %zu bytes\n", count, crafted.size(),
          large.size());
  return 0;
}

int Open(const std::string& folder, const std::string& file) {
  const std::string path = folder + "/bench.0.log.gz";
  remove((path + ".corrupt").c_str());
  if (!WriteFile(path, ReadWhole(file))) {
    perror("copy");
    return 1;
  }
  Logging::LogScopeConfig config;
  config.folder = folder;
  config.prefix = "bench";
  config.compress = Logging::LogScopeConfig::CompressGzip;
  const auto start = std::chrono::steady_clock::now();
  const uint32_t code = Logging::Logger.TuneChannel("bench", config);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Logging::Logger.RemoveChannel("bench");
  struct stat info {};
  const bool setAside = stat((path + ".corrupt").c_str(), &info) == 0;
  fprintf(stderr, "%s: code %u, %s, file 0 now %zu bytes of text\n", file.c_str(), code,
          setAside ? "set aside" : "kept", Logging::Zcat(path).size());
  printf("%.6f\n", seconds);
  return code == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "make") == 0) return Make(argv[2]);
  if (argc == 4 && strcmp(argv[1], "open") == 0) return Open(argv[2], argv[3]);
  fprintf(stderr, "usage: %s make <folder> | open <folder> <file>\n", argv[0]);
  return 2;
}
