// Everything a module needs: the base class, the dispatcher, the handles and
// the registration description.
#pragma once

#include "framework/InterfacePtr.h"
#include "framework/Module.h"
#include "framework/ModuleDispatcher.h"
#include "framework/ModuleException.h"
#include "framework/ModulePtr.h"
#include "framework/RegisterModule.h"
