// Text of OpenSSL's first queued error on this thread, for exception texts.
#pragma once

#include <string>

namespace Quorix::Internals {

// Takes the first queued error's text and clears the thread's error queue;
// `fallback` when nothing is queued.
std::string TakeOpenSslError(const std::string& fallback);

}  // namespace Quorix::Internals
