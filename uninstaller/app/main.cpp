// The uninstaller: uninstaller <caller token> [DeactivateWardenix]
#include "app/Uninstaller.h"
#include "resources/ResourceApi.h"

int main(int argc, char** argv) {
  Halvstone::ResetEnvironment();  // before anything reads it
  ResourceApi::InstallAsResourceProvider();
  return Halvstone::RunUninstaller(argc, argv);
}
