#include "home/MachineId.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "home/SystemRoot.h"

namespace Home {

namespace {

// At most 63 bytes of the file at path, without trailing white space; empty
// when it cannot be read.
std::string ReadShortFile(const std::string& path) {
  char buffer[64] = {};
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t got;
  do {
    got = read(fd, buffer, sizeof buffer - 1);
  } while (got < 0 && errno == EINTR);
  close(fd);
  std::string text(buffer, got > 0 ? static_cast<size_t>(got) : 0);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// 32 hexadecimal digits as the upper-case 8-4-4-4-12 text; empty otherwise.
std::string MachineIdAsGuidText(const std::string& id) {
  if (id.size() != 32) return {};
  std::string text;
  for (size_t i = 0; i < id.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(id[i]))) return {};
    if (i == 8 || i == 12 || i == 16 || i == 20) text += '-';
    text += static_cast<char>(std::toupper(static_cast<unsigned char>(id[i])));
  }
  return text;
}

Common::GuidTemplate<Common::LittleEndian> ReadMachineId() {
  Common::GuidTemplate<Common::LittleEndian> guid{};
  std::string text = ReadShortFile(SystemRoot() + "/sys/class/dmi/id/product_uuid");
  if (text.empty()) text = MachineIdAsGuidText(ReadShortFile(SystemRoot() + "/etc/machine-id"));
  // A text that is no complete GUID leaves zeros after the fields it had.
  if (!text.empty()) Common::Text2Guid(guid, text.c_str());
  return guid;
}

}  // namespace

Common::Error GetComputerId(Common::GuidTemplate<Common::LittleEndian>& guid) {
  static const Common::GuidTemplate<Common::LittleEndian> id = ReadMachineId();
  guid = id;
  return Common::Success;
}

}  // namespace Home
