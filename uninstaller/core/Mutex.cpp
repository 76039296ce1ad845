/*
 * Wraps a pthread mutex of the recursive type, so a thread that already holds it can lock it again
 * without blocking itself.
 */
#include "core/Mutex.h"

Mutex::Mutex() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

Mutex::~Mutex() { pthread_mutex_destroy(&mutex_); }

int Mutex::Lock() { return pthread_mutex_lock(&mutex_); }

int Mutex::Unlock() { return pthread_mutex_unlock(&mutex_); }
