// Lock rules the compiler checks. With clang and -Wthread-safety these
// macros are its thread-safety attributes; elsewhere they are empty, so they
// cost nothing and change nothing.
//
//   GUARDED_BY(mu)     a field read or written only while `mu` is held
//   PT_GUARDED_BY(mu)  what a pointer field points to, likewise
//   REQUIRES(mu...)    a function called only while `mu` is held
//   EXCLUDES(mu...)    a function called only while `mu` is not held (it takes it)
//   ACQUIRED_AFTER / ACQUIRED_BEFORE  the lock order between two locks
//
// scripts/check-thread-safety (the CTest entry check_thread_safety, label
// lint) compiles the updater's sources once with clang and
// -Werror=thread-safety, so a broken rule fails that test.
#pragma once

#if defined(__clang__)
#define KORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KORVANE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KORVANE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KORVANE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KORVANE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KORVANE_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KORVANE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KORVANE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KORVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KORVANE_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) KORVANE_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)
