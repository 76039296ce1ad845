// The uninstaller: uninstaller <caller token> [DeactivateWardenix]
#include "app/Uninstaller.h"
#include "resources/ResourceApi.h"

int main(int argc, char** argv) {
  // A caller may start us with standard descriptors closed: the first
  // files opened would take them and receive the console text.
  if (!Halvstone::OpenStandardDescriptors()) return 1;
  Halvstone::ResetEnvironment();  // before anything reads it
  ResourceApi::InstallAsResourceProvider();
  return Halvstone::RunUninstaller(argc, argv);
}
