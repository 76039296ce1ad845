/*
 * Starts a pthread from a heap record that doubles as the caller's handle;
 * WaitForThreadTermination checks the record's tag, joins the thread and frees the record.
 */
#include "logging/UnixThread.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <new>

#include "logging/Assert.h"

namespace Logging {
namespace {

constexpr char kTag[8] = {'U', 'n', 'i', 'x', 'T', 'h', 'r', 'e'};

struct UnixThread {
  char tag[8];
  ThreadFunction function;
  void* argument;
  pthread_t thread;
};

void* ThreadBody(void* raw) {
  auto* handle = static_cast<UnixThread*>(raw);
  handle->function(handle->argument);
  return nullptr;
}

bool CheckThreadHandle(const UnixThread* thread) { return thread && memcmp(thread->tag, kTag, sizeof kTag) == 0; }

}  // namespace

void* CreateThread(ThreadFunction function, void* argument) {
  sigset_t mask;
  if (pthread_sigmask(SIG_SETMASK, nullptr, &mask) != 0) return nullptr;
  auto* handle = new (std::nothrow) UnixThread{};
  if (!handle) return nullptr;
  memcpy(handle->tag, kTag, sizeof kTag);
  // The record must be complete before pthread_create, because the new thread may read function
  // and argument at once.
  handle->function = function;
  handle->argument = argument;
  int started = pthread_create(&handle->thread, nullptr, ThreadBody, handle);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  if (started != 0) {
    delete handle;
    return nullptr;
  }
  return handle;
}

void WaitForThreadTermination(void* raw) {
  auto* thread = static_cast<UnixThread*>(raw);
  if (!CheckThreadHandle(thread)) {
    LOGGING_ASSERT_FAILED("CheckThreadHandle(thread)");
    return;
  }
  // The join comes before the delete because ThreadBody reads this record, and it may not have
  // done so yet.
  pthread_join(thread->thread, nullptr);
  delete thread;
}

}  // namespace Logging
