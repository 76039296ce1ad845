// The status results that modules hand to the REST APIs: ErrorCode,
// HttpResult and UpdateResponse.
#pragma once

#include "model/ErrorCode.h"
#include "model/HttpResult.h"
#include "model/UpdateResponse.h"
