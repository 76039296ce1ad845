// Assertion reports of the logging library go to the core library's
// assertion handler; __FILE__ is our own path relative to the repository.
#pragma once

#include "core/Assert.h"

#define LOGGING_ASSERT_FAILED(expression) ::AssertionFailed(expression, __FILE__, __LINE__)
#define LOGGING_ASSERT(condition) ((condition) ? (void)0 : LOGGING_ASSERT_FAILED(#condition))
