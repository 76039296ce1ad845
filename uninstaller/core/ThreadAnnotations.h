// Lock rules the compiler checks. With clang and -Wthread-safety these
// macros are its thread-safety attributes; elsewhere they are empty, so they
// cost nothing and change nothing.
//
//   GUARDED_BY(mu)     a field read or written only while `mu` is held
//   PT_GUARDED_BY(mu)  what a pointer field points to, likewise
//   REQUIRES(mu...)    a function called only while `mu` is held
//   REQUIRES_SHARED    the same for a read hold of a reader/writer lock
//   EXCLUDES(mu...)    a function called only while `mu` is not held (it takes it)
//
// The locks of core (Mutex, Common::RWMutex, Common::StaticMutex) are
// capabilities and their guards scoped capabilities. The analysis does not
// follow recursion: a function that is entered both with and without a lock
// held is split into an entry that takes the lock and a body that REQUIRES it.
// scripts/check-thread-safety compiles the sources once with clang and
// -Werror=thread-safety, so a broken rule fails there.
#pragma once

#if defined(__clang__)
#define UNINSTALLER_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define UNINSTALLER_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) UNINSTALLER_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY UNINSTALLER_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) UNINSTALLER_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) UNINSTALLER_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) UNINSTALLER_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) UNINSTALLER_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) UNINSTALLER_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) UNINSTALLER_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) UNINSTALLER_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) UNINSTALLER_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) UNINSTALLER_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) UNINSTALLER_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) UNINSTALLER_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) UNINSTALLER_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) UNINSTALLER_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) UNINSTALLER_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) UNINSTALLER_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS UNINSTALLER_THREAD_ANNOTATION(no_thread_safety_analysis)
