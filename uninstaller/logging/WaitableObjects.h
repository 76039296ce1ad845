// The set of descriptors the logging worker thread sleeps on until one has
// input. Belongs to the one thread that waits on it; carries no lock.
#pragma once

#include <sys/epoll.h>

#include <memory>
#include <vector>

namespace Logging {

// Anything the wait set can watch for readability.
class WaitableObject {
 public:
  virtual int GetHandle() const = 0;
  virtual ~WaitableObject() = default;
};

// A plain descriptor that is not an object (not owned).
struct WaitableHandle {
  int handle = -1;
};

class WaitableObjects {
 public:
  WaitableObjects();
  ~WaitableObjects();
  WaitableObjects(const WaitableObjects&) = delete;
  WaitableObjects& operator=(const WaitableObjects&) = delete;

  // Adds an object; the next wait registers every descriptor afresh.
  WaitableObjects& operator+=(std::shared_ptr<WaitableObject> object);
  // Adds a raw descriptor; registered with the next fresh set.
  void AttachWaitableObject(const WaitableHandle& handle);

  // Waits without a time limit until a descriptor is readable (timeout is not
  // used). False with nothing to watch or when the system refuses; a signal
  // ending the wait counts as a wait with no reports.
  bool Wait(int timeout);
  // Whether the last wait reported object; each report is consumed once.
  bool EventFor(const std::shared_ptr<WaitableObject>& object);

 private:
  static constexpr int kMaxEvents = 32;

  void CloseQueue();

  std::vector<std::shared_ptr<WaitableObject>> objects_;
  std::vector<WaitableHandle> handles_;
  int queue_ = -1;  // epoll descriptor, -1 until the first wait
  int count_ = 0;   // reports of the last wait
  std::unique_ptr<epoll_event[]> events_;
};

}  // namespace Logging
