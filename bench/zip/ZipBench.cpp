// Reads one member of a zip archive to its end in 1 MiB reads and prints the
// seconds it took, the CRC check after the last byte included.
//   uninstaller_zip_bench <archive> <member>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "file/posix_dir.h"
#include "zip/zip_file.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <archive> <member>\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1], member = argv[2];
  const Common::String archiveName(path.begin(), path.end()), memberName(member.begin(), member.end());
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<rio_dir> root(OpenOSFiles());
  auto* file = dynamic_cast<ri_file*>(root->OpenI(archiveName.c_str(), false));
  std::unique_ptr<i_dir> archive(file ? OpenZipFile(std::unique_ptr<ri_file>(file)) : nullptr);
  std::unique_ptr<si_file> input(archive ? archive->OpenI(memberName.c_str(), false) : nullptr);
  if (!input) {
    std::fprintf(stderr, "cannot open %s in %s\n", argv[2], argv[1]);
    return 1;
  }
  std::vector<char> buffer(1 << 20);
  unsigned long long total = 0;
  for (std::size_t got = 1; got;) {
    input->Read(buffer.data(), buffer.size(), got);
    total += got;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (input->HasError() || total != static_cast<unsigned long long>(input->Size())) {
    std::fprintf(stderr, "read %llu bytes, error %#x\n", total, input->GetError().GetCode());
    return 1;
  }
  std::printf("%.6f\n", took.count());
  return 0;
}
