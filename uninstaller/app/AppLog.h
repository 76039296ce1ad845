// The uninstaller's log sites: each use is a site of its own, tagged with
// this source file, the function and the line.
//
//   APP_LOG(4) << "Kext name is missing";
#pragma once

#include "home/LogStreamWrapper.h"

#define APP_LOG(level) ::Home::LogStreamWrapper(::Home::LogSink(__FILE__, __func__, __LINE__, level))
