// The updater program's entry point, callable from main.
#pragma once

namespace Korvane::Updater {

// Reads the command line, answers help, version, -i and -u, takes the
// single-instance guard, prepares the Configurator and runs the service as a
// console application (-e) or a daemon. Returns the exit status: 0 after
// help, version, -i, -u and a normal stop; 1 when another instance runs, the
// host or the service fails, or an exception escapes.
int UpdaterMain(int argc, char** argv);

}  // namespace Korvane::Updater
