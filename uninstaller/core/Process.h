#pragma once

// Running shell command lines as child processes.

#include <optional>
#include <string>
#include <vector>

namespace LinuxEx {

// Starts "/bin/bash -c commandLine" as a child process and returns its
// process id, or -1 when nothing was started. The caller builds the whole
// command line, quoting included; it is passed to the shell unchanged.
//
// The child's environment is the parent's with these changes, in order:
// "DYLD_LIBRARY_PATH" and "DYLD_INSERT_LIBRARIES" removed when
// clearDyldVariables is true; then each entry of environment (null, or a
// null-terminated array): "NAME=value" sets NAME to everything after the
// first "=", a bare "NAME" removes it, "" changes nothing. The child never
// inherits KORVANE_ERROR_REPORT_FILE.
//
// childStdin, when not null, holds the number of a child descriptor to feed
// (normally 0); on success it receives the write end of a pipe to it. Likewise
// childStdout (normally 1) receives the read end of a pipe from it. The
// caller owns and closes these ends (they are close-on-exec). When the start
// fails they hold -1. When both name the same descriptor the call returns -1
// and leaves both unchanged.
//
// The child's descriptors 0 to 2 that no pipe names read and write
// "/dev/null"; every other descriptor is closed; its signal mask is empty
// and every signal has its default action. A child that cannot be set up or
// cannot run the shell exits with 127.
//
// Safe to call from any thread; the caller reaps the child (waitpid).
int CreateProcessNoWait(const char* commandLine, bool clearDyldVariables, int* childStdin, int* childStdout,
                        const char** environment);

// CreateProcessNoWait without pipes, then waits for the child. Returns its
// exit status 0 to 255, or -1 when it could not be started, the wait failed
// or a signal ended it. The wait has no time limit.
int CreateProcessWait(const char* commandLine, bool clearDyldVariables, const char** environment);

// Departs from the documented process start, which can only set or remove
// variables of the parent's environment: the whole environment of the child
// is an option too, so that a program run by root can hand its children an
// environment of its own with nothing of its caller's in it.
struct StartOptions {
  // Unset: the parent's environment. Set: the child's environment is built
  // from nothing, each entry applied as a change (above) to an empty one;
  // nothing of the parent's passes.
  std::optional<std::vector<std::string>> environment{};
  // As the flat functions' arguments, applied to that environment in the
  // same order: the DYLD removals first, then the changes (null, or a
  // null-terminated array). KORVANE_ERROR_REPORT_FILE never passes.
  bool clearDyldVariables = false;
  const char** changes = nullptr;
};

// CreateProcessNoWait and CreateProcessWait above with their options given
// as StartOptions; everything else is the same.
int CreateProcessNoWait(const char* commandLine, const StartOptions& options, int* childStdin, int* childStdout);
int CreateProcessWait(const char* commandLine, const StartOptions& options);

}  // namespace LinuxEx
