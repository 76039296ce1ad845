// Reads one XML file into a tree with xml_parser::read and prints the
// seconds it took (the tree's release not counted).
//   uninstaller_xml_bench <file>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "file/posix_dir.h"
#include "xml/xml_parser.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <file>\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const Common::String name(path.begin(), path.end());
  std::unique_ptr<rio_dir> root(OpenOSFiles());
  std::unique_ptr<si_file> file(root->OpenI(name.c_str(), false));
  if (!file) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  xml_parser parser;
  unsigned line = 0, column = 0;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = parser.read(file.get(), line, column);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  delete parser.root;
  if (!ok) {
    std::fprintf(stderr, "not read: line %u column %u\n", line, column);
    return 1;
  }
  std::printf("%.6f\n", took.count());
  return 0;
}
