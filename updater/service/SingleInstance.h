// The single-instance guard of the updater.
#pragma once

namespace Korvane::Updater {

// The port on 127.0.0.1 that a running updater keeps bound.
constexpr unsigned short kSingleInstancePort = 13165;

// Binds a TCP socket to 127.0.0.1:13165 and keeps it bound, never listening,
// for the rest of the process (a daemon inherits it). Returns true when the
// port cannot be bound (another instance or another program holds it) or the
// socket cannot be created; the latter also writes "Couldn`t create
// singleton socket: <system text>" to standard error.
bool IsProcessAlreadyRunning();

}  // namespace Korvane::Updater
