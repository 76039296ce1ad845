/*
 * Keeps the path prefix in one function-local static; SystemRoot returns a reference, so holders
 * see later changes.
 */
#include "home/SystemRoot.h"

namespace Home {

namespace {

std::string& Root() {
  static std::string root;
  return root;
}

}  // namespace

const std::string& SystemRoot() { return Root(); }

void SetSystemRootForTest(const std::string& root) {
  Root() = root;
  while (Root().size() > 1 && Root().back() == '/') Root().pop_back();
}

}  // namespace Home
