// Writes the caller token that the uninstaller accepts on a machine whose
// /etc/machine-id holds the given 32 hexadecimal digits (and which has no
// firmware product UUID), as the sandbox stages one:
//
//   caller-token <machine id>
//
// Exit 0 with the token and a newline on stdout; 2 when the argument is not
// 32 hexadecimal digits.
#include <cctype>
#include <cstdio>
#include <string>

#include "app/CallerToken.h"
#include "core/Guid.h"

namespace {

// The 8-4-4-4-12 text of 32 hexadecimal digits; empty for anything else.
std::string GuidText(const std::string& id) {
  if (id.size() != 32) return {};
  std::string text;
  for (size_t i = 0; i < id.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(id[i]))) return {};
    if (i == 8 || i == 12 || i == 16 || i == 20) text += '-';
    text += id[i];
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string text = argc == 2 ? GuidText(argv[1]) : std::string();
  Common::GuidTemplate<Common::LittleEndian> id{};
  if (text.empty() || !Common::Text2Guid(id, text.c_str())) {
    std::fprintf(stderr, "usage: caller-token <machine id: 32 hexadecimal digits>\n");
    return 2;
  }
  std::printf("%s\n", Halvstone::ComputeCallerToken(id).c_str());
  return 0;
}
