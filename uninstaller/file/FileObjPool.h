#pragma once
// The process-wide file object pool: byte-range locks that belong to one
// open descriptor instead of to the process.
//
// POSIX record locks belong to the process: two descriptors of one file never
// conflict with each other, and closing any descriptor of a file drops every
// record lock the process holds on it. The pool arbitrates between the
// descriptors of this process itself, takes the system record lock for the
// process when a region is first granted and releases, on unlock, only the
// bytes no other region still covers. A descriptor closed while other
// descriptors of its file hold regions is kept open ("parked") and handed out
// again by a later open of the same file with the same access mode.
//
// The three entry points look like open, close and fcntl: -1 and errno on
// failure, never an exception. All are safe to call from any thread; a
// caller must not close a descriptor while a lock call on it is in progress.
#include <fcntl.h>

// Whole-file locks taken at open time. Linux has no such open flags: the
// values are bits open(2) does not use here; LinuxExOpen strips them and
// takes a non-blocking flock() lock instead.
#ifndef O_SHLOCK
#define O_SHLOCK 0x10
#endif
#ifndef O_EXLOCK
#define O_EXLOCK 0x20
#endif

// Opens `path` like open(2), always close-on-exec. Without O_CREAT and
// O_EXCL a parked descriptor of the same file and access mode is reused,
// positioned at offset 0; it keeps the status flags of the open that made it.
// O_SHLOCK / O_EXLOCK take a whole-file flock() lock without waiting; when
// another opener holds a conflicting one the result is -1 with EWOULDBLOCK.
int LinuxExOpen(const char* path, int flags, int mode);

// Gives a descriptor from LinuxExOpen back: releases its regions (waking
// waiters) and closes it, or parks it while other descriptors of the file
// still hold regions. -1 with EBADF for a descriptor the pool did not open.
int LinuxExClose(int fd);

// Locks or unlocks a byte range for this descriptor alone. `cmd` is F_SETLK
// (a conflict fails with EAGAIN) or F_SETLKW (waits for the conflicting
// regions of other descriptors of this process, then for other processes);
// `l_whence` must be SEEK_SET and `l_len` 0 means "to the largest offset".
// F_UNLCK releases a range held with exactly that start and length.
// Errors: EFAULT, ENOTSUP, EINVAL (negative start or length, a range ending
// beyond INT64_MAX, an unlock of a range not held), EBADF, EAGAIN, EDEADLK
// (F_SETLKW whose only conflicts are regions of the same descriptor), ENOMEM,
// and whatever the system lock call reports.
int LinuxExRangeLock(int fd, int cmd, struct flock* fl);

// For tests: how many F_SETLKW requests wait on the file of `fd`; -1 when the
// pool has no record of `fd`.
int LinuxExWaitingRequestsForTest(int fd);
