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

// Owns one thread of CreateThread: joins it on Join, or at the latest when
// destroyed, so no handle is leaked or joined twice.
class Thread {
 public:
  Thread() = default;
  ~Thread() { Join(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts function(argument) when no thread is owned; false when none
  // could be started.
  bool Start(ThreadFunction function, void* argument) {
    if (handle_) return false;
    handle_ = CreateThread(function, argument);
    return handle_ != nullptr;
  }
  bool Running() const { return handle_ != nullptr; }
  // Waits for the thread to end; nothing when none is owned.
  void Join() {
    if (!handle_) return;
    WaitForThreadTermination(handle_);
    handle_ = nullptr;
  }

 private:
  void* handle_ = nullptr;
};

}  // namespace Logging
