// The uninstaller: uninstaller <caller token> [DeactivateWardenix]
#include "app/Uninstaller.h"
#include "resources/ResourceApi.h"

int main(int argc, char** argv) {
  // Departs from the documented run, which begins with setuid(0): a caller
  // may start us with standard descriptors closed, and the first files
  // opened (the log, the home store) would take them and receive the
  // console text. When /dev/null cannot be had, nothing is done (status 1).
  if (!Halvstone::OpenStandardDescriptors()) return 1;
  Halvstone::ResetEnvironment();  // before anything reads it
  ResourceApi::InstallAsResourceProvider();
  return Halvstone::RunUninstaller(argc, argv);
}
