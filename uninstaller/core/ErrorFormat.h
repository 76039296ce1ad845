// Errors and events as text: a head line with the code and the error's text,
// then one line per detail (trace level and channel of an event, the throw
// site, each named field), every continuation line starting with "| ", and
// the same for each reason down the chain. Labels come from the message
// table. No state of its own; any thread may call these.
#pragma once

#include <string>

#include "core/Error.h"
#include "core/EventLevel.h"
#include "core/LineTag.h"
#include "core/String.h"

namespace Common {

// "0x<site id>[, <file>:<line>][, <function>]".
std::string FormatLineTag(const LineTag& tag);

// error and its reasons (down to the first of code 0); a success gives the
// message text "Success".
String FormatErrorMessage(const Error& error);

// error reported as an event: the head with level and channel (null or empty:
// none), then the reasons without them. A success is rendered too, as code 0.
String FormatEventMessage(const char* channel, EventLevel level, const Error& error);

}  // namespace Common
