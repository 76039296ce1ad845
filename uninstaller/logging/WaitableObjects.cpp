/*
 * Gathers shared objects and raw descriptors into one epoll set and blocks until one of them is
 * readable. The set is built lazily by the first wait and reused until an object is added. A wait
 * leaves its reports in a fixed array, and callers then ask object by object whether it was among
 * them.
 */
#include "logging/WaitableObjects.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace Logging {

WaitableObjects::WaitableObjects() : events_(new epoll_event[kMaxEvents]()) {}

WaitableObjects::~WaitableObjects() { CloseQueue(); }

void WaitableObjects::CloseQueue() {
  if (queue_ >= 0) close(queue_);
  queue_ = -1;
  count_ = 0;
}

WaitableObjects& WaitableObjects::operator+=(std::shared_ptr<WaitableObject> object) {
  objects_.push_back(std::move(object));
  // Descriptors are registered only while the queue is being created, so dropping it brings the
  // new object in. Reports not yet consumed go with it.
  CloseQueue();
  return *this;
}

void WaitableObjects::AttachWaitableObject(const WaitableHandle& handle) { handles_.push_back(handle); }

bool WaitableObjects::Wait(int /*timeout*/) {
  std::vector<int> descriptors;
  for (const auto& object : objects_) descriptors.push_back(object->GetHandle());
  for (const auto& handle : handles_) descriptors.push_back(handle.handle);
  if (descriptors.empty()) return false;

  if (queue_ < 0) {
    queue_ = epoll_create1(EPOLL_CLOEXEC);
    if (queue_ < 0) return false;
    count_ = 0;
    for (int fd : descriptors) {
      epoll_event change{};
      change.events = EPOLLIN;
      change.data.fd = fd;
      // The same descriptor twice is one registration.
      if (epoll_ctl(queue_, EPOLL_CTL_ADD, fd, &change) != 0 && errno != EEXIST) return false;
    }
  }
  int count = epoll_wait(queue_, events_.get(), kMaxEvents, -1);
  if (count < 0) {
    count_ = 0;
    return errno == EINTR;
  }
  count_ = count;
  return true;
}

bool WaitableObjects::EventFor(const std::shared_ptr<WaitableObject>& object) {
  if (std::find(objects_.begin(), objects_.end(), object) == objects_.end()) return false;
  int fd = object->GetHandle();
  // Only the reports of the last wait count; older slots are stale.
  for (int i = 0; i < count_; ++i) {
    if (events_[i].data.fd == fd) {
      // No lookup of a valid descriptor matches -1, so a second call for this report returns
      // false.
      events_[i].data.fd = -1;
      return true;
    }
  }
  return false;
}

}  // namespace Logging
