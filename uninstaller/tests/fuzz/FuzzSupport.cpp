/*
 * Makes gzip seeds with the logging code's own member writer.
 */
#include "fuzz/FuzzSupport.h"

#include "logging/GzipFiles.h"

namespace UninstallerFuzz {

std::string GzipMember(const std::string& text) { return Logging::Member(text); }

}  // namespace UninstallerFuzz
