// Starting and joining the logging library's threads.
#pragma once

namespace Logging {

using ThreadFunction = unsigned (*)(void* argument);

// Starts a thread running function(argument) with the caller's signal mask.
// Returns its handle, owned by the caller until WaitForThreadTermination; null
// when the thread cannot be started.
void* CreateThread(ThreadFunction function, void* argument);
// Joins the thread and frees its handle. A null or foreign handle is reported
// as a failed assertion and left alone.
void WaitForThreadTermination(void* handle);

}  // namespace Logging
