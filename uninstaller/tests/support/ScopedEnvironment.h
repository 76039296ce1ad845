#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace UninstallerTest {

// Sets and removes environment variables for one test; the destructor puts
// back every variable it touched, in reverse order. The environment is
// process-wide: use it only while no other thread reads the environment.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

 private:
  void Remember(const std::string& name);

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace UninstallerTest
