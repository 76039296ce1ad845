/*
 * Joins path segments onto the agent home, looked up anew on each call; nothing here creates or
 * checks the folders.
 */
#include "modules/Configurator/impl/UnitFolders.h"

#include <boost/filesystem/path.hpp>

#include "utils/BrimelHome.h"

namespace Korvane::Bax {

std::string GetUnitConfigFolder() { return (boost::filesystem::path(GetBrimelHome()) / "etc").string(); }

std::string GetUnitWorkingFolder() {
    return (boost::filesystem::path(GetBrimelHome()) / "var" / "qsm-downloader").string();
}

}  // namespace Korvane::Bax
