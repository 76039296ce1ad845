// A set of observers held weakly: an observer that has died is dropped the
// next time the set is walked. Any thread may use it; the set is guarded by
// the mutex, the notifications themselves run outside it.
#pragma once

#include <memory>
#include <set>
#include <vector>

#include "core/Mutex.h"
#include "core/NonCopyable.h"

namespace Home {

template <class Observer>
class Observable : private Common::NonCopyable {
 public:
  virtual ~Observable() = default;

  // Appends the observers still alive to out, in the set's order, and drops
  // the dead ones from the set.
  void GetAliveObservers(std::vector<std::weak_ptr<Observer>>& out) EXCLUDES(mutex_) {
    MutexGuard guard(mutex_);
    for (auto it = observers_.begin(); it != observers_.end();) {
      if (it->expired()) {
        it = observers_.erase(it);
      } else {
        out.push_back(*it);
        ++it;
      }
    }
  }

 protected:
  virtual void OnObserverAttached(const std::weak_ptr<Observer>&) {}
  virtual void OnObserverDetached(const std::weak_ptr<Observer>&) {}

 private:
  Mutex mutex_;
  std::set<std::weak_ptr<Observer>, std::owner_less<std::weak_ptr<Observer>>> observers_ GUARDED_BY(mutex_);
};

}  // namespace Home
